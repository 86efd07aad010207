// The configuration document, routing lists and rule-set files of the reference service.

#include "tests/devservice/service_client.h"
#include "tests/support/loopback.h"

#include <arpa/inet.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kenvor::test {
namespace {

class TunnelTest : public ServiceTest {
protected:
    void SetUp() override {
        // Each test starts with one signed-in account, and its access token is kept for the
        // authorized calls.
        createAccount("user@example.com", "right1234");
        token = signIn("user@example.com", "right1234").access;
    }

    // The path part of an address on this service.
    std::string localPath(const std::string& url) {
        // Checks that the URL starts with this service's origin followed by '/', then strips the
        // origin so the remaining path can be fetched through api.
        EXPECT_EQ(url.rfind(service.origin() + "/", 0), 0u) << url;
        return url.substr(service.origin().size());
    }

    std::string token;
};

std::string fixture(const std::string& name) {
    // Fixtures are read from KENVOR_TESTDATA when it is set, otherwise from tests/data relative to
    // the working directory. Files are opened in binary mode so that byte-for-byte comparisons
    // hold.
    const char* dir = std::getenv("KENVOR_TESTDATA");
    std::ifstream in(std::string(dir ? dir : "tests/data") + "/rule-sets/" + name,
                     std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

const Json* findByTag(const Json& list, const std::string& tag) {
    for (const Json& item : list) {
        // Returns the first item whose tag matches, or nullptr when none does. Items without a tag
        // compare as the empty string.
        if (item.value("tag", "") == tag) {
            return &item;
        }
    }
    return nullptr;
}

bool isLoopbackIp(const std::string& text) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    // Text that parses as neither address family, such as a host name, is not loopback, so a name
    // in the document also fails the test.
    return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Every address in the document: the "server" of anything that dials (it has a port) or
// listens, the hosts of URLs and of "host:port" texts, and anything else that reads as an IP
// address. (A "server" without a port, as in DNS rules, names a DNS server by its tag.)
void collectAddresses(const Json& value, std::vector<std::string>& out) {
    // An object is first checked for dialing or listening addresses, and then every member is
    // searched recursively, so nested outbounds, inbounds and DNS servers are all covered.
    if (value.is_object()) {
        for (const char* key : {"server", "listen"}) {
            if (value.contains(key) &&
                (value.contains("server_port") || value.contains("listen_port"))) {
                out.push_back(value[key]);
            }
        }
        for (const Json& member : value) {
            collectAddresses(member, out);
        }
        return;
    }
    if (value.is_array()) {
        for (const Json& item : value) {
            collectAddresses(item, out);
        }
        return;
    }
    if (!value.is_string()) {
        return;
    }
    // Strings are tried in order. A URL gives its host, a text that is entirely host:port gives
    // its host, and otherwise every dotted-quad run inside the text is taken.
    const std::string text = value;
    static const std::regex url(R"(^[a-z]+://([^/:]+))");
    static const std::regex hostPort(R"(^([0-9a-zA-Z.\-]+):[0-9]+$)");
    static const std::regex ipLike(R"((\d{1,3}(\.\d{1,3}){3}))");
    std::smatch m;
    if (std::regex_search(text, m, url)) {
        out.push_back(m[1]);
    } else if (std::regex_match(text, m, hostPort)) {
        out.push_back(m[1]);
    } else {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), ipLike);
             it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1]);
        }
    }
}

TEST_F(TunnelTest, ConfigNamesOnlyLoopbackAddresses) {
    Reply reply = api.get("/api/v1/config", token);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    std::vector<std::string> addresses;
    collectAddresses(reply.body, addresses);
    // More than ten addresses are required so that a walk finding nothing, or almost nothing,
    // cannot pass vacuously.
    EXPECT_GT(addresses.size(), 10u);
    for (const std::string& address : addresses) {
        EXPECT_TRUE(isLoopbackIp(address)) << address;
    }
}

