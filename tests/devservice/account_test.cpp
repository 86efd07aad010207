// Devices, plans, messages and releases of the reference service.

#include "tests/devservice/service_client.h"

#include <openssl/sha.h>

#include <cstdio>

namespace kenvor::test {
namespace {

using AccountTest = ServiceTest;

// Hashes the bytes with SHA-256 and writes each of the 32 digest bytes as two lowercase hex
// digits, 64 characters in all, the form fileSha256 is compared against.
std::string sha256Hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    // Room for two hex digits and the terminating NUL that snprintf writes.
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

TEST_F(AccountTest, SignInsRecordDevicesAndTheLimitHolds) {
    createAccount("user@example.com", "right1234", "active", 2);
    // Two distinct device ids fill the account, so the third id below is the one refused with
    // device_limit.
    TokenPair first = signIn("user@example.com", "right1234", device("desk", "dev-1"));
    signIn("user@example.com", "right1234", device("laptop", "dev-2"));
    // The same device signing in again does not take another place.
    signIn("user@example.com", "right1234", device("desk", "dev-1"));

    // A raw post is used instead of signIn so that the refused reply can be inspected.
    Reply third = api.post("/api/v1/auth/login", {{"account", "user@example.com"},
                                                  {"password", "right1234"},
                                                  {"device", device("tablet", "dev-3")}});
    EXPECT_EQ(third.status, 403);
    EXPECT_EQ(third.body["code"], "device_limit");
    EXPECT_TRUE(third.body["message"].is_string());

    Reply list = api.get("/api/v1/devices", first.access);
    ASSERT_EQ(list.status, 200);
    ASSERT_TRUE(list.body.is_array());
    ASSERT_EQ(list.body.size(), 2u);
    // The list is expected in first sign-in order, so index 0 is the desk and index 1 the laptop
    // used below.
    const Json& desk = list.body[0];
    EXPECT_TRUE(desk["id"].is_string());
    EXPECT_EQ(desk["deviceId"], "dev-1");
    EXPECT_EQ(desk["name"], "desk");
    EXPECT_EQ(desk["platform"], "windows");
    EXPECT_TRUE(desk["lastSeenAt"].is_string());
    // The client reaches the service over loopback, so the recorded address is 127.0.0.1.
    EXPECT_EQ(desk["lastIp"], "127.0.0.1");
    EXPECT_TRUE(desk["createdAt"].is_string());
    EXPECT_EQ(desk["signedIn"], true);
    EXPECT_EQ(desk["countsTowardLimit"], true);

    // Taking the laptop offline frees its place.
    const std::string laptop = list.body[1]["id"];
    // Deleting by the list's own id, not the deviceId, lowers the count to 1 and frees a place for
    // dev-3.
    EXPECT_EQ(api.del("/api/v1/devices/" + laptop, first.access).status, 204);
    EXPECT_EQ(api.get("/api/v1/devices", first.access).body.size(), 1u);
    signIn("user@example.com", "right1234", device("tablet", "dev-3"));
    // An id that matches no device gives 404 and changes nothing.
    EXPECT_EQ(api.del("/api/v1/devices/unknown", first.access).status, 404);
}

TEST_F(AccountTest, ARevokedDeviceLearnsWhyAtItsNextSessionCheck) {
    createAccount("user@example.com", "right1234");
    TokenPair desk = signIn("user@example.com", "right1234", device("desk", "dev-1"));
    TokenPair laptop = signIn("user@example.com", "right1234", device("laptop", "dev-2"));

    // The check answers 200 in both states. ok and reason carry the outcome, and reason is null
    // while the device is fine.
    Reply ok = api.get("/api/v1/session/check?deviceId=dev-2", laptop.access);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body["ok"], true);
    EXPECT_TRUE(ok.body["reason"].is_null());
    EXPECT_TRUE(ok.body["expiresAt"].is_string());

    Json devices = api.get("/api/v1/devices", desk.access).body;
    ASSERT_EQ(devices.size(), 2u);
    // The deviceId is checked before the delete so that the delete surely hits the laptop and not
    // the desk.
    ASSERT_EQ(devices[1]["deviceId"], "dev-2");
    ASSERT_EQ(api.del("/api/v1/devices/" + devices[1]["id"].get<std::string>(), desk.access).status,
              204);

    Reply revoked = api.get("/api/v1/session/check?deviceId=dev-2", laptop.access);
    ASSERT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body["ok"], false);
    EXPECT_EQ(revoked.body["reason"], "device_revoked");
    // After revocation both the laptop's access and refresh tokens are refused, while the desk
    // keeps working.
    EXPECT_EQ(api.get("/api/v1/me", laptop.access).status, 401);
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", laptop.refresh}}).status, 401);
    EXPECT_EQ(api.get("/api/v1/session/check?deviceId=dev-1", desk.access).body["ok"], true);
}

