#pragma once

#include <optional>
#include <string>

namespace kenvor::devservice {

// The browser pages of the service, as plain HTML.
std::string termsPage();
std::string privacyPage();
std::string helpPage();
// The purchase page; names the account when the browser is signed in.
std::string purchasePage(const std::optional<std::string>& signedInEmail);
// Where a hand-off with a used or unknown ticket lands.
std::string signInPage();

// Where a hand-off may send the browser: a path on this site, else the purchase page.
std::string safeRedirectTarget(const std::string& next);

}  // namespace kenvor::devservice
