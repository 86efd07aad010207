// The kenvor-proxy program: run, check, version and rule-set, with curl and
// an HTTP origin as peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/proxy/proxy_test_support.h"

namespace kenvor::test {
namespace {

using ::testing::HasSubstr;

// The exit code and everything the program logged, for commands that end on their own.
struct Finished {
    int exitCode;
    std::string output;
};

// Runs kenvor-proxy with args, waits up to 30 seconds for it to exit, and reads its log before the
// temporary directory is removed.
Finished runToEnd(const std::vector<std::string>& args) {
    TempDir dir;
    Process run = runProxy(args, dir.path() / "log");
    int code = run.wait(std::chrono::seconds(30));
    return {code, run.log()};
}

std::string mixedConfig(std::uint16_t port, const std::string& users = "[]") {
    return R"({
  // the inbound every test goes through
  "log": {"level": "info", "timestamp": true},
  "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
                "listen_port": )" +
           std::to_string(port) + R"(, "users": )" + users + R"(}],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})";
}

TEST(ProxyCli, VersionPrintsTheVersion) {
    Finished run = runToEnd({"version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.output, HasSubstr("1.13.14"));
}

TEST(ProxyCli, CheckNamesTheJsonPathOfWhatItCannotUse) {
    struct Case {
        std::string config;
        std::string message;
    };
    // Each config must make check exit non-zero, with output containing the JSON path of the
    // offending field. The trailing-comma case checks only the decode prefix, and the last case
    // checks only the name of the missing outbound.
    const std::vector<Case> cases = {
        {R"({"outbounds": [{"type": "direct", "tag": "d"}, {"type": "wireguard", "tag": "w"}]})",
         "decode config: outbounds[1].type: unknown outbound type: wireguard"},
        {R"({"inbounds": [{"type": "teleport", "tag": "t", "listen": "127.0.0.1"}]})",
         "decode config: inbounds[0].type: unknown inbound type: teleport"},
        {R"({"inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": "80"}]})",
         "decode config: inbounds[0].listen_port: json: cannot unmarshal string"},
        {R"({"route": {"rule_set": [{"type": "ftp", "tag": "x"}]}})",
         "decode config: route.rule_set[0].type: unknown rule-set type: ftp"},
        {R"({"route": {"rule_set": [{"tag": "x", "path": "x", "format": "yaml"}]}})",
         "decode config: route.rule_set[0].format: unknown rule-set format: yaml"},
        {R"({"route": {"rule_set": [{"type": "remote", "tag": "x", "url": "127.0.0.1/x"}]}})",
         "decode config: route.rule_set[0].format: missing format"},
        // Each kind of rule takes only its own actions.
        {R"({"route": {"rules": [{"action": "predefined"}]}})",
         "decode config: route.rules[0].action: unknown rule action: predefined"},
        {R"({"dns": {"rules": [{"action": "sniff"}]}})",
         "decode config: dns.rules[0].action: unknown DNS rule action: sniff"},
        {R"({"route": {"rules": [{"action": "reject", "method": "slowly"}]}})",
         "decode config: route.rules[0].method: unknown reject method: slowly"},
        {R"({"dns": {"servers": [{"type": "quic", "tag": "q", "server": "127.0.0.1"}]}})",
         "decode config: dns.servers[0].type: unknown DNS server type: quic"},
        {R"({"log": {"timestamp": "yes"}})",
         "decode config: log.timestamp: json: cannot unmarshal string into bool"},
        {R"({"route": {"rules": [{"port": "http", "outbound": "direct"}]}})",
         "decode config: route.rules[0]"},
        {"{\n  \"log\": {\n    \"level\": \"info\",\n  }\n}", "decode config: "},
        {R"({"outbounds": [{"type": "direct", "tag": "direct"}], "route": {"final": "proxy"}})",
         "outbound not found: proxy"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // The same file name is rewritten for each case; runToEnd finishes before the next write,
        // so no run reads another case's config.
        std::string path = dir.write("config.json", c.config);
        Finished run = runToEnd({"check", "-c", path});
        EXPECT_NE(run.exitCode, 0) << c.config;
        EXPECT_THAT(run.output, HasSubstr(c.message)) << c.config;
    }
    // A syntax error is located by row and column.
    Finished syntax = runToEnd({"check", "-c", dir.write("bad.json", "{\n  \"log\": {,\n}")});
    EXPECT_THAT(syntax.output, HasSubstr(": row 2, column"));
}

TEST(ProxyCli, CheckAcceptsCommentsAndOnlyWarnsAboutUnknownKeys) {
    TempDir dir;
    std::string path = dir.write("config.json", R"({
  # comment
  "log": {"level": "warn", "colour": true},  /* not a key we know */
  "outbounds": [{"type": "direct", "tag": "direct"}]
})");
    Finished run = runToEnd({"check", "-c", path});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_THAT(run.output, HasSubstr("log.colour"));
}

TEST(ProxyCli, RunCarriesCurlThroughEveryMixedProtocolAndExitsZeroOnSigterm) {
    Origin origin;
    TempDir dir;
    std::uint16_t port = freePort();
    Process run =
        runProxy({"run", "-c", dir.write("config.json", mixedConfig(port))}, dir.path() / "log");
    // Nothing can be tested until the port accepts connections; the log is printed on failure so
    // that a startup error is visible.
    ASSERT_TRUE(waitForPort(port, [&] { return run.running(); })) << run.log();
    std::string proxy = "127.0.0.1:" + std::to_string(port);
    // The host-name URL goes with modes where curl hands the name to the proxy (socks5-hostname,
    // socks4a, HTTP), so the proxy itself resolves localhost. The IP URL goes with modes where
    // curl sends an address, since plain SOCKS4 carries only IPv4.
    std::string byName = "http://localhost:" + std::to_string(origin.port()) + "/bytes/300000";
    std::string byIp = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/300000";
    struct Case {
        std::vector<std::string> args;
        std::string url;
    };
    // Without --proxytunnel curl sends the plain request to the HTTP proxy; with it curl opens a
    // CONNECT tunnel, so both HTTP paths are covered.
    const std::vector<Case> cases = {
        {{"--socks5-hostname", proxy}, byName},
        {{"--socks5", proxy}, byIp},
        {{"--socks4", proxy}, byIp},
        {{"--socks4a", proxy}, byName},
        {{"--proxy", "http://" + proxy}, byName},
        {{"--proxy", "http://" + proxy, "--proxytunnel"}, byName},
    };
    for (const auto& c : cases) {
        CurlResult result = curl(c.args, c.url);
        EXPECT_EQ(result.exitCode, 0) << c.args[0];
        EXPECT_TRUE(result.body == payload(300000)) << c.args[0];
    }
    // terminate must report exit code 0, and afterwards nothing may accept on the port, which
    // shows the listener closed along with the process.
    EXPECT_EQ(run.terminate(), 0) << run.log();
    EXPECT_FALSE(connectTo(port).valid());
}

TEST(ProxyCli, MixedInboundWithUsersRefusesWrongCredentials) {
    Origin origin;
    TempDir dir;
    std::uint16_t port = freePort();
    // There is one user, ann with password s3cret; any other name, a wrong password, or no
    // credentials at all must be refused.
    Process run =
        runProxy({"run", "-c",
                  dir.write("config.json",
                            mixedConfig(port, R"([{"username": "ann", "password": "s3cret"}])"))},
                 dir.path() / "log");
    ASSERT_TRUE(waitForPort(port, [&] { return run.running(); })) << run.log();
    std::string proxy = "127.0.0.1:" + std::to_string(port);
    std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/bytes/1000";
    struct Case {
        std::vector<std::string> args;
        bool passes;
    };
    // --fail makes curl exit non-zero on an HTTP error status, so a refusal from the HTTP side
    // cannot look like success.
    const std::vector<Case> cases = {
        {{"--socks5", proxy, "--proxy-user", "ann:s3cret"}, true},
        {{"--socks5", proxy, "--proxy-user", "ann:wrong"}, false},
        {{"--socks5", proxy}, false},
        {{"--proxy", "http://" + proxy, "--proxy-user", "ann:s3cret"}, true},
        {{"--proxy", "http://" + proxy, "--proxy-user", "bob:s3cret", "--fail"}, false},
        {{"--proxy", "http://" + proxy, "--fail"}, false},
    };
    for (const auto& c : cases) {
        CurlResult result = curl(c.args, url);
        // A case passes only when curl exits 0 and the exact payload arrives; args[3] holds the
        // credentials in the cases that have them.
        EXPECT_EQ(result.exitCode == 0 && result.body == payload(1000), c.passes)
            << c.args[0] << " " << (c.args.size() > 3 ? c.args[3] : "");
    }
}

TEST(ProxyCli, RunFailsWithTheListenErrorWhenThePortIsTaken) {
    // The socket stays open for the whole test and holds the kernel-chosen port, so the proxy's
    // bind must fail.
    Socket taken = listenOn(0);
    std::uint16_t port = portOf(taken);
    TempDir dir;
    Finished run = runToEnd({"run", "-c", dir.write("config.json", mixedConfig(port))});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_THAT(run.output, HasSubstr("listen tcp 127.0.0.1:" + std::to_string(port) +
                                      ": bind: address already in use"));
}

TEST(ProxyCli, RunFailsOnAMissingConfigFile) {
    // The path lies under a directory that does not exist, so the open error comes from the
    // operating system.
    Finished run = runToEnd({"run", "-c", "/nonexistent/kenvor/config.json"});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_THAT(run.output, HasSubstr("no such file or directory"));
}

TEST(ProxyCli, RuleSetCompileAndDecompileConvertBetweenTheFormats) {
    // KENVOR_TESTDATA must point at the test data directory; the test stops here if it is unset.
    const char* data = std::getenv("KENVOR_TESTDATA");
    ASSERT_NE(data, nullptr);
    TempDir dir;
    std::string source = std::string(data) + "/rule-sets/geosite-bilibili.json";
    std::string binary = (dir.path() / "bilibili.srs").string();
    std::string back = (dir.path() / "bilibili.json").string();
    ASSERT_EQ(runToEnd({"rule-set", "compile", source, "-o", binary}).exitCode, 0);
    ASSERT_EQ(runToEnd({"rule-set", "decompile", binary, "-o", back}).exitCode, 0);
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        return nlohmann::json::parse(in);
    };
    // Collects every value under key across all rules into one set, so order, duplicates and how
    // values are split among rules do not matter; rules without the key add nothing.
    auto domains = [](const nlohmann::json& set, const char* key) {
        std::set<std::string> out;
        for (const auto& rule : set["rules"]) {
            if (rule.contains(key)) {
                for (const auto& value : rule[key]) {
                    out.insert(value.get<std::string>());
                }
            }
        }
        return out;
    };
    auto original = read(source);
    auto decompiled = read(back);
    EXPECT_EQ(domains(decompiled, "domain"), domains(original, "domain"));
    EXPECT_EQ(domains(decompiled, "domain_suffix"), domains(original, "domain_suffix"));
    EXPECT_NE(runToEnd({"rule-set", "decompile", source}).exitCode, 0);
}

}  // namespace
}  // namespace kenvor::test
