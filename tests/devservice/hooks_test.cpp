// Request checking, unknown paths and the fault injection of the /dev/ hooks.

#include "tests/devservice/service_client.h"

#include <chrono>
#include <future>

namespace kenvor::test {
namespace {

using HooksTest = ServiceTest;

// Each case is missing a required field, gives a field the wrong JSON type, or is not a JSON
// object at all. Every one must get 400 with code bad_request and a string message.
TEST_F(HooksTest, MissingOrWrongTypedFieldsGetBadRequest) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    const Json dev = device("pc");
    struct Case {
        std::string path;
        std::string body;
        bool authenticated;
    };
    // For example, "account":7 is a number where a string belongs, "device":"pc" is a string where
    // an object belongs, and "[1,2]" is valid JSON but not an object.
    const std::vector<Case> cases{
        {"/api/v1/auth/login",
         R"({"password":"right1234","device":{"name":"pc","platform":"windows"}})", false},
        {"/api/v1/auth/login",
         R"({"account":7,"password":"right1234","device":{"name":"pc","platform":"windows"}})",
         false},
        {"/api/v1/auth/login", R"({"account":"user@example.com","password":"right1234"})", false},
        {"/api/v1/auth/login",
         R"({"account":"user@example.com","password":"right1234","device":"pc"})", false},
        {"/api/v1/auth/login",
         R"({"account":"user@example.com","password":"right1234","device":{"platform":"windows"}})",
         false},
        {"/api/v1/auth/login",
         R"({"account":"user@example.com","password":"right1234","device":{"name":"pc","platform":"windows","deviceId":5}})",
         false},
        {"/api/v1/auth/login", "not json", false},
        {"/api/v1/auth/login", "[1,2]", false},
        {"/api/v1/auth/login-or-register",
         R"({"email":"a@example.com","device":{"name":"pc","platform":"windows"}})", false},
        {"/api/v1/auth/login-or-register",
         R"({"email":"a@example.com","password":"abc12345","device":{"name":"pc","platform":"windows"},"inviteCode":1})",
         false},
        {"/api/v1/auth/register",
         R"({"password":"abc12345","device":{"name":"pc","platform":"windows"},"email":"a@example.com"})",
         false},
        {"/api/v1/auth/send-code", R"({"channel":"email","purpose":"register"})", false},
        {"/api/v1/auth/send-code",
         R"({"channel":"email","target":"a@example.com","purpose":"other"})", false},
        {"/api/v1/auth/reset", R"({"account":"user@example.com","newPassword":"abc12345"})", false},
        {"/api/v1/auth/refresh", R"({})", false},
        {"/api/v1/auth/refresh", R"({"refreshToken":true})", false},
        {"/api/v1/auth/logout", R"({})", true},
        {"/api/v1/account/change-password", R"({"newPassword":"abc12345"})", true},
        {"/api/v1/messages/read", R"({"id":3})", true},
        {"/dev/accounts", R"({"email":"b@example.com"})", false},
        {"/dev/plan", R"({"email":"user@example.com","state":"gold"})", false},
        {"/dev/faults", R"({"path":"/x"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        // Only cases marked authenticated send the access token, so their 400 comes from the body
        // check and not from missing sign-in.
        Reply reply = api.postRaw(c.path, c.body, c.authenticated ? pair.access : "");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body["code"], "bad_request");
        EXPECT_TRUE(reply.body["message"].is_string());
    }
}

TEST_F(HooksTest, UnknownPathsGet404ErrorObjects) {
    // Covers an unknown path under v1, an unknown API version and a path outside the API.
    for (const char* path : {"/api/v1/nothing", "/api/v2/me", "/elsewhere"}) {
        Reply reply = api.get(path);
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body["code"], "not_found");
        EXPECT_TRUE(reply.body["message"].is_string());
    }
    // DELETE on /api/v1/announcements also gets 404.
    EXPECT_EQ(api.del("/api/v1/announcements").status, 404);
}