TEST_F(AccountTest, RevokeDeviceHookAcceptsTheReportedDeviceId) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234", device("desk", "dev-1"));
    // The hook identifies the device by its reported deviceId together with the account address,
    // not by the id from the device list.
    EXPECT_EQ(api.post("/dev/revoke-device", {{"email", "user@example.com"}, {"deviceId", "dev-1"}})
                  .status,
              200);
    // Without a deviceId query the check still reports device_revoked, apparently taken from the
    // token's own device.
    EXPECT_EQ(api.get("/api/v1/session/check", pair.access).body["reason"], "device_revoked");
    // Signing in again on that device works and is checked as fine.
    TokenPair again = signIn("user@example.com", "right1234", device("desk", "dev-1"));
    EXPECT_EQ(api.get("/api/v1/session/check", again.access).body["ok"], true);
}

TEST_F(AccountTest, SubscriptionFollowsThePlanState) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    // Each literal is copied into a std::string, so the == comparisons below compare text and not
    // pointers.
    for (const std::string state : {"active", "grace", "expired", "none"}) {
        SCOPED_TRACE(state);
        ASSERT_EQ(api.post("/dev/plan", {{"email", "user@example.com"}, {"state", state}}).status,
                  200);
        Json plan = api.get("/api/v1/subscription", pair.access).body;
        EXPECT_EQ(plan["status"], state);
        const Json& limits = plan["limits"];
        EXPECT_TRUE(limits["deviceLimit"].is_number_integer());
        EXPECT_TRUE(limits["nodeLevel"].is_string());
        for (const char* key : {"plan", "planName", "expiresAt", "autoRenewProvider"}) {
            EXPECT_TRUE(plan.contains(key)) << key;
            EXPECT_TRUE(plan[key].is_null() || plan[key].is_string()) << key;
        }
        // planName is null only in the "none" state. Every other state names a plan.
        EXPECT_EQ(plan["planName"].is_null(), state == "none");

        Json check = api.get("/api/v1/session/check", pair.access).body;
        // Only "expired" fails the session check, and "grace" still passes. Example: the state
        // "expired" gives ok false with reason "expired".
        EXPECT_EQ(check["ok"], state != "expired");
        if (state == "expired") {
            EXPECT_EQ(check["reason"], "expired");
        }
    }
    // autoRenewProvider and expiresAt set by the hook come back unchanged in the subscription.
    api.post("/dev/plan", {{"email", "user@example.com"},
                           {"state", "active"},
                           {"autoRenewProvider", "apple"},
                           {"expiresAt", "2030-01-02T03:04:05Z"}});
    Json plan = api.get("/api/v1/subscription", pair.access).body;
    EXPECT_EQ(plan["autoRenewProvider"], "apple");
    EXPECT_EQ(plan["expiresAt"], "2030-01-02T03:04:05Z");
}

TEST_F(AccountTest, UsageReportsBytesAndQuota) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    api.post("/dev/usage",
             {{"email", "user@example.com"}, {"uploadBytes", 100}, {"downloadBytes", 900}});
    Json usage = api.get("/api/v1/usage", pair.access).body;
    // usedBytes is the sum of the two directions: 100 + 900 = 1000.
    EXPECT_EQ(usage["usedBytes"], 1000);
    EXPECT_EQ(usage["uploadBytes"], 100);
    EXPECT_EQ(usage["downloadBytes"], 900);
    EXPECT_TRUE(usage["quotaBytes"].is_number());
    api.post("/dev/plan", {{"email", "user@example.com"}, {"state", "none"}});
    // With no plan there is no quota, so quotaBytes turns null instead of a number.
    EXPECT_TRUE(api.get("/api/v1/usage", pair.access).body["quotaBytes"].is_null());
}

TEST_F(AccountTest, MessagesKeepTheirReadState) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    const std::string first =
        api.post("/dev/messages", {{"email", "user@example.com"}, {"title", "One"}, {"body", "1"}})
            .body["id"];
    // Three messages with one marked read leave unread at 2. Reading the first lowers it to 1.
    api.post("/dev/messages", {{"email", "user@example.com"}, {"title", "Two"}, {"read", true}});
    api.post("/dev/messages", {{"email", "user@example.com"}, {"title", "Three"}});

    Json inbox = api.get("/api/v1/messages", pair.access).body;
    EXPECT_EQ(inbox["unread"], 2);
    ASSERT_EQ(inbox["items"].size(), 3u);
    for (const Json& item : inbox["items"]) {
        EXPECT_TRUE(item["id"].is_string());
        EXPECT_TRUE(item["title"].is_string());
        EXPECT_TRUE(item["body"].is_string());
        EXPECT_TRUE(item["publishedAt"].is_string());
        EXPECT_TRUE(item["read"].is_boolean());
    }

    EXPECT_EQ(api.post("/api/v1/messages/read", {{"id", first}}, pair.access).status, 200);
    EXPECT_EQ(api.get("/api/v1/messages", pair.access).body["unread"], 1);
    // Reading an unknown id is a 404 and leaves the count as it was.
    EXPECT_EQ(api.post("/api/v1/messages/read", {{"id", "m_unknown"}}, pair.access).status, 404);
    // A body without an id marks every message read, which brings unread to 0.
    EXPECT_EQ(api.post("/api/v1/messages/read", Json::object(), pair.access).status, 200);
    inbox = api.get("/api/v1/messages", pair.access).body;
    EXPECT_EQ(inbox["unread"], 0);
    for (const Json& item : inbox["items"]) {
        EXPECT_EQ(item["read"], true);
    }
}