TEST_F(TunnelTest, ConfigHasTheSectionsTheClientAdapts) {
    Json config = api.get("/api/v1/config", token).body;
    ASSERT_TRUE(config.is_object());

    const Json& inbound = config["inbounds"][0];
    EXPECT_EQ(inbound["type"], "mixed");
    EXPECT_EQ(inbound["listen"], "127.0.0.1");
    EXPECT_TRUE(inbound["listen_port"].is_number_integer());

    const Json& outbounds = config["outbounds"];
    // The selector tagged proxy must list auto as its first member, with auto being a url-test
    // group.
    const Json* selector = findByTag(outbounds, "proxy");
    const Json* automatic = findByTag(outbounds, "auto");
    ASSERT_TRUE(selector && automatic);
    EXPECT_EQ((*selector)["type"], "selector");
    EXPECT_EQ((*automatic)["type"], "urltest");
    EXPECT_EQ((*selector)["outbounds"][0], "auto");
    EXPECT_EQ(findByTag(outbounds, "direct")->at("type"), "direct");
    EXPECT_EQ(findByTag(outbounds, "block")->at("type"), "block");

    std::set<std::string> nodes;
    for (const Json& outbound : outbounds) {
        // Each shadowsocks outbound counts as a node and must carry an integer port and a
        // non-empty password. The four named tags must all be among them.
        if (outbound["type"] == "shadowsocks") {
            nodes.insert(outbound["tag"].get<std::string>());
            EXPECT_TRUE(outbound["server_port"].is_number_integer());
            EXPECT_FALSE(outbound["password"].get<std::string>().empty());
        }
    }
    for (const char* tag :
         {"香港 HK-01", "日本 Tokyo-01", "Singapore SG-01", "美国 Los Angeles-01"}) {
        EXPECT_TRUE(nodes.count(tag)) << tag;
    }
    // The auto group must have exactly as many members as there are nodes.
    EXPECT_EQ((*automatic)["outbounds"].size(), nodes.size());
    // The url-test probe URL points back at this service and must answer 204 without a token.
    EXPECT_EQ(api.get(localPath((*automatic)["url"])).status, 204);

    const Json& dnsServers = config["dns"]["servers"];
    EXPECT_TRUE(findByTag(dnsServers, "dns_direct"));
    EXPECT_TRUE(findByTag(dnsServers, "dns_cn"));

    const Json& rules = config["route"]["rules"];
    // The route rules must start with a bare sniff action and must also contain a rule that sends
    // private addresses direct.
    EXPECT_EQ(rules[0], Json({{"action", "sniff"}}));
    EXPECT_NE(std::find(rules.begin(), rules.end(),
                        Json({{"ip_is_private", true}, {"outbound", "direct"}})),
              rules.end());
    // Some rule whose outbound is proxy must list geosite-cn among its rule sets.
    bool chinaThroughProxy = false;
    for (const Json& rule : rules) {
        if (rule.value("outbound", "") == "proxy" && rule.contains("rule_set")) {
            const Json& sets = rule["rule_set"];
            chinaThroughProxy |= std::find(sets.begin(), sets.end(), "geosite-cn") != sets.end();
        }
    }
    EXPECT_TRUE(chinaThroughProxy);

    // Every rule set must be remote, and the file served at its URL must be byte-identical to the
    // fixture with the same name.
    for (const Json& ruleSet : config["route"]["rule_set"]) {
        EXPECT_EQ(ruleSet["type"], "remote");
        const std::string url = ruleSet["url"];
        // The file name is the URL's last path segment. For example, a URL ending in
        // /rules/geoip-cn.srs gives geoip-cn.srs.
        const std::string name = url.substr(url.rfind('/') + 1);
        Reply file = api.get(localPath(url));
        EXPECT_EQ(file.status, 200) << url;
        EXPECT_EQ(file.raw, fixture(name)) << url;
    }
}

