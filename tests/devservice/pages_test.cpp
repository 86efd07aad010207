// Browser pages and the one-time hand-off from the client to the web console.

#include "tests/devservice/service_client.h"

namespace kenvor::test {
namespace {

using PagesTest = ServiceTest;

TEST_F(PagesTest, StaticPagesAreHtml) {
    for (const char* path :
         {"/legal/terms", "/legal/privacy", "/help", "/console/purchase", "/console/sign-in"}) {
        Reply page = api.get(path);
        EXPECT_EQ(page.status, 200) << path;
        // Each page must answer 200 with a Content-Type that begins with "text/html". rfind at
        // position 0 is a prefix test, so "text/html; charset=utf-8" also passes. The body must
        // contain an opening html tag.
        EXPECT_EQ(page.contentType.rfind("text/html", 0), 0u) << path;
        EXPECT_NE(page.raw.find("<html"), std::string::npos) << path;
    }
}

TEST_F(PagesTest, AWebTicketSignsTheBrowserInOnce) {
    createAccount("buyer@example.com", "right1234");
    TokenPair pair = signIn("buyer@example.com", "right1234");
    // The ticket is requested with the bearer access token. The same request without a token must
    // get 401, so only a signed-in caller receives a ticket.
    Reply ticket = api.post("/api/v1/auth/web-ticket", Json(nullptr), pair.access);
    ASSERT_EQ(ticket.status, 200) << ticket.raw;
    const std::string value = ticket.body["ticket"];
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(api.post("/api/v1/auth/web-ticket", Json(nullptr)).status, 401);

    httplib::Client browser(service.origin());
    // The next parameter is the percent-encoded form of "/console/purchase". The hand-off answers
    // with a 302 to that decoded path and sets an HttpOnly session cookie.
    auto first = browser.Get("/auth/handoff?ticket=" + value + "&next=%2Fconsole%2Fpurchase");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);
    EXPECT_EQ(first->get_header_value("Location"), "/console/purchase");
    const std::string setCookie = first->get_header_value("Set-Cookie");
    ASSERT_NE(setCookie.find("HttpOnly"), std::string::npos);
    // Only the name=value part before the first ';' is kept, because that is what a browser sends
    // back in its Cookie header. Attributes such as HttpOnly are dropped.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));

    auto purchase = browser.Get("/console/purchase", {{"Cookie", cookie}});
    ASSERT_TRUE(purchase);
    EXPECT_NE(purchase->body.find("buyer@example.com"), std::string::npos);
    // The same page fetched without the cookie must not show the account's e-mail, so the cookie
    // alone carries the browser session.
    auto anonymous = browser.Get("/console/purchase");
    EXPECT_EQ(anonymous->body.find("buyer@example.com"), std::string::npos);

    // A used ticket, or one the service never gave, lands on the sign-in page
    // without a browser session.
    for (const std::string& used : {value, std::string(48, '0'), std::string()}) {
        // The first loop value is the ticket already spent above, so a second use must be refused
        // in the same way as an unknown or empty one.
        auto again = browser.Get("/auth/handoff?ticket=" + used + "&next=%2Fconsole%2Fpurchase");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 302) << used;
        EXPECT_EQ(again->get_header_value("Location"), "/console/sign-in") << used;
        EXPECT_FALSE(again->has_header("Set-Cookie")) << used;
    }
    auto signInPage = browser.Get("/console/sign-in");
    ASSERT_TRUE(signInPage);
    EXPECT_EQ(signInPage->body.find("buyer@example.com"), std::string::npos);
    EXPECT_NE(signInPage->body.find("Sign in"), std::string::npos);
}

TEST_F(PagesTest, HandOffOnlyLeadsToPagesOfThisSite) {
    createAccount("buyer@example.com", "right1234");
    TokenPair pair = signIn("buyer@example.com", "right1234");
    httplib::Client browser(service.origin());
    // The next values are an absolute off-site URL, a protocol-relative "//host", a "/\host" form
    // and an empty value. Every one must fall back to /console/purchase.
    for (const char* next :
         {"https%3A%2F%2Felsewhere.example%2F", "%2F%2Felsewhere.example", "%2F%5Celsewhere", ""}) {
        // A fresh ticket is issued on each pass because a ticket works only once.
        const std::string ticket =
            api.post("/api/v1/auth/web-ticket", Json(nullptr), pair.access).body["ticket"];
        auto reply = browser.Get("/auth/handoff?ticket=" + ticket + "&next=" + next);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 302);
        EXPECT_EQ(reply->get_header_value("Location"), "/console/purchase") << next;
    }
}

}  // namespace
}  // namespace kenvor::test