TEST_F(HooksTest, StatusFaultsAnswerTheGivenBodyForTheGivenCount) {
    // The fault answers the next two requests to this path with 503, the given raw body and the
    // given content type. The body need not be JSON.
    Reply set = api.post("/dev/faults", {{"path", "/api/v1/auth/options"},
                                         {"count", 2},
                                         {"status", 503},
                                         {"body", "not json at all"},
                                         {"contentType", "text/plain"}});
    ASSERT_EQ(set.status, 200) << set.raw;
    for (int i = 0; i < 2; ++i) {
        Reply faulted = api.get("/api/v1/auth/options");
        EXPECT_EQ(faulted.status, 503);
        EXPECT_EQ(faulted.raw, "not json at all");
        EXPECT_EQ(faulted.contentType, "text/plain");
    }
    // Once the count is used up, the real handler answers again.
    EXPECT_EQ(api.get("/api/v1/auth/options").status, 200);

    // With no count given, the first request after this still gets the fault. A body given as a
    // JSON object is returned as JSON.
    api.post("/dev/faults",
             {{"path", "/api/v1/auth/options"}, {"status", 400}, {"body", {{"message", "bad"}}}});
    Reply objectBody = api.get("/api/v1/auth/options");
    EXPECT_EQ(objectBody.status, 400);
    EXPECT_EQ(objectBody.body, Json({{"message", "bad"}}));
}

TEST_F(HooksTest, FaultsCanBeLimitedToOneMethodAndCleared) {
    // A fault limited to GET leaves POST alone, so the real handler answers 401 for the unknown
    // refresh token "x".
    api.post("/dev/faults", {{"path", "/api/v1/auth/refresh"}, {"method", "get"}, {"status", 500}});
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", "x"}}).status, 401);
    api.post("/dev/faults", {{"path", "/api/v1/auth/refresh"}, {"count", 5}, {"status", 500}});
    // DELETE /dev/faults removes every fault, including this count-5 one that was never used.
    EXPECT_EQ(api.del("/dev/faults").status, 204);
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", "x"}}).status, 401);
}

TEST_F(HooksTest, DelayedRequestsAreAnsweredForRealAfterTheDelay) {
    api.post("/dev/faults", {{"path", "/api/v1/auth/options"}, {"delayMs", 300}});
    const auto start = std::chrono::steady_clock::now();
    Reply reply = api.get("/api/v1/auth/options");
    // The reply is held back at least 300 ms, and then the real handler answers it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body["unifiedLogin"], true);
}

TEST_F(HooksTest, ADelayedRequestDoesNotHoldUpOthers) {
    // 600000 ms is ten minutes, far longer than the test, so this request can only end when the
    // service stops.
    api.post("/dev/faults", {{"path", "/api/v1/auth/options"}, {"delayMs", 600000}});
    auto delayed = std::async(std::launch::async, [&] { return api.get("/api/v1/auth/options"); });
    // Wait until the delayed request has reached the service, then ask other things.
    while (api.get("/dev/requests?path=/api/v1/auth/options").body["count"] == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(api.get("/api/v1/app/versions").status, 200);
    }
    // The delayed request is still pending after the other five were answered.
    EXPECT_EQ(delayed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Stopping the service ends the wait at once.
    const auto start = std::chrono::steady_clock::now();
    service.stop();
    delayed.get();
    // Finishing well under nine seconds shows that stopping does not wait out the delay.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

TEST_F(HooksTest, DroppedRequestsGetNoReply) {
    // With drop set, the service sends no reply and the client sees status 0. The next request is
    // answered normally.
    api.post("/dev/faults", {{"path", "/api/v1/app/versions"}, {"drop", true}});
    Reply dropped = api.get("/api/v1/app/versions");
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(api.get("/api/v1/app/versions").status, 200);
}

TEST_F(HooksTest, CountsRequestsPerPathIncludingFaultedOnes) {
    // Counts include faulted requests and ignore the query string: two plain requests and one with
    // ?x=1 make 3. A path that was never requested counts 0.
    api.post("/dev/faults", {{"path", "/api/v1/me"}, {"status", 500}});
    api.get("/api/v1/me");
    api.get("/api/v1/me");
    api.get("/api/v1/me?x=1");
    EXPECT_EQ(api.get("/dev/requests?path=/api/v1/me").body["count"], 3);
    EXPECT_EQ(api.get("/dev/requests?path=/api/v1/devices").body["count"], 0);
    // DELETE /dev/requests resets the counts, so the same path reads 0 afterwards.
    EXPECT_EQ(api.del("/dev/requests").status, 204);
    EXPECT_EQ(api.get("/dev/requests?path=/api/v1/me").body["count"], 0);
}

}  // namespace
}  // namespace kenvor::test