// The /config document of a service started with `args`, without what differs
// between two services: node passwords, the control secret, the name server's
// port and the service's own origin.
Json comparableConfigOf(const std::vector<std::string>& args) {
    // Each call starts and stops its own service, so two calls compare two separate processes.
    DevServiceProcess service(args);
    ServiceClient api(service.origin());
    EXPECT_EQ(
        api.post("/dev/accounts", {{"email", "tun@example.com"}, {"password", "right1234"}}).status,
        201);
    Reply login = api.post("/api/v1/auth/login",
                           {{"account", "tun@example.com"},
                            {"password", "right1234"},
                            {"device", {{"name", "tun-host"}, {"platform", "windows"}}}});
    // value() gives an empty token when login failed, so the config request then fails instead of
    // reading a missing field.
    Json config = api.get("/api/v1/config", login.body["tokens"].value("accessToken", "")).body;
    for (Json& outbound : config["outbounds"]) {
        outbound.erase("password");
    }
    for (Json& server : config["dns"]["servers"]) {
        server.erase("server_port");
    }
    config["experimental"]["clash_api"].erase("secret");
    std::string text = config.dump();
    // Every occurrence of the origin is replaced in the serialized form, which reaches URLs at any
    // depth. Searching restarts from the beginning each time, and the loop ends because "{origin}"
    // does not contain the origin.
    for (std::size_t at; (at = text.find(service.origin())) != std::string::npos;) {
        text.replace(at, service.origin().size(), "{origin}");
    }
    // Reparsing into ordered JSON keeps key order, which the later dump comparison relies on.
    return Json::parse(text);
}

