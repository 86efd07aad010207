/*
 * Decodes a configuration document, with its comments already removed, into an Options record and
 * its per-section option structs. decodeOptionsJson walks the root's log, inbounds, outbounds,
 * route, dns and experimental sections in that order. It hands each list entry to a reader
 * (readInbound, readOutbound, decodeRule, readRuleSet or readDnsServer), together with the entry's
 * path and the one warnings vector that every JsonObject shares. The readers check a type or
 * action name against fixed tables and read only the keys that type uses. Bad values are reported
 * through fail on the offending key, and most readers end with finish. Inbounds must be decoded
 * before route, because the default mark depends on them.
 */
#include "proxy/config/options.h"

#include <algorithm>
#include <array>
#include <optional>

#include "proxy/common/address.h"
#include "proxy/common/log.h"
#include "proxy/tun/prefix.h"

namespace kenvor::proxy {

namespace {

// The accepted "type" names for inbounds; the next two tables do the same for outbounds and DNS
// servers. readType checks membership by comparing whole strings.
constexpr std::array kInboundTypes = {"mixed", "socks", "http", "shadowsocks", "tun"};
constexpr std::array kOutboundTypes = {"direct",      "block",    "socks",   "http",
                                       "shadowsocks", "selector", "urltest", "dns"};
constexpr std::array kDnsServerTypes = {"local", "udp", "tcp"};

// A linear search. std::find compares each const char* with the std::string through operator==, so
// the match is by content, not by pointer.
template <std::size_t N>
bool oneOf(const std::array<const char*, N>& names, const std::string& value) {
    return std::find(names.begin(), names.end(), value) != names.end();
}

// A value of the configuration that is read once into an enum.
template <typename Enum>
struct Named {
    // The spelling used in the configuration, e.g. "route-options".
    std::string_view name;
    Enum value;
};

constexpr std::array<Named<RuleAction>, 6> kRuleActions = {{
    {"route", RuleAction::route},
    {"route-options", RuleAction::routeOptions},
    {"sniff", RuleAction::sniff},
    {"reject", RuleAction::reject},
    {"hijack-dns", RuleAction::hijackDns},
    {"predefined", RuleAction::predefined},
}};
// The configuration's "default" maps to the enum's reset.
constexpr std::array<Named<RejectMethod>, 2> kRejectMethods = {{
    {"default", RejectMethod::reset},
    {"drop", RejectMethod::drop},
}};
// "inline" maps to inlined.
constexpr std::array<Named<RuleSetType>, 3> kRuleSetTypes = {{
    {"inline", RuleSetType::inlined},
    {"local", RuleSetType::local},
    {"remote", RuleSetType::remote},
}};
constexpr std::array<Named<RuleSetFormat>, 2> kRuleSetFormats = {{
    {"source", RuleSetFormat::source},
    {"binary", RuleSetFormat::binary},
}};

// Returns the value of the first entry whose name is equal to `name`, or nullopt. For example,
// "hijack_dns" finds nothing, because the table spells it "hijack-dns".
template <typename Enum, std::size_t N>
std::optional<Enum> valueNamed(const std::array<Named<Enum>, N>& table, std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name == name) {
            return entry.value;
        }
    }
    return std::nullopt;
}

// Whether a route rule (or, with `forDns`, a DNS rule) takes `action`.
bool takesAction(RuleAction action, bool forDns) {
    // Route rules may not take predefined, and DNS rules may not take sniff or hijack-dns. For
    // example, predefined with forDns false returns false, which decodeRule reports as an unknown
    // action.
    switch (action) {
        case RuleAction::route:
        case RuleAction::routeOptions:
        case RuleAction::reject:
            return true;
        case RuleAction::sniff:
        case RuleAction::hijackDns:
            return !forDns;
        case RuleAction::predefined:
            return forDns;
    }
    // Reached only for a value that is not one of the enum's named members.
    return false;
}

