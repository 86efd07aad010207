/*
 * Each test gets a fresh reference service and the signed-up account from ApiServiceTest, seeds
 * state through the service's test hooks (codes, plans, usage, messages, releases, options), then
 * checks what the Api calls return. Errors the service reports surface as ApiError with the
 * service's code. fault() replaces the next reply to a path, so decoding can be checked against
 * bodies the reference service would never send. A reply of the wrong shape raises DecodeError,
 * whose text is a JSON path followed by the reason.
 */
#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/services/api.h"
#include "dev_service.h"

// Every endpoint of the service, called through Api against the reference
// service, and the decoding of the replies it does not serve itself.

namespace kenvor {
namespace {

using test::wait;

using test::kEmail;
using test::kPassword;

using EndpointsTest = test::ApiServiceTest;

// The code is requested first, then read from the service's outbox by lastCode; registering signs
// the client in, so its stored tokens must match the result's tokens.
TEST_F(EndpointsTest, RegisterWithAnEmailCode) {
    const QString email = QStringLiteral("new@example.test");
    wait(api->sendCode("register", email));
    const AuthResult result =
        wait(api->registerAccount(lastCode(email, "register"), email, "", "Nick", kPassword));
    EXPECT_EQ(result.user.email, email);
    EXPECT_EQ(result.user.nickname, "Nick");
    ASSERT_TRUE(client->tokens().has_value());
    EXPECT_EQ(client->tokens()->accessToken, result.tokens.accessToken);
    // me() succeeding with the same user id shows that the stored tokens are the ones the client
    // sends.
    EXPECT_EQ(wait(api->me()).id, result.user.id);

    // A wrong code is the service's error, with its code and message.
    wait(api->sendCode("register", "other@example.test"));
    try {
        wait(api->registerAccount("000000", "other@example.test", "", "", kPassword));
        FAIL() << "registered with a wrong code";
    } catch (const ApiError& error) {
        // A code other than "unknown" and a non-empty message show that the service's error body
        // was read into ApiError.
        EXPECT_NE(error.code(), "unknown");
        EXPECT_FALSE(error.message().isEmpty());
    }
}

// After each change the old password must be refused and the new one accepted. changePassword
// takes no address, so it acts on the account the preceding login signed in.
TEST_F(EndpointsTest, ResetAndChangeThePassword) {
    wait(api->sendCode("reset", kEmail));
    wait(api->resetPassword(kEmail, lastCode(kEmail, "reset"), "changed123"));
    EXPECT_THROW(wait(api->login(kEmail, kPassword)), ApiError);
    wait(api->login(kEmail, "changed123"));

    wait(api->sendCode("change", kEmail));
    wait(api->changePassword(lastCode(kEmail, "change"), "again1234"));
    EXPECT_THROW(wait(api->login(kEmail, "changed123")), ApiError);
    EXPECT_NO_THROW(wait(api->login(kEmail, "again1234")));
}

// Usage is seeded as upload 1000 plus download 2000, which the summary reports as usedBytes 3000;
// the device limit of 3 comes from the reference service for this plan.
TEST_F(EndpointsTest, AccountPlanUsageAndDeviceCheck) {
    signIn();
    hook("POST", "/dev/usage",
         {{"email", kEmail.toStdString()}, {"uploadBytes", 1000}, {"downloadBytes", 2000}});
    hook("POST", "/dev/plan",
         {{"email", kEmail.toStdString()}, {"state", "active"}, {"planName", "Pro"}});

    const User user = wait(api->me());
    EXPECT_EQ(user.email, kEmail);
    const Entitlement plan = wait(api->subscription());
    EXPECT_EQ(plan.status, "active");
    EXPECT_EQ(plan.planName, "Pro");
    EXPECT_TRUE(plan.isActive());
    EXPECT_EQ(plan.limits.deviceLimit, 3);
    const UsageSummary usage = wait(api->usage());
    EXPECT_EQ(usage.usedBytes, 3000);
    EXPECT_TRUE(wait(api->sessionCheck()).ok);

    // An expired plan is inactive, while a plan in grace still counts as active.
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "expired"}});
    EXPECT_FALSE(wait(api->subscription()).isActive());
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "grace"}});
    EXPECT_TRUE(wait(api->subscription()).isActive());
}

