#pragma once

#include "devservice/http_support.h"

#include <optional>
#include <string>

namespace kenvor::devservice {

// The application-acceleration groups, in display order.
Json ruleGroups();

// The categories: some routed by a rule-set file of this service, others by inline lists,
// some locked or switched on by default, and one whose type names no group. With
// `demoSiteHost`, the address of the demo site, the list ends with the demo site's category,
// switched on by default.
Json routeCategories(const std::string& origin, const std::optional<std::string>& demoSiteHost);

}  // namespace kenvor::devservice
