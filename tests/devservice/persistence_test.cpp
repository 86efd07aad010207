// --data keeps accounts, devices, messages and sessions across restarts.

#include "tests/devservice/service_client.h"
#include "tests/support/loopback.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kenvor::test {
namespace {

TEST(PersistenceTest, AccountsAndSessionsSurviveARestart) {
    TempDir dir;
    const std::string data = (dir.path() / "state.json").string();
    TokenPair pair;
    std::string messageId;
    {
        // The service is scoped to this block so that its process stops, with its state written,
        // before the file is read and a second service starts on the same file.
        DevServiceProcess service({"--data", data});
        ServiceClient api(service.origin());
        api.post("/dev/accounts", {{"email", "keep@example.com"}, {"password", "right1234"}});
        Reply login =
            api.post("/api/v1/auth/login", {{"account", "keep@example.com"},
                                            {"password", "right1234"},
                                            {"device", {{"name", "pc"}, {"platform", "windows"}}}});
        ASSERT_EQ(login.status, 200);
        pair = {login.body["tokens"]["accessToken"], login.body["tokens"]["refreshToken"]};
        // A message is created through the test hook and then marked read. After the restart, both
        // the message and its read flag can be checked.
        messageId = api.post("/dev/messages", {{"email", "keep@example.com"}, {"title", "Kept"}})
                        .body["id"];
        api.post("/api/v1/messages/read", {{"id", messageId}}, pair.access);
    }

    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // and by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::ifstream in(data);
    std::stringstream content;
    content << in.rdbuf();
    // The raw file must hold neither issued token nor the plain password. Since both tokens still
    // work after the restart, whatever the service stores for them is not the text as issued.
    EXPECT_EQ(content.str().find(pair.access), std::string::npos);
    EXPECT_EQ(content.str().find(pair.refresh), std::string::npos);
    EXPECT_EQ(content.str().find("right1234"), std::string::npos);

    DevServiceProcess service({"--data", data});
    ServiceClient api(service.origin());
    // Tokens issued by the first process still work in the second one, which has restored the
    // account, the inbox read state, the single device and the refresh session.
    EXPECT_EQ(api.get("/api/v1/me", pair.access).body["email"], "keep@example.com");
    Json inbox = api.get("/api/v1/messages", pair.access).body;
    ASSERT_EQ(inbox["items"].size(), 1u);
    EXPECT_EQ(inbox["items"][0]["read"], true);
    EXPECT_EQ(api.get("/api/v1/devices", pair.access).body.size(), 1u);
    // Refreshing and logging in again with the original password both still succeed after the
    // restart.
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", pair.refresh}}).status, 200);
    EXPECT_EQ(
        api.post("/api/v1/auth/login", {{"account", "keep@example.com"},
                                        {"password", "right1234"},
                                        {"device", {{"name", "pc"}, {"platform", "windows"}}}})
            .status,
        200);
}

TEST(PersistenceTest, TheDemoAccountTakesTheNewPasswordAfterARestart) {
    TempDir dir;
    const std::string data = (dir.path() / "state.json").string();
    { DevServiceProcess first({"--data", data, "--demo"}); }
    DevServiceProcess second({"--data", data, "--demo", "--demo-password", "changed42"});
    ServiceClient api(second.origin());
    Json device{{"name", "pc"}, {"platform", "windows"}};
    EXPECT_EQ(
        api.post("/api/v1/auth/login",
                 {{"account", "demo@kenvor.dev"}, {"password", "changed42"}, {"device", device}})
            .status,
        200);
    // Logging in with the other password is refused, so only the new password is accepted after
    // the restart.
    EXPECT_EQ(
        api.post("/api/v1/auth/login",
                 {{"account", "demo@kenvor.dev"}, {"password", "demo12345"}, {"device", device}})
            .status,
        401);
}

TEST(PersistenceTest, AnUnreadableDataFileStopsTheStartWithAMessage) {
    TempDir dir;
    // The data file holds malformed JSON. Starting the service on it must fail, and
    // DevServiceProcess surfaces that failure as std::runtime_error.
    const std::string data = dir.write("state.json", "{ not json");
    EXPECT_THROW(DevServiceProcess({"--data", data}), std::runtime_error);
}

}  // namespace
}  // namespace kenvor::test

namespace kenvor::test {
namespace {

TEST(StartupTest, RefusesBadArgumentsAndAddressesBeyondLoopback) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--listen", "0.0.0.0:0"},
          std::vector<std::string>{"--listen", "192.168.1.1:0"},
          std::vector<std::string>{"--access-token-ttl", "soon"},
          std::vector<std::string>{"--no-such-option"}}) {
        // Each case must make the start throw: binding to the any-address, binding to a LAN
        // address, a non-numeric duration and an unknown flag. args[0] labels the failing case in
        // the message.
        EXPECT_THROW(DevServiceProcess{args}, std::runtime_error) << args[0];
    }
}

}  // namespace
}  // namespace kenvor::test