// The second device signs in through postJson with a chosen deviceId, "f00d", so that it can be
// told apart from this client's deviceId() in the list.
TEST_F(EndpointsTest, ListAndRemoveDevices) {
    signIn();
    // A second device of the same account signs in.
    Json other = {{"account", kEmail.toStdString()},
                  {"password", kPassword.toStdString()},
                  {"device", {{"name", "laptop"}, {"platform", "linux"}, {"deviceId", "f00d"}}}};
    ApiClient otherClient(std::make_unique<TokenStore>(secrets()));
    wait(otherClient.postJson("/auth/login", false, other));

    const QList<Device> devices = wait(api->devices());
    ASSERT_EQ(devices.size(), 2);
    const auto mine = std::find_if(devices.begin(), devices.end(),
                                   [](const Device& d) { return d.deviceId == deviceId(); });
    const auto laptop = std::find_if(devices.begin(), devices.end(),
                                     [](const Device& d) { return d.deviceId == "f00d"; });
    ASSERT_NE(mine, devices.end());
    ASSERT_NE(laptop, devices.end());
    // This client registers its device with platform "windows".
    EXPECT_EQ(mine->platform, "windows");
    EXPECT_EQ(laptop->name, "laptop");

    // Removing the laptop must leave only this client's own device in the list.
    wait(api->deleteDevice(laptop->id));
    const QList<Device> left = wait(api->devices());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left.front().deviceId, deviceId());
}

TEST_F(EndpointsTest, MessagesAndAnnouncements) {
    signIn();
    hook("POST", "/dev/messages", {{"email", kEmail.toStdString()}, {"title", "Hello"}});
    hook("POST", "/dev/messages",
         {{"email", kEmail.toStdString()}, {"title", "Seen"}, {"read", true}});
    // Of the two seeded messages one is already read, so the page reports one unread.
    MessagesPage page = wait(api->messages());
    ASSERT_EQ(page.items.size(), 2);
    EXPECT_EQ(page.unread, 1);
    const auto unread = std::find_if(page.items.begin(), page.items.end(),
                                     [](const UserMessage& m) { return !m.read; });
    ASSERT_NE(unread, page.items.end());
    EXPECT_EQ(unread->title, "Hello");
    wait(api->readMessage(unread->id));
    EXPECT_EQ(wait(api->messages()).unread, 0);

    hook("POST", "/dev/messages", {{"email", kEmail.toStdString()}, {"title", "More"}});
    hook("POST", "/dev/messages", {{"email", kEmail.toStdString()}, {"title", "Even more"}});
    // Without an id, readMessage clears both newly added unread messages, as unread then returns
    // to 0.
    wait(api->readMessage());
    EXPECT_EQ(wait(api->messages()).unread, 0);

    // Announcements targeted at "windows" or untargeted are returned; the "ios" one is filtered
    // out for this client.
    hook("POST", "/dev/announcements",
         {{"title", "For us"}, {"pinned", true}, {"target", "windows"}});
    hook("POST", "/dev/announcements", {{"title", "For everyone"}});
    hook("POST", "/dev/announcements", {{"title", "For phones"}, {"target", "ios"}});
    QStringList titles;
    for (const Announcement& announcement : wait(api->announcements())) {
        titles.append(announcement.title);
    }
    EXPECT_TRUE(titles.contains("For us"));
    EXPECT_TRUE(titles.contains("For everyone"));
    EXPECT_FALSE(titles.contains("For phones"));
}

// appVersions runs before signIn, so the release list needs no sign-in.
TEST_F(EndpointsTest, ReleasesTicketsOptionsAndAccountDeletion) {
    hook("POST", "/dev/releases",
         {{"platform", "windows"},
          {"version", "9.9.9"},
          {"notes", "Faster"},
          {"forceUpdate", true}});
    const QList<AppVersionInfo> releases = wait(api->appVersions());
    const auto release = std::find_if(releases.begin(), releases.end(),
                                      [](const AppVersionInfo& r) { return r.version == "9.9.9"; });
    ASSERT_NE(release, releases.end());
    EXPECT_TRUE(release->forceUpdate);
    EXPECT_EQ(release->notes, "Faster");
    // The size, the 64-character SHA-256 hex digest and the download URL on the service origin are
    // filled in by the service, not by the seed.
    EXPECT_GT(release->fileSize, 0);
    EXPECT_EQ(release->fileSha256.size(), 64);
    EXPECT_TRUE(release->downloadUrl.startsWith(AppConfig::webOrigin()));

    signIn();
    EXPECT_FALSE(wait(api->createWebTicket()).isEmpty());

    // Unified sign-in is on by default; once the option is switched off, loginOrRegister is
    // refused with the code "unified_login_disabled".
    EXPECT_TRUE(wait(api->authOptions()));
    hook("POST", "/dev/options", {{"unifiedLogin", false}});
    EXPECT_FALSE(wait(api->authOptions()));
    try {
        wait(api->loginOrRegister("someone@example.test", "", kPassword));
        FAIL() << "unified sign-in went through";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.code(), "unified_login_disabled");
    }

    // After the account is deleted, its credentials no longer sign in.
    wait(api->deleteAccount());
    EXPECT_THROW(wait(api->login(kEmail, kPassword)), ApiError);
}