// Reads "type" and checks it against the known names.
template <std::size_t N>
std::string readType(JsonObject& object, const std::array<const char*, N>& known,
                     const std::string& kind) {
    // An empty "type" is reported as missing before the table check, so it never reads as an
    // unknown type.
    std::string type = object.text("type");
    if (type.empty()) {
        object.fail("type", "missing " + kind + " type");
    }
    if (!oneOf(known, type)) {
        object.fail("type", "unknown " + kind + " type: " + type);
    }
    return type;
}

// Each element of "users" is read as an object. Its path goes to child, so a failure names the
// element.
std::vector<UserOptions> readUsers(JsonObject& object) {
    std::vector<UserOptions> users;
    for (const auto& [value, path] : object.list("users")) {
        JsonObject user = object.child(*value, path);
        users.push_back({user.text("username"), user.text("password")});
    }
    return users;
}

// Each read passes the field already in `out` as its default, so absent keys keep InboundOptions'
// 5 minutes, 4096 and 1024. The timeout must be above zero, and both counts must lie in
// 1..1,000,000.
void readConnectionLimits(JsonObject& in, InboundOptions& out) {
    out.tcpIdleTimeout = in.duration("tcp_idle_timeout", out.tcpIdleTimeout);
    if (out.tcpIdleTimeout <= milliseconds(0)) {
        in.fail("tcp_idle_timeout", "idle timeout must be longer than zero");
    }
    out.maxConnections =
        static_cast<std::uint32_t>(in.integer("max_connections", out.maxConnections, 1, 1'000'000));
    out.maxConnectionsPerSource = static_cast<std::uint32_t>(
        in.integer("max_connections_per_source", out.maxConnectionsPerSource, 1, 1'000'000));
}

// Used for every non-tun inbound. "listen" is required, while "listen_port" goes through port.
void readListen(JsonObject& in, InboundOptions& out) {
    out.listen = in.text("listen");
    if (out.listen.empty()) {
        in.fail("listen", "missing listen address");
    }
    out.listenPort = in.port("listen_port");
    out.tcpFastOpen = in.flag("tcp_fast_open");
    out.udpTimeout = in.duration("udp_timeout", out.udpTimeout);
    readConnectionLimits(in, out);
}

// A list of CIDR texts; each must parse.
std::vector<std::string> readPrefixes(JsonObject& in, const std::string& key) {
    std::vector<std::string> prefixes = in.textList(key);
    for (const auto& text : prefixes) {
        if (!parseIpPrefix(text)) {
            in.fail(key, "invalid prefix: " + text);
        }
    }
    return prefixes;
}

void readTun(JsonObject& in, InboundOptions& out) {
    out.interfaceName = in.text("interface_name");
    // Linux interface names hold at most 15 bytes before the terminating zero.
    if (out.interfaceName.size() > 15) {
        in.fail("interface_name", "interface name longer than 15 bytes: " + out.interfaceName);
    }
    out.address = readPrefixes(in, "address");
    // Must lie in 576..65535; the default stays 9000.
    out.mtu = static_cast<std::uint32_t>(in.integer("mtu", out.mtu, 576, 65535));
    out.autoRoute = in.flag("auto_route");
    out.strictRoute = in.flag("strict_route");
    out.routeAddress = readPrefixes(in, "route_address");
    out.routeExcludeAddress = readPrefixes(in, "route_exclude_address");
    // Both indexes are range-checked here, and their defaults are 2022 and 9000.
    out.iproute2TableIndex = static_cast<std::uint32_t>(
        in.integer("iproute2_table_index", out.iproute2TableIndex, 1, 0xfffffeff));
    out.iproute2RuleIndex = static_cast<std::uint32_t>(
        in.integer("iproute2_rule_index", out.iproute2RuleIndex, 1, 32000));
    out.endpointIndependentNat = in.flag("endpoint_independent_nat");
    out.udpTimeout = in.duration("udp_timeout", out.udpTimeout);
    readConnectionLimits(in, out);
    // Defaults to "system"; any text is accepted here.
    out.stack = in.text("stack", out.stack);
}