TEST_F(AccountTest, DeletingTheAccountEndsEverything) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    // Deleting the account voids its tokens and its credentials: /me gives 401 and the same login
    // gives 401.
    EXPECT_EQ(api.del("/api/v1/me", pair.access).status, 204);
    EXPECT_EQ(api.get("/api/v1/me", pair.access).status, 401);
    Reply login = api.post(
        "/api/v1/auth/login",
        {{"account", "user@example.com"}, {"password", "right1234"}, {"device", device("pc")}});
    EXPECT_EQ(login.status, 401);
}

TEST_F(AccountTest, ReleasesNameTheSha256OfTheInstallersServed) {
    Reply added = api.post("/dev/releases", {{"platform", "windows"},
                                             {"version", "2.0.0"},
                                             {"notes", "Big one"},
                                             {"forceUpdate", true},
                                             {"fileSize", 100000}});
    // fileSize 100000 makes the service serve an installer of exactly that many bytes.
    ASSERT_EQ(added.status, 201) << added.raw;
    Json releases = api.get("/api/v1/app/versions").body;
    ASSERT_EQ(releases.size(), 1u);
    const Json& release = releases[0];
    EXPECT_EQ(release["platform"], "windows");
    EXPECT_EQ(release["version"], "2.0.0");
    EXPECT_EQ(release["notes"], "Big one");
    EXPECT_EQ(release["forceUpdate"], true);
    EXPECT_TRUE(release["channel"].is_string());
    EXPECT_EQ(release["fileSize"], 100000);

    const std::string url = release["downloadUrl"];
    // rfind from position 0 is a prefix test. Stripping the origin leaves the path that api.get
    // expects.
    ASSERT_EQ(url.rfind(service.origin() + "/", 0), 0u) << url;
    Reply installer = api.get(url.substr(service.origin().size()));
    ASSERT_EQ(installer.status, 200);
    EXPECT_EQ(installer.raw.size(), 100000u);
    // The published hash must match the bytes actually served.
    EXPECT_EQ(release["fileSha256"], sha256Hex(installer.raw));
}

class DemoTest : public ServiceTest {
protected:
    // The flags start the service with its demo account, using the given password.
    DemoTest() : ServiceTest({"--demo", "--demo-password", "demoPass42"}) {}
};

TEST_F(DemoTest, SeedsTheDemoAccountAndItsContent) {
    // The service announces the demo credentials on its output once the seeding is done.
    EXPECT_TRUE(service.waitForOutput("demo@kenvor.dev, password: demoPass42")) << service.output();
    TokenPair pair = signIn("demo@kenvor.dev", "demoPass42");
    Json plan = api.get("/api/v1/subscription", pair.access).body;
    EXPECT_EQ(plan["status"], "active");
    Json inbox = api.get("/api/v1/messages", pair.access).body;
    EXPECT_GE(inbox["unread"].get<int>(), 1);
    // The seeded inbox has at least one unread message but not only unread ones.
    EXPECT_LT(inbox["unread"].get<size_t>(), inbox["items"].size());

    Json announcements = api.get("/api/v1/announcements?target=windows").body;
    ASSERT_FALSE(announcements.empty());
    // The pinned announcement comes first, and filtering by target gives fewer items than the
    // unfiltered list.
    EXPECT_EQ(announcements[0]["pinned"], true);
    for (const Json& a : announcements) {
        EXPECT_TRUE(a["id"].is_string());
        EXPECT_TRUE(a["title"].is_string());
        EXPECT_TRUE(a["body"].is_string());
        EXPECT_TRUE(a["publishedAt"].is_string());
    }
    EXPECT_LT(announcements.size(), api.get("/api/v1/announcements").body.size());

    Json releases = api.get("/api/v1/app/versions").body;
    ASSERT_FALSE(releases.empty());
    for (const Json& release : releases) {
        const std::string url = release["downloadUrl"];
        // Every seeded release must carry the true hash of the installer it serves.
        Reply installer = api.get(url.substr(service.origin().size()));
        EXPECT_EQ(release["fileSha256"], sha256Hex(installer.raw));
    }
}

}  // namespace
}  // namespace kenvor::test