TEST_F(EndpointsTest, ConfigurationAndRoutingListsNeedAnActivePlan) {
    signIn();
    const Json config = wait(api->config());
    ASSERT_TRUE(config.contains("outbounds"));
    EXPECT_TRUE(config["outbounds"].is_array());
    EXPECT_TRUE(config.contains("route"));

    const QList<RuleGroup> groups = wait(api->routingRuleGroups());
    ASSERT_FALSE(groups.isEmpty());
    // "video" is the first group in the reference service's own data.
    EXPECT_EQ(groups.front().key, "video");
    const QList<RouteCategory> categories = wait(api->routingCategories());
    // The service's categories include at least one rule-set URL, one locked category and a port
    // range written as "8000:9000".
    EXPECT_TRUE(std::any_of(categories.begin(), categories.end(),
                            [](const RouteCategory& c) { return c.srsUrl.has_value(); }));
    EXPECT_TRUE(std::any_of(categories.begin(), categories.end(),
                            [](const RouteCategory& c) { return c.locked; }));
    EXPECT_TRUE(std::any_of(categories.begin(), categories.end(), [](const RouteCategory& c) {
        return c.tcpPorts.contains("8000:9000") || c.udpPorts.contains("8000:9000");
    }));

    // Expiring the plan makes config() fail with "entitlement_inactive" instead of returning a
    // document.
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "expired"}});
    try {
        wait(api->config());
        FAIL() << "configuration without an active plan";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.code(), "entitlement_inactive");
    }
}

// Each case makes the path's next reply a 200 with the given body; the call must throw DecodeError
// whose text is exactly the expected path and reason.
TEST_F(EndpointsTest, RepliesOfTheWrongShapeFailWithTheirPath) {
    signIn();
    const struct {
        const char* path;
        const char* reply;
        // A factory rather than a task, so that each call starts only inside the loop, after its
        // fault is installed.
        std::function<QCoro::Task<>()> call;
        const char* message;
    } cases[] = {
        {"/api/v1/me", "", [&]() -> QCoro::Task<> { co_await api->me(); }, "$: expected object"},
        {"/api/v1/devices", R"({"items": []})", [&]() -> QCoro::Task<> { co_await api->devices(); },
         "$: expected array"},
        {"/api/v1/messages", R"({"items": [{"id": "a"}, {"id": "b", "read": "no"}]})",
         [&]() -> QCoro::Task<> { co_await api->messages(); }, "$.items[1].read: expected boolean"},
        {"/api/v1/config", "[]", [&]() -> QCoro::Task<> { co_await api->config(); },
         "$: expected object"},
        {"/api/v1/routing/categories", R"([{"key": "a", "domainSuffix": ["x", 3]}])",
         [&]() -> QCoro::Task<> { co_await api->routingCategories(); },
         "$[0].domainSuffix[1]: expected string"},
        {"/api/v1/routing/rule-groups", R"([{"nameZh": "x"}])",
         [&]() -> QCoro::Task<> { co_await api->routingRuleGroups(); }, "$[0].key: missing"},
        {"/api/v1/auth/web-ticket", R"({"ticket": 5})",
         [&]() -> QCoro::Task<> { co_await api->createWebTicket(); }, "$.ticket: expected string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // fault's count defaults to 1, so only the call below gets the substituted body.
        fault(c.path, 200, c.reply);
        try {
            wait(c.call());
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
}

// Substituted replies that decode cleanly: the config document, sparse rule groups, a category
// with a port range and an empty web ticket.
TEST_F(EndpointsTest, ConfigAndRoutingListsAsTheServiceSendsThem) {
    signIn();
    // The configuration document keeps the service's key order.
    const std::string document =
        R"({"outbounds":[{"type":"direct","tag":"direct"}],"log":{"level":"warn"},"dns":{}})";
    fault("/api/v1/config", 200, document);
    // "outbounds", "log", "dns" is not alphabetical order, so an equal dump shows that the key
    // order is kept.
    EXPECT_EQ(wait(api->config()).dump(), document);

    fault(
        "/api/v1/routing/rule-groups", 200,
        R"([{"key": "games", "nameZh": "游戏", "nameEn": "Games", "sort": 2}, {"key": "video"}])");
    const QList<RuleGroup> groups = wait(api->routingRuleGroups());
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].nameZh, "游戏");
    EXPECT_EQ(groups[1].key, "video");

    fault(
        "/api/v1/routing/categories", 200,
        R"([{"key": "steam", "type": "games", "tcpPorts": ["27015:27050"], "srsUrl": "http://127.0.0.1/steam.srs"}])");
    const QList<RouteCategory> categories = wait(api->routingCategories());
    ASSERT_EQ(categories.size(), 1);
    EXPECT_EQ(categories[0].type, "games");
    EXPECT_EQ(categories[0].tcpPorts, QStringList{"27015:27050"});

    // An empty body decodes to an empty ticket rather than raising DecodeError.
    fault("/api/v1/auth/web-ticket", 200, "");
    EXPECT_EQ(wait(api->createWebTicket()), "");
}

}  // namespace
}  // namespace kenvor