// A tun inbound returns right after finish, so its listen, users, method and set_system_proxy keys
// are never read.
InboundOptions readInbound(JsonObject in) {
    InboundOptions out;
    out.type = readType(in, kInboundTypes, "inbound");
    out.tag = in.text("tag");
    if (out.type == "tun") {
        readTun(in, out);
        in.finish();
        return out;
    }
    readListen(in, out);
    // Users are read only for mixed, socks and http. A shadowsocks inbound does not read a "users"
    // key.
    if (out.type == "mixed" || out.type == "socks" || out.type == "http") {
        out.users = readUsers(in);
    }
    if (out.type == "mixed" || out.type == "http") {
        out.setSystemProxy = in.flag("set_system_proxy");
    }
    if (out.type == "shadowsocks") {
        out.method = in.text("method");
        out.password = in.text("password");
        if (out.method.empty()) {
            in.fail("method", "missing method");
        }
    }
    in.finish();
    return out;
}

// "server" is required, while the port is read through port and not checked here for presence.
void readServer(JsonObject& in, OutboundOptions& out) {
    out.server = in.text("server");
    out.serverPort = in.port("server_port");
    if (out.server.empty()) {
        in.fail("server", "missing server address");
    }
}

// dials covers the types that open connections themselves. block, selector, urltest and dns read
// none of the dial fields.
OutboundOptions readOutbound(JsonObject in) {
    OutboundOptions out;
    out.type = readType(in, kOutboundTypes, "outbound");
    out.tag = in.text("tag");
    const std::string& type = out.type;
    bool dials = type == "direct" || type == "socks" || type == "http" || type == "shadowsocks";
    if (dials) {
        out.detour = in.text("detour");
        out.bindInterface = in.text("bind_interface");
        // 0, the default, means route.default_mark applies instead.
        out.routingMark = static_cast<std::uint32_t>(in.integer("routing_mark", 0, 0, 0xffffffff));
        out.connectTimeout = in.duration("connect_timeout", out.connectTimeout);
        // Either a tag string or an object whose "server" is taken as the tag.
        if (const Json* resolver = in.raw("domain_resolver")) {
            // Either a server tag or {"server": tag, ...}.
            if (resolver->is_string()) {
                out.domainResolver = resolver->get<std::string>();
            } else {
                out.domainResolver = in.object("domain_resolver").text("server");
            }
        }
    }
    if (type == "socks") {
        readServer(in, out);
        // Defaults to "5"; only "4", "4a" and "5" pass.
        out.version = in.text("version", "5");
        if (out.version != "4" && out.version != "4a" && out.version != "5") {
            in.fail("version", "unknown socks version: " + out.version);
        }
        out.username = in.text("username");
        out.password = in.text("password");
        out.network = in.text("network");
    } else if (type == "http") {
        readServer(in, out);
        out.username = in.text("username");
        out.password = in.text("password");
        out.path = in.text("path");
        // The headers object is fetched first so that a bad value is reported under its own path.
        // A string value is kept as is. For an array whose first element is a string, only that
        // element is kept: {"Host": ["a", "b"]} gives Host: a.
        JsonObject headers = in.object("headers");
        if (const Json* raw = in.raw("headers")) {
            for (const auto& [name, value] : raw->items()) {
                if (value.is_string()) {
                    out.headers.emplace_back(name, value.get<std::string>());
                } else if (value.is_array() && !value.empty() && value[0].is_string()) {
                    out.headers.emplace_back(name, value[0].get<std::string>());
                } else {
                    headers.fail(name,
                                 "json: cannot unmarshal " + jsonKind(value) + " into string");
                }
            }
        }
    } else if (type == "shadowsocks") {
        readServer(in, out);
        out.method = in.text("method");
        out.password = in.text("password");
        out.network = in.text("network");
        if (out.method.empty()) {
            in.fail("method", "missing method");
        }
    } else if (type == "selector" || type == "urltest") {
        // At least one tag is required; selector and urltest share these keys.
        out.outbounds = in.textList("outbounds");
        if (out.outbounds.empty()) {
            in.fail("outbounds", "missing tags");
        }
        out.interruptExistConnections = in.flag("interrupt_exist_connections");
        if (type == "selector") {
            out.defaultTag = in.text("default");
        } else {
            out.url = in.text("url");
            out.interval = in.duration("interval", out.interval);
            // Ranges over 0..1,000,000 and defaults to 50.
            out.tolerance = in.integer("tolerance", out.tolerance, 0, 1'000'000);
            out.idleTimeout = in.duration("idle_timeout", out.idleTimeout);
        }
    }
    in.finish();
    return out;
}

