/*
 * Builds the service's browser pages as complete HTML strings, each wrapped by one shared layout
 * that escapes the title and inlines a dark style sheet. Page bodies are fixed text, except the
 * purchase page, which escapes the signed-in address before inserting it. safeRedirectTarget keeps
 * a hand-off's follow-up address on this site.
 */
#include "devservice/pages.h"

#include "devservice/http_support.h"

namespace kenvor::devservice {
namespace {

// Escapes `title` in both places it appears but inserts `body` as raw HTML, so every caller must
// escape any variable text it puts into a body, as purchasePage does.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           htmlEscape(title) +
           " · Kenvor</title><style>"
           "body{background:#000;color:#e6e6e6;font-family:'Microsoft YaHei',sans-serif;"
           "max-width:720px;margin:48px auto;padding:0 24px;line-height:1.6}"
           "h1{color:#76b900}a{color:#76b900}.card{border:1px solid #333;border-radius:12px;"
           "padding:16px 20px;margin:16px 0}.muted{color:#999}"
           "</style></head><body><h1>" +
           htmlEscape(title) + "</h1>\n" + body + "\n</body></html>\n";
}

}  // namespace

std::string termsPage() {
    return page("Terms of Service",
                "<p>By using Kenvor you agree to use the service lawfully and not to share your "
                "account. Plans renew as shown on the purchase page until cancelled.</p>"
                "<p class=\"muted\">This is the reference service used for development.</p>");
}

std::string privacyPage() {
    return page("Privacy Policy",
                "<p>Kenvor keeps your e-mail address, your signed-in devices (name, platform and "
                "last address) and your traffic totals. It does not log the sites you visit.</p>"
                "<p class=\"muted\">This is the reference service used for development.</p>");
}

std::string helpPage() {
    return page("Help",
                "<div class=\"card\"><b>Cannot connect?</b><p>Check that your plan is active on "
                "the subscription screen, then pick another node and try again.</p></div>"
                "<div class=\"card\"><b>Too many devices?</b><p>Take a device offline under "
                "Subscription → Device management.</p></div>"
                "<div class=\"card\"><b>Forgot your password?</b><p>Use “Forgot password” on "
                "the sign-in screen; a code is sent to your e-mail address.</p></div>");
}

// Without an address the page shows a signed-out note instead. Both variants go before the same
// plan cards, and only the signed-in one carries user data, which is escaped.
std::string purchasePage(const std::optional<std::string>& signedInEmail) {
    std::string who = signedInEmail
                          ? "<p>Signed in as <b>" + htmlEscape(*signedInEmail) + "</b>.</p>"
                          : "<p class=\"muted\">Not signed in. Open this page from the Kenvor "
                            "app to renew your own plan.</p>";
    return page("Choose a plan",
                who +
                    "<div class=\"card\"><b>Pro · monthly</b><p>3 devices, 500 Mbps, 200 GB a "
                    "month, premium nodes.</p></div>"
                    "<div class=\"card\"><b>Pro · yearly</b><p>The same, two months free.</p>"
                    "</div><p class=\"muted\">The reference service takes no payments.</p>");
}

// A fixed page with no ticket details, so it reveals nothing about why the hand-off failed.
std::string signInPage() {
    return page("Sign in",
                "<p>This sign-in link has expired or was already used. Open the purchase page "
                "from the Kenvor app again to arrive here signed in.</p>"
                "<p><a href=\"/console/purchase\">Continue without signing in</a></p>");
}

// Accepts only a path that begins with a single slash. "//other" and any backslash are refused
// because browsers can read them as another host. CR or LF is refused so the value cannot split
// the Location header. "/console/purchase?x=1" is kept, while "//other", "other" and an empty
// string all fall back to the purchase page.
std::string safeRedirectTarget(const std::string& next) {
    const bool local = next.size() >= 1 && next[0] == '/' && next.rfind("//", 0) != 0 &&
                       next.find('\\') == std::string::npos &&
                       next.find_first_of("\r\n") == std::string::npos;
    return local ? next : "/console/purchase";
}

}  // namespace kenvor::devservice
