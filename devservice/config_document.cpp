/*
 * Produces the service's node list and the JSON configuration document a client's proxy core
 * loads, plus a helper for picking a free TCP port. buildConfigDocument turns nodes into
 * shadowsocks outbounds grouped behind a selector and a urltest. It adds DNS servers on the given
 * host and routing rules whose rule sets are fetched from the service's own origin. With tun set,
 * it also adds a tun inbound and rules for it.
 */
#include "devservice/config_document.h"

#include "devservice/crypto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>

namespace kenvor::devservice {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr int kFirstNodePort = 21001;
constexpr const char* kTunTag = "tun-in";

// The rule-set URL is origin + "/api/v1/rules/" + tag + ".srs". It is downloaded through the
// "direct" outbound, so fetching it does not go through the proxy.
Json remoteRuleSet(const std::string& origin, const std::string& tag) {
    return Json{{"type", "remote"},
                {"tag", tag},
                {"format", "binary"},
                {"url", origin + "/api/v1/rules/" + tag + ".srs"},
                {"download_detour", "direct"},
                {"update_interval", "1d"}};
}

}  // namespace

std::vector<NodeEndpoint> defaultNodes() {
    // Tags name their region the way the client's region table recognises it; the last one
    // names none, so it falls back to "other".
    const char* tags[] = {"香港 HK-01",      "香港 HK-02",    "日本 Tokyo-01",
                          "Singapore SG-01", "韩国 Seoul-01", "美国 Los Angeles-01",
                          "台湾 Taipei-01",  "UK London-01",  "Germany Frankfurt-01",
                          "Nordic Relay-01"};
    std::vector<NodeEndpoint> nodes;
    int port = kFirstNodePort;
    for (const char* tag : tags) {
        // Ports rise one per tag from 21001, so the ten tags take 21001 to 21010. Each password is
        // 32 hex digits drawn anew on every call.
        nodes.push_back(NodeEndpoint{tag, port++, "aes-128-gcm", randomHex(16)});
    }
    return nodes;
}

std::string demoNodeTag(int index) {
    // The first eight name the client's regions; the last names none, so it is "other".
    static const char* regions[] = {"香港 HK",          "日本 Tokyo",        "Singapore SG",
                                    "美国 Los Angeles", "韩国 Seoul",        "台湾 Taipei",
                                    "UK London",        "Germany Frankfurt", "Nordic Relay"};
    constexpr int kRegions = std::size(regions);
    // The nine regions cycle. Index 10 gives number 10/9+1 = 2 and region 10%9 = 1, so the second
    // region with "-02". From index 81 the number reaches 10 and loses the leading zero.
    const int number = index / kRegions + 1;
    return std::string(regions[index % kRegions]) + (number < 10 ? "-0" : "-") +
           std::to_string(number);
}

Json buildConfigDocument(const std::string& origin, const std::string& host, int mixedPort,
                         const std::vector<NodeEndpoint>& nodes, int dnsPort, bool tun) {
    Json tags = Json::array();
    for (const NodeEndpoint& node : nodes) {
        tags.push_back(node.tag);
    }
    // "auto" is listed first and is the default, followed by every node tag in the given order.
    Json selectorMembers = Json::array({"auto"});
    selectorMembers.insert(selectorMembers.end(), tags.begin(), tags.end());

    Json outbounds = Json::array();
    outbounds.push_back({{"type", "selector"},
                         {"tag", "proxy"},
                         {"outbounds", selectorMembers},
                         {"default", "auto"},
                         {"interrupt_exist_connections", true}});
    // The urltest group covers only the node tags and probes origin + "/generate_204" every three
    // minutes.
    outbounds.push_back({{"type", "urltest"},
                         {"tag", "auto"},
                         {"outbounds", tags},
                         {"url", origin + "/generate_204"},
                         {"interval", "3m"},
                         {"tolerance", 50}});
    for (const NodeEndpoint& node : nodes) {
        outbounds.push_back({{"type", "shadowsocks"},
                             {"tag", node.tag},
                             {"server", host},
                             {"server_port", node.port},
                             {"method", node.method},
                             {"password", node.password}});
    }
    outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back({{"type", "block"}, {"tag", "block"}});

    // Both DNS servers point at the same host and port; queries matching geosite-cn go to dns_cn,
    // all others to dns_direct.
    Json dns{
        {"servers",
         Json::array(
             {{{"type", "udp"}, {"tag", "dns_direct"}, {"server", host}, {"server_port", dnsPort}},
              {{"type", "udp"}, {"tag", "dns_cn"}, {"server", host}, {"server_port", dnsPort}}})},
        {"rules", Json::array({{{"rule_set", Json::array({"geosite-cn"})}, {"server", "dns_cn"}}})},
        {"final", "dns_direct"},
        {"strategy", "ipv4_only"}};

    // Rules are matched in order. Sniffing runs first, DNS traffic is hijacked, private addresses
    // go direct and the two China rule sets go to "proxy". Anything else falls to the final
    // "direct".
    Json route{{"rule_set", Json::array({remoteRuleSet(origin, "geosite-cn"),
                                         remoteRuleSet(origin, "geoip-cn")})},
               {"rules", Json::array({{{"action", "sniff"}},
                                      {{"protocol", "dns"}, {"action", "hijack-dns"}},
                                      {{"ip_is_private", true}, {"outbound", "direct"}},
                                      {{"rule_set", Json::array({"geosite-cn", "geoip-cn"})},
                                       {"outbound", "proxy"}}})},
               {"final", "direct"}};

    Json inbounds = Json::array({{{"type", "mixed"},
                                  {"tag", "mixed-in"},
                                  {"listen", kLoopback},
                                  {"listen_port", mixedPort}}});
    if (tun) {
        inbounds.push_back({{"type", "tun"},
                            {"tag", kTunTag},
                            {"interface_name", "kenvor-tun"},
                            {"address", Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"})},
                            {"mtu", 9000},
                            {"auto_route", true},
                            {"strict_route", true},
                            {"stack", "system"}});
        // Every query that reaches the adapter is answered by the core's DNS.
        auto& rules = route["rules"];
        // Inserted at index 1, right after sniff, so port-53 traffic from the tun inbound is
        // hijacked before the later rules can route it.
        rules.insert(rules.begin() + 1,
                     Json{{"inbound", kTunTag}, {"port", 53}, {"action", "hijack-dns"}});
        route["auto_detect_interface"] = true;
    }

    // A new clash_api secret is drawn on every call, so two documents built for the same nodes
    // still differ.
    return Json{{"log", {{"level", "info"}, {"timestamp", true}}},
                {"dns", dns},
                {"inbounds", inbounds},
                {"outbounds", outbounds},
                {"route", route},
                {"experimental",
                 {{"cache_file", {{"enabled", true}, {"path", "cache.db"}}},
                  {"clash_api",
                   {{"external_controller", std::string(kLoopback) + ":9090"},
                    {"secret", randomHex(16)}}}}}};
}

int freePort(const std::string& host) {
    // Binding the zero-initialised port 0 lets the kernel pick a free port, read back with
    // getsockname. The socket is closed before returning, so the port may be taken again before
    // the caller uses it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("cannot open a socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port on " + host);
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace kenvor::devservice