// When "type" is empty it is inferred: "inline" if a "rules" key is present, otherwise "local".
// path is kept in jsonPath for later messages.
RuleSetOptions readRuleSet(const Json& value, const std::string& path,
                           std::vector<std::string>& warnings) {
    JsonObject in(value, path, warnings);
    RuleSetOptions out;
    out.jsonPath = path;
    std::string type = in.text("type");
    if (type.empty()) {
        type = in.has("rules") ? "inline" : "local";
    }
    std::optional<RuleSetType> knownType = valueNamed(kRuleSetTypes, type);
    if (!knownType) {
        in.fail("type", "unknown rule-set type: " + type);
    }
    out.type = *knownType;
    out.tag = in.text("tag");
    if (out.tag.empty()) {
        in.fail("tag", "missing tag");
    }
    if (out.type == RuleSetType::inlined) {
        const Json* rules = in.raw("rules");
        // An absent "rules" becomes an empty array. Any other non-array value fails.
        out.rules = rules != nullptr ? *rules : Json::array();
        if (!out.rules.is_array()) {
            in.fail("rules", "json: cannot unmarshal " + jsonKind(out.rules) + " into list");
        }
        in.finish();
        return out;
    }
    std::string format = in.text("format");
    if (out.type == RuleSetType::local) {
        out.path = in.text("path");
        if (out.path.empty()) {
            in.fail("path", "missing path");
        }
    } else {
        out.url = in.text("url");
        if (out.url.empty()) {
            in.fail("url", "missing url");
        }
        out.downloadDetour = in.text("download_detour");
        out.updateInterval = in.duration("update_interval", out.updateInterval);
    }
    const std::string& name = out.type == RuleSetType::local ? out.path : out.url;
    std::string plain = name.substr(0, name.find_first_of("?#"));
    if (format.empty()) {
        if (plain.ends_with(".json")) {
            format = "source";
        } else if (plain.ends_with(".srs")) {
            format = "binary";
        } else {
            in.fail("format", "missing format");
        }
    }
    std::optional<RuleSetFormat> knownFormat = valueNamed(kRuleSetFormats, format);
    if (!knownFormat) {
        in.fail("format", "unknown rule-set format: " + format);
    }
    out.format = *knownFormat;
    in.finish();
    return out;
}

// There are two forms. The newer one is used when "type" is present or "address" is absent, so an
// entry with neither fails in readType as a missing type.
DnsServerOptions readDnsServer(const Json& value, const std::string& path,
                               std::vector<std::string>& warnings) {
    JsonObject in(value, path, warnings);
    DnsServerOptions out;
    out.tag = in.text("tag");
    out.detour = in.text("detour");
    if (in.has("type") || !in.has("address")) {
        out.type = readType(in, kDnsServerTypes, "DNS server");
        if (out.type != "local") {
            out.server = in.text("server");
            if (out.server.empty()) {
                in.fail("server", "missing server address");
            }
            // Defaults to 53 and must lie in 1..65535.
            out.serverPort = static_cast<std::uint16_t>(in.integer("server_port", 53, 1, 65535));
        }
    } else {
        // The older form: "local", "1.2.3.4", "udp://1.2.3.4:53", "tcp://1.2.3.4".
        std::string address = in.text("address");
        // These values are looked up but not kept.
        in.raw("address_resolver");
        in.raw("strategy");
        std::string scheme = "udp";
        if (auto pos = address.find("://"); pos != std::string::npos) {
            scheme = address.substr(0, pos);
            address = address.substr(pos + 3);
        }
        if (address == "local") {
            out.type = "local";
        } else {
            if (scheme != "udp" && scheme != "tcp") {
                in.fail("address", "unknown DNS server type: " + scheme);
            }
            out.type = scheme;
            // host, host:port or [v6]:port.
            auto server = parseHostPort(address, out.serverPort);
            if (!server) {
                in.fail("address", "invalid address");
            }
            out.server = server->host();
            out.serverPort = server->port;
        }
    }
    in.finish();
    return out;
}