TEST(TunDocument, TunAddsTheCaptureInboundAndItsRulesAndNothingElse) {
    // Both services get the same mixed port, so their mixed inbounds, which carry that port, can
    // compare equal.
    const std::string port = std::to_string(freePort());
    Json plain = comparableConfigOf({"--mixed-port", port});
    Json tun = comparableConfigOf({"--mixed-port", port, "--tun"});
    ASSERT_TRUE(plain.is_object() && tun.is_object());

    // Without --tun there is a single inbound, no interface detection in the route, and no rule
    // keyed to an inbound.
    ASSERT_EQ(plain["inbounds"].size(), 1u);
    EXPECT_FALSE(plain["route"].contains("auto_detect_interface"));
    for (const Json& rule : plain["route"]["rules"]) {
        EXPECT_FALSE(rule.contains("inbound")) << rule.dump();
    }

    ASSERT_EQ(tun["inbounds"].size(), 2u);
    // The mixed inbound is unchanged and stays first, and the capture inbound follows it.
    EXPECT_EQ(tun["inbounds"][0], plain["inbounds"][0]);
    const Json& capture = tun["inbounds"][1];
    EXPECT_EQ(capture["type"], "tun");
    EXPECT_EQ(capture["address"], Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
    EXPECT_EQ(capture["auto_route"], true);
    EXPECT_EQ(capture["strict_route"], true);
    EXPECT_EQ(capture["stack"], "system");
    EXPECT_EQ(tun["route"]["auto_detect_interface"], true);
    // The DNS hijack rule refers to the capture inbound by its tag and matches port 53.
    const Json hijack{{"inbound", capture["tag"]}, {"port", 53}, {"action", "hijack-dns"}};
    const Json& rules = tun["route"]["rules"];
    EXPECT_NE(std::find(rules.begin(), rules.end(), hijack), rules.end());

    // Take those away and the document is the plain one, key for key and in order.
    tun["inbounds"].erase(1);
    tun["route"].erase("auto_detect_interface");
    // rules is still a reference to tun's rules array, so the iterator found there erases the
    // hijack rule in place.
    tun["route"]["rules"].erase(std::find(rules.begin(), rules.end(), hijack));
    EXPECT_EQ(tun.dump(), plain.dump());
}

TEST_F(TunnelTest, InactivePlansGet403EntitlementInactive) {
    struct Case {
        std::string state;
        bool served;
    };
    for (const Case& c :
         {Case{"active", true}, Case{"grace", true}, Case{"expired", false}, Case{"none", false}}) {
        // Plan states are applied in sequence to the same signed-in account, and each state is
        // checked on all three paths before the next state is set.
        api.post("/dev/plan", {{"email", "user@example.com"}, {"state", c.state}});
        for (const char* path :
             {"/api/v1/config", "/api/v1/routing/categories", "/api/v1/routing/rule-groups"}) {
            SCOPED_TRACE(c.state + " " + path);
            Reply reply = api.get(path, token);
            if (c.served) {
                EXPECT_EQ(reply.status, 200);
            } else {
                EXPECT_EQ(reply.status, 403);
                // A refusal carries the machine code entitlement_inactive together with a message
                // string.
                EXPECT_EQ(reply.body["code"], "entitlement_inactive");
                EXPECT_TRUE(reply.body["message"].is_string());
            }
        }
    }
    // Without a token the config request gets 401, even though the plan state at this point is
    // none.
    EXPECT_EQ(api.get("/api/v1/config").status, 401);
}

TEST_F(TunnelTest, CategoriesAndGroupsHaveEveryField) {
    Json groups = api.get("/api/v1/routing/rule-groups", token).body;
    ASSERT_TRUE(groups.is_array());
    std::set<std::string> groupKeys;
    for (const Json& group : groups) {
        groupKeys.insert(group["key"].get<std::string>());
        EXPECT_TRUE(group["nameZh"].is_string());
        EXPECT_TRUE(group["nameEn"].is_string());
        EXPECT_TRUE(group["sort"].is_number());
    }

    Json categories = api.get("/api/v1/routing/categories", token).body;
    ASSERT_TRUE(categories.is_array());
    // These flags record that at least one category shows each feature: a rule-set file, an inline
    // port 443, a port range, a locked entry, an unlocked default-on entry, and a type that
    // matches no group key.
    bool withFile = false, inline443 = false, range = false, locked = false, byDefault = false,
         ungrouped = false;
    for (const Json& c : categories) {
        SCOPED_TRACE(c.dump());
        for (const char* key : {"key", "type", "nameZh", "nameEn"}) {
            EXPECT_TRUE(c[key].is_string()) << key;
        }
        EXPECT_TRUE(c["locked"].is_boolean());
        EXPECT_TRUE(c["defaultEnabled"].is_boolean());
        for (const char* key :
             {"domainSuffix", "domainKeyword", "domainExact", "ipCidr", "tcpPorts", "udpPorts"}) {
            ASSERT_TRUE(c[key].is_array()) << key;
            for (const Json& item : c[key]) {
                EXPECT_TRUE(item.is_string()) << key;
            }
        }
        // srsUrl must be present and must be either a URL on this service or null.
        ASSERT_TRUE(c.contains("srsUrl"));
        if (c["srsUrl"].is_string()) {
            withFile = true;
            Reply file = api.get(localPath(c["srsUrl"]));
            EXPECT_EQ(file.status, 200);
            // The client's rule-set cache takes only files above 1 KiB.
            EXPECT_GT(file.raw.size(), 1024u);
            // The served file must begin with the characters "SRS".
            EXPECT_EQ(file.raw.substr(0, 3), "SRS");
        } else {
            EXPECT_TRUE(c["srsUrl"].is_null());
        }
        const Json& tcp = c["tcpPorts"];
        inline443 |= std::find(tcp.begin(), tcp.end(), "443") != tcp.end();
        range |= std::find(tcp.begin(), tcp.end(), "8000:9000") != tcp.end();
        locked |= c["locked"].get<bool>();
        byDefault |= c["defaultEnabled"].get<bool>() && !c["locked"].get<bool>();
        // A category counts as ungrouped when its type is not one of the group keys collected
        // above.
        ungrouped |= groupKeys.count(c["type"].get<std::string>()) == 0;
    }
    EXPECT_TRUE(withFile && inline443 && range && locked && byDefault && ungrouped);
}

TEST_F(TunnelTest, RuleFilesAreServedByPlainNameOnly) {
    // Rule files are fetched without a token.
    Reply file = api.get("/api/v1/rules/geoip-cn.srs");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.raw, fixture("geoip-cn.srs"));
    EXPECT_EQ(api.get("/api/v1/rules/missing.srs").status, 404);
    // Each path must be refused with 400 or 404 and a JSON error object. The paths cover encoded
    // and plain parent steps, a bare "..", a dot-prefixed name, an encoded backslash, an encoded
    // absolute path and a subfolder.
    for (const char* path :
         {"/api/v1/rules/..%2F..%2Fbin%2Fkenvor-devservice", "/api/v1/rules/../kenvor-devservice",
          "/api/v1/rules/..", "/api/v1/rules/.hidden", "/api/v1/rules/a%5Cb.srs",
          "/api/v1/rules/%2Fetc%2Fpasswd", "/api/v1/rules/sub/geoip-cn.srs"}) {
        Reply reply = api.get(path);
        EXPECT_TRUE(reply.status == 400 || reply.status == 404) << path << " " << reply.status;
        EXPECT_TRUE(reply.body.is_object()) << path;
    }
}

}  // namespace
}  // namespace kenvor::test
