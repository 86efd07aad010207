#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/box.h"
#include "proxy/config/json_object.h"
#include "proxy/ruleset/format.h"

namespace kenvor::proxy {

using std::chrono::milliseconds;

struct LogOptions {
    bool disabled = false;
    std::string level = "info";
    std::string output;
    bool timestamp = false;
};

struct UserOptions {
    std::string username;
    std::string password;
};

// One inbound; the fields of every type in one record, each type reading its own.
struct InboundOptions {
    std::string type;
    std::string tag;
    std::string listen;
    std::uint16_t listenPort = 0;
    bool tcpFastOpen = false;
    milliseconds udpTimeout{5 * 60 * 1000};
    // Limits of this core on every inbound, beyond the listen fields:
    // `tcp_idle_timeout` (default "5m"): a relayed TCP connection through
    // which nothing passed either way for this long is closed (a half-closed
    // one too); `max_connections` (default 4096) and
    // `max_connections_per_source` (default 1024, per client address):
    // connections past these are closed at once, with a log line.
    milliseconds tcpIdleTimeout{5 * 60 * 1000};
    std::uint32_t maxConnections = 4096;
    std::uint32_t maxConnectionsPerSource = 1024;
    std::vector<UserOptions> users;  // mixed, socks, http
    bool setSystemProxy = false;     // mixed, http
    std::string method;              // shadowsocks
    std::string password;            // shadowsocks
    // tun: the virtual network adapter. CIDR texts such as "172.19.0.1/30".
    std::string interfaceName;  // "": the system picks, such as "tun0"
    std::vector<std::string> address;
    std::uint32_t mtu = 9000;
    bool autoRoute = false;
    bool strictRoute = false;
    std::vector<std::string> routeAddress;
    std::vector<std::string> routeExcludeAddress;
    std::uint32_t iproute2TableIndex = 2022;
    std::uint32_t iproute2RuleIndex = 9000;
    // Read for the format's sake only: the adapter's UDP flows are
    // endpoint-independent in mapping and filtering either way (RFC 4787
    // REQ-1 and REQ-8), which is what the field asks for when true.
    bool endpointIndependentNat = false;
    std::string stack = "system";
};

// One outbound; like InboundOptions, one record for every type.
struct OutboundOptions {
    std::string type;
    std::string tag;
    // Dial fields.
    std::string detour;
    std::string bindInterface;
    std::uint32_t routingMark = 0;   // 0: route.default_mark
    milliseconds connectTimeout{0};  // 0: the default
    std::string domainResolver;
    // socks, http, shadowsocks.
    std::string server;
    std::uint16_t serverPort = 0;
    std::string version = "5";
    std::string username;
    std::string password;
    std::string network;  // "" = tcp and udp
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    // selector, urltest.
    std::vector<std::string> outbounds;
    std::string defaultTag;
    bool interruptExistConnections = false;
    std::string url;
    milliseconds interval{3 * 60 * 1000};
    std::int64_t tolerance = 50;
    milliseconds idleTimeout{30 * 60 * 1000};
};

// What a rule does when it matches. Route rules take route, route-options,
// sniff, reject and hijack-dns; DNS rules route, route-options, reject and
// predefined.
enum class RuleAction { route, routeOptions, sniff, reject, hijackDns, predefined };

// The action's name in the configuration, e.g. "hijack-dns".
std::string_view ruleActionName(RuleAction action);

// How a reject action ends a connection: "default" resets it (after a refusal
// where the inbound protocol answers), "drop" closes it without an answer.
enum class RejectMethod { reset, drop };

// A route or DNS rule: the match part stays JSON (the matcher decodes it),
// the action is read here.
struct RuleOptions {
    Json match;        // the rule object without its action fields
    std::string path;  // e.g. "route.rules[2]"
    RuleAction action = RuleAction::route;
    std::string outbound;                             // route
    std::string server;                               // DNS route
    RejectMethod rejectMethod = RejectMethod::reset;  // reject
    std::vector<std::string> sniffers;                // sniff
    milliseconds sniffTimeout{300};
};

// Where a rule set's rules come from: "inline" in the entry itself, a
// "local" file or a "remote" URL.
enum class RuleSetType { inlined, local, remote };

struct RuleSetOptions {
    RuleSetType type = RuleSetType::local;
    std::string tag;
    RuleSetFormat format = RuleSetFormat::source;  // local, remote
    std::string path;
    std::string url;
    std::string downloadDetour;
    milliseconds updateInterval{24 * 3600 * 1000};
    Json rules;  // inline: the headless rules
    std::string jsonPath;
};

struct RouteOptions {
    std::vector<RuleOptions> rules;
    std::vector<RuleSetOptions> ruleSets;
    std::string finalTag;
    bool autoDetectInterface = false;
    std::string defaultDomainResolver;
    // The mark of every outbound socket without a routing_mark of its own. A
    // tun inbound with auto_route needs one (its rules let marked packets
    // past the adapter), so decoding gives it kAutoRouteMark when unset.
    std::uint32_t defaultMark = 0;
};

inline constexpr std::uint32_t kAutoRouteMark = 0x2023;

struct DnsServerOptions {
    std::string type;  // local, udp, tcp
    std::string tag;
    std::string server;
    std::uint16_t serverPort = 53;
    std::string detour;
};

struct DnsOptions {
    std::vector<DnsServerOptions> servers;
    std::vector<RuleOptions> rules;
    std::string finalTag;
    std::string strategy;  // "", prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only
    bool disableCache = false;
};

struct CacheFileOptions {
    bool enabled = false;
    std::string path = "cache.db";
};

struct ClashApiOptions {
    std::string externalController;
    std::string secret;
    std::string defaultMode = "rule";
    std::vector<std::string> allowOrigin;
};

struct Options {
    LogOptions log;
    DnsOptions dns;
    std::vector<InboundOptions> inbounds;
    std::vector<OutboundOptions> outbounds;
    RouteOptions route;
    CacheFileOptions cacheFile;
    ClashApiOptions clashApi;
    // Unknown keys that decoding skipped, to be logged when the instance is made.
    std::vector<std::string> warnings;
};

// Decodes a JSON document (comments already removed) into Options.
Options decodeOptionsJson(const Json& document);

// Splits a rule object into its match part and its action; `forDns` selects
// the DNS rule actions.
RuleOptions decodeRule(const Json& rule, const std::string& path, bool forDns,
                       std::vector<std::string>& warnings);

}  // namespace kenvor::proxy