// Keys of a rule that belong to its action rather than to its match.
constexpr std::array kActionKeys = {
    "action",  "outbound",      "method",      "no_drop",       "sniffer",
    "timeout", "server",        "rcode",       "answer",        "ns",
    "extra",   "disable_cache", "rewrite_ttl", "client_subnet", "strategy"};

}  // namespace

// The reverse of valueNamed over kRuleActions. It returns "" for a value outside the table.
std::string_view ruleActionName(RuleAction action) {
    for (const auto& entry : kRuleActions) {
        if (entry.value == action) {
            return entry.name;
        }
    }
    return "";
}

// The action defaults to "route" and must both be known and fit the rule kind. This function does
// not call finish: the unread keys stay in match for the matcher to decode.
RuleOptions decodeRule(const Json& rule, const std::string& path, bool forDns,
                       std::vector<std::string>& warnings) {
    JsonObject in(rule, path, warnings);
    RuleOptions out;
    out.path = path;
    std::string action = in.text("action", "route");
    std::optional<RuleAction> knownAction = valueNamed(kRuleActions, action);
    if (!knownAction || !takesAction(*knownAction, forDns)) {
        in.fail("action",
                (forDns ? "unknown DNS rule action: " : "unknown rule action: ") + action);
    }
    out.action = *knownAction;
    if (forDns) {
        out.server = in.text("server");
        // A DNS route needs a server, and a route rule needs an outbound. Other actions may leave
        // these empty.
        if (out.action == RuleAction::route && out.server.empty()) {
            in.fail("server", "missing server");
        }
    } else {
        out.outbound = in.text("outbound");
        if (out.action == RuleAction::route && out.outbound.empty()) {
            in.fail("outbound", "missing outbound");
        }
        if (out.action == RuleAction::sniff) {
            out.sniffers = in.textList("sniffer");
            out.sniffTimeout = in.duration("timeout", out.sniffTimeout);
        }
    }
    // The method defaults to "default", which is reset; only "drop" is the other choice.
    if (out.action == RuleAction::reject) {
        std::string method = in.text("method", "default");
        std::optional<RejectMethod> knownMethod = valueNamed(kRejectMethods, method);
        if (!knownMethod) {
            in.fail("method", "unknown reject method: " + method);
        }
        out.rejectMethod = *knownMethod;
    }
    // match is the whole rule minus the action keys. Erasing a key the rule lacks does nothing.
    out.match = rule;
    for (const char* key : kActionKeys) {
        out.match.erase(key);
    }
    return out;
}

