#pragma once

#include "devservice/http_support.h"

#include <string>

namespace kenvor::devservice {

// The application-acceleration groups, in display order.
Json ruleGroups();

// The categories: some routed by a rule-set file of this service, others by inline lists,
// some locked or switched on by default, and one whose type names no group. `withDemoSite`
// adds the demo site's category, switched on by default.
Json routeCategories(const std::string& origin, bool withDemoSite);

}  // namespace kenvor::devservice
