/*
 * Checks the exact HTTP requests the API layer sends: method, target path and query, headers, and
 * the JSON body, as recorded by a capture server that answers every request with a canned reply.
 * The fixture points the web origin at that server and redirects preferences to a temporary
 * folder, so a fresh device identifier is created. The client keeps its token pair in an in-memory
 * secret slot. Each table-driven test runs one call per case through `sent`, which requires
 * exactly one new recorded request. Bodies are compared after a parse and dump, which removes
 * whitespace differences but keeps the member order that the expected text spells out.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <functional>

#include "app/core/api_client.h"
#include "app/core/config.h"
#include "app/services/api.h"
#include "capture_server.h"
#include "memory_secret_backend.h"
#include "wait.h"

// What the client puts on the wire, checked at a loopback peer that records
// each request as it arrives.

namespace kenvor {
namespace {

using test::wait;

// The trailing slash of the origin is dropped, and api() puts /api/v1 before the path. Query
// values and the handoff ticket are percent-encoded: "&" becomes %26, "+" becomes %2B, a space
// becomes %20, "/" becomes %2F, and é becomes its UTF-8 bytes %C3%A9. toEncoded is used on the
// third call so the escaped bytes are compared rather than a decoded form.
TEST(AppConfig, BuildsAddressesOnTheOrigin) {
    AppConfig::setWebOrigin("http://127.0.0.1:9/");
    EXPECT_EQ(AppConfig::webOrigin(), "http://127.0.0.1:9");
    EXPECT_EQ(AppConfig::api("/announcements", {{"target", "windows"}}).toString(),
              "http://127.0.0.1:9/api/v1/announcements?target=windows");
    EXPECT_EQ(AppConfig::api("/me").toString(), "http://127.0.0.1:9/api/v1/me");
    EXPECT_EQ(AppConfig::api("/x", {{"q", "a&b+c d/é"}}).toEncoded(),
              "http://127.0.0.1:9/api/v1/x?q=a%26b%2Bc%20d%2F%C3%A9");
    EXPECT_EQ(AppConfig::handoffUrl("t k/&="),
              "http://127.0.0.1:9/auth/handoff?ticket=t%20k%2F%26%3D&next=%2Fconsole%2Fpurchase");
    EXPECT_EQ(AppConfig::purchaseUrl(), "http://127.0.0.1:9/console/purchase");
    EXPECT_EQ(AppConfig::termsUrl(), "http://127.0.0.1:9/legal/terms");
    EXPECT_EQ(AppConfig::privacyUrl(), "http://127.0.0.1:9/legal/privacy");
    EXPECT_EQ(AppConfig::helpUrl(), "http://127.0.0.1:9/help");
}

// This is the canned sign-in reply. Its access token acc-1 is what the sign-in test expects the
// client to adopt after each call.
const char* const kAuthReply =
    R"({"user": {"id": "u1"}, "tokens": {"accessToken": "acc-1", "refreshToken": "ref-1"}})";

// Members are built in declaration order. The slot exists before the backend that shares it, and
// the client exists before the Api that takes it by reference, so reordering these fields breaks
// construction.
struct RequestFormatTest : ::testing::Test {
    QTemporaryDir preferences;
    test::CaptureServer server;
    std::shared_ptr<test::SecretSlot> slot = std::make_shared<test::SecretSlot>();
    ApiClient client{
        std::make_unique<TokenStore>(std::make_unique<test::MemorySecretBackend>(slot))};
    Api api{client};

    // QSettings is redirected before initDeviceId so that the identifier is written to the
    // temporary folder. Setting the origin makes every call reach the capture server.
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, preferences.path());
        initDeviceId();
        AppConfig::setWebOrigin(server.origin());
    }

    // The one request `call` sent.
    test::CaptureServer::Request sent(const std::function<QCoro::Task<>()>& call) {
        // Counting from the current size means requests from earlier cases in the same loop are
        // not counted. Only the last one recorded is returned.
        const qsizetype before = server.requests().size();
        wait(call());
        EXPECT_EQ(server.requests().size(), before + 1);
        return server.requests().back();
    }

    // Builds the expected device member: host name, platform "windows" and the identifier, in that
    // order. It dereferences deviceId(), so SetUp must have created an identifier.
    std::string device() const {
        return Json({{"name", QSysInfo::machineHostName().toStdString()},
                     {"platform", "windows"},
                     {"deviceId", deviceId()->toStdString()}})
            .dump();
    }
};

// Sign-in bodies leave out optional members that are empty. login names the address "account",
// while loginOrRegister and register name it "email". In register, password and device come first,
// then email, nickname, inviteCode and code.
TEST_F(RequestFormatTest, SignInBodiesListTheirMembersInOrder) {
    server.reply(200, kAuthReply);
    const struct {
        const char* name;
        std::function<QCoro::Task<>()> call;
        const char* path;
        std::string body;
    } cases[] = {
        {"login", [&]() -> QCoro::Task<> { co_await api.login("a@b.cd", "pw1"); },
         "/api/v1/auth/login",
         R"({"account":"a@b.cd","password":"pw1","device":)" + device() + "}"},
        {"loginOrRegister without invite",
         [&]() -> QCoro::Task<> { co_await api.loginOrRegister("a@b.cd", "", "pw1"); },
         "/api/v1/auth/login-or-register",
         R"({"email":"a@b.cd","password":"pw1","device":)" + device() + "}"},
        {"loginOrRegister with invite",
         [&]() -> QCoro::Task<> { co_await api.loginOrRegister("a@b.cd", "INV", "pw1"); },
         "/api/v1/auth/login-or-register",
         R"({"email":"a@b.cd","password":"pw1","device":)" + device() + R"(,"inviteCode":"INV"})"},
        {"register with empty optional members",
         [&]() -> QCoro::Task<> { co_await api.registerAccount("", "a@b.cd", "", "", "pw1"); },
         "/api/v1/auth/register",
         R"({"password":"pw1","device":)" + device() + R"(,"email":"a@b.cd"})"},
        {"register with every member",
         [&]() -> QCoro::Task<> {
             co_await api.registerAccount("123456", "a@b.cd", "INV", "Nick", "pw1");
         },
         "/api/v1/auth/register",
         R"({"password":"pw1","device":)" + device() +
             R"(,"email":"a@b.cd","nickname":"Nick","inviteCode":"INV","code":"123456"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = sent(c.call);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, c.path);
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        // From the second case on, the client already holds acc-1, so this also shows that sign-in
        // calls never send a bearer token.
        EXPECT_FALSE(request.headers.contains("authorization"));
        EXPECT_EQ(Json::parse(request.body.toStdString()).dump(), c.body);
        // The pair of the reply is in use before the call returns.
        ASSERT_TRUE(client.tokens().has_value());
        EXPECT_EQ(client.tokens()->accessToken, "acc-1");
    }
}

// The pair acc-9/ref-9 is set before any call, and the reply {} lets every call succeed. logout
// must stay last, because it clears the pair and any bearer case after it would fail.
TEST_F(RequestFormatTest, OtherRequestsCarryTheirQueryBodyAndToken) {
    wait(client.setTokens(Tokens{"acc-9", "ref-9"}));
    server.reply(200, "{}");
    const QString id = *deviceId();
    const struct {
        const char* name;
        std::function<QCoro::Task<>()> call;
        QByteArray method;
        QByteArray target;
        bool bearer;
        const char* body;  // nullptr: none
    } cases[] = {
        {"sendCode", [&]() -> QCoro::Task<> { co_await api.sendCode("reset", "a@b.cd"); }, "POST",
         "/api/v1/auth/send-code", false,
         R"({"channel":"email","target":"a@b.cd","purpose":"reset"})"},
        {"resetPassword",
         [&]() -> QCoro::Task<> { co_await api.resetPassword("a@b.cd", "111", "newpass1"); },
         "POST", "/api/v1/auth/reset", false,
         R"({"account":"a@b.cd","code":"111","newPassword":"newpass1"})"},
        {"authOptions", [&]() -> QCoro::Task<> { co_await api.authOptions(); }, "GET",
         "/api/v1/auth/options?platform=windows", false, nullptr},
        {"createWebTicket", [&]() -> QCoro::Task<> { co_await api.createWebTicket(); }, "POST",
         "/api/v1/auth/web-ticket", true, nullptr},
        {"changePassword",
         [&]() -> QCoro::Task<> { co_await api.changePassword("222", "newpass2"); }, "POST",
         "/api/v1/account/change-password", true, R"({"code":"222","newPassword":"newpass2"})"},
        {"sessionCheck", [&]() -> QCoro::Task<> { co_await api.sessionCheck(); }, "GET",
         "/api/v1/session/check?deviceId=" + id.toUtf8(), true, nullptr},
        {"readMessage one", [&]() -> QCoro::Task<> { co_await api.readMessage("m1"); }, "POST",
         "/api/v1/messages/read", true, R"({"id":"m1"})"},
        {"readMessage all", [&]() -> QCoro::Task<> { co_await api.readMessage(); }, "POST",
         "/api/v1/messages/read", true, "{}"},
        {"config", [&]() -> QCoro::Task<> { co_await api.config(); }, "GET", "/api/v1/config", true,
         nullptr},
        {"deleteAccount", [&]() -> QCoro::Task<> { co_await api.deleteAccount(); }, "DELETE",
         "/api/v1/me", true, nullptr},
        {"deleteDevice keeps the identifier one path segment",
         [&]() -> QCoro::Task<> { co_await api.deleteDevice("a/b?c"); }, "DELETE",
         "/api/v1/devices/a%2Fb%3Fc", true, nullptr},
        {"deleteJson always authenticates",
         [&]() -> QCoro::Task<> { co_await client.deleteJson("/anything"); }, "DELETE",
         "/api/v1/anything", true, nullptr},
        {"logout", [&]() -> QCoro::Task<> { co_await api.logout(); }, "POST", "/api/v1/auth/logout",
         true, R"({"refreshToken":"ref-9"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = sent(c.call);
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        // Cases without a bearer expect an empty value here.
        EXPECT_EQ(request.headers.value("authorization"), c.bearer ? "Bearer acc-9" : "");
        EXPECT_EQ(request.headers.value("content-type"), "application/json");
        if (c.body == nullptr) {
            // A nullptr body in the table means the request must carry no body at all, while
            // content-type is still expected.
            EXPECT_TRUE(request.body.isEmpty()) << request.body.toStdString();
        } else {
            EXPECT_EQ(Json::parse(request.body.toStdString()).dump(), c.body);
        }
    }
    // The last case signed out.
    EXPECT_FALSE(client.tokens().has_value());
}

// The announcements query always asks for target=windows.
TEST_F(RequestFormatTest, AnnouncementsAskForTheWindowsClient) {
    server.reply(200, "[]");
    const auto request = sent([&]() -> QCoro::Task<> { co_await api.announcements(); });
    EXPECT_EQ(request.target, "/api/v1/announcements?target=windows");
    EXPECT_FALSE(request.headers.contains("authorization"));
}

// With no pair held, logout returns without sending any request.
TEST_F(RequestFormatTest, LogoutWithoutTokensSendsNothing) {
    wait(api.logout());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(client.tokens().has_value());
}

TEST_F(RequestFormatTest, SessionCheckWithoutIdentifierSendsAnEmptyOne) {
    // The preferences file cannot be written where a folder stands in its place.
    QTemporaryDir broken;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, broken.path());
    // mkpath puts a directory where the settings file Kenvor/Kenvor.conf would go, so the
    // identifier cannot be stored.
    ASSERT_TRUE(QDir(broken.path()).mkpath("Kenvor/Kenvor.conf"));
    initDeviceId();
    ASSERT_FALSE(deviceId().has_value());
    wait(client.setTokens(Tokens{"acc-9", "ref-9"}));
    const auto request = sent([&]() -> QCoro::Task<> { co_await api.sessionCheck(); });
    // The deviceId parameter is still sent, with an empty value.
    EXPECT_EQ(request.target, "/api/v1/session/check?deviceId=");
}

}  // namespace
}  // namespace kenvor