// The sections are read in a fixed order. The auto_route mark below looks at inbounds, so the
// inbounds loop must run before the route section is finished.
Options decodeOptionsJson(const Json& document) {
    Options options;
    std::vector<std::string>& warnings = options.warnings;
    JsonObject root(document, "", warnings);

    JsonObject log = root.object("log");
    options.log.disabled = log.flag("disabled");
    options.log.level = log.text("level", "info");
    LogLevel level;
    // Used only to check the name; the level is kept as text.
    if (!parseLogLevel(options.log.level, level)) {
        log.fail("level", "unknown log level: " + options.log.level);
    }
    options.log.output = log.text("output");
    options.log.timestamp = log.flag("timestamp");
    log.finish();

    for (const auto& [value, path] : root.list("inbounds")) {
        options.inbounds.push_back(readInbound(JsonObject(*value, path, warnings)));
    }
    for (const auto& [value, path] : root.list("outbounds")) {
        options.outbounds.push_back(readOutbound(JsonObject(*value, path, warnings)));
    }

    JsonObject route = root.object("route");
    for (const auto& [value, path] : route.list("rules")) {
        options.route.rules.push_back(decodeRule(*value, path, false, warnings));
    }
    for (const auto& [value, path] : route.list("rule_set")) {
        options.route.ruleSets.push_back(readRuleSet(*value, path, warnings));
    }
    options.route.finalTag = route.text("final");
    options.route.autoDetectInterface = route.flag("auto_detect_interface");
    if (const Json* resolver = route.raw("default_domain_resolver")) {
        if (resolver->is_string()) {
            options.route.defaultDomainResolver = resolver->get<std::string>();
        } else {
            options.route.defaultDomainResolver =
                route.object("default_domain_resolver").text("server");
        }
    }
    options.route.defaultMark =
        static_cast<std::uint32_t>(route.integer("default_mark", 0, 0, 0xffffffff));
    // If any inbound has auto_route and default_mark is absent or 0, the mark becomes
    // kAutoRouteMark (0x2023). An explicit nonzero mark is kept.
    bool autoRoute = std::any_of(options.inbounds.begin(), options.inbounds.end(),
                                 [](const InboundOptions& in) { return in.autoRoute; });
    if (autoRoute && options.route.defaultMark == 0) {
        options.route.defaultMark = kAutoRouteMark;
    }
    // These values are looked up but not kept.
    route.raw("geoip");
    route.raw("geosite");
    route.finish();

    JsonObject dns = root.object("dns");
    for (const auto& [value, path] : dns.list("servers")) {
        options.dns.servers.push_back(readDnsServer(*value, path, warnings));
    }
    for (const auto& [value, path] : dns.list("rules")) {
        options.dns.rules.push_back(decodeRule(*value, path, true, warnings));
    }
    options.dns.finalTag = dns.text("final");
    options.dns.strategy = dns.text("strategy");
    // An empty strategy is allowed; otherwise it must be one of the four names.
    if (!options.dns.strategy.empty() && options.dns.strategy != "prefer_ipv4" &&
        options.dns.strategy != "prefer_ipv6" && options.dns.strategy != "ipv4_only" &&
        options.dns.strategy != "ipv6_only") {
        dns.fail("strategy", "unknown domain strategy: " + options.dns.strategy);
    }
    options.dns.disableCache = dns.flag("disable_cache");
    dns.finish();

    JsonObject experimental = root.object("experimental");
    JsonObject cacheFile = experimental.object("cache_file");
    options.cacheFile.enabled = cacheFile.flag("enabled");
    // Defaults to "cache.db", and "store_fakeip" and "store_rdrc" are looked up without being
    // kept.
    options.cacheFile.path = cacheFile.text("path", "cache.db");
    cacheFile.raw("store_fakeip");
    cacheFile.raw("store_rdrc");
    cacheFile.finish();
    JsonObject clash = experimental.object("clash_api");
    options.clashApi.externalController = clash.text("external_controller");
    options.clashApi.secret = clash.text("secret");
    // Defaults to "rule"; no check of the mode is made here.
    options.clashApi.defaultMode = clash.text("default_mode", "rule");
    options.clashApi.allowOrigin = clash.textList("access_control_allow_origin");
    clash.raw("access_control_allow_private_network");
    clash.raw("external_ui");
    clash.raw("external_ui_download_url");
    clash.raw("external_ui_download_detour");
    clash.finish();
    // Each child object is finished before its parent, and the root is finished last.
    experimental.finish();

    root.finish();
    return options;
}

}  // namespace kenvor::proxy
