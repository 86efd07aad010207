/*
 * Decodes match rules from JSON into DefaultRule and LogicalRule trees, tests them against a
 * connection's Metadata, binds their rule_set references, and turns them back into JSON or short
 * text. decodeRule picks a decoder from "type": decodeDefaultRule fills one RuleItems through the
 * small field parsers, and decodeLogicalRule recurses with a depth count. DefaultRule::evaluate
 * reduces a rule to an AND of its ungrouped fields plus one present/matched bit per group
 * (destination address, destination port, source address, source port). _matchRuleSets can then
 * merge those groups with the groups of rule-set rules. resolveRuleSets must run before matching;
 * references it has not bound are skipped during matching.
 */
#include "proxy/rules/rule.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "proxy/box.h"
#include "proxy/config/json_object.h"
#include "proxy/rules/default_rule.h"
#include "proxy/ruleset/rule_set.h"

namespace kenvor::proxy {

namespace {

using Json = nlohmann::ordered_json;

// The groups whose fields are OR-ed with the same kinds of fields of the rule
// sets a rule names.
constexpr unsigned kDestinationAddress = 1;
// Each group is one bit, so Groups::present and Groups::matched combine with | and "present &
// ~matched" lists the groups that failed.
constexpr unsigned kDestinationPort = 2;
constexpr unsigned kSourceAddress = 4;
constexpr unsigned kSourcePort = 8;

// Every decoding error goes through here, so messages read as the JSON path, a colon, then the
// reason, e.g. "route.rules[3].port: invalid port -1"; being [[noreturn]], callers need no return
// after it.
[[noreturn]] void fail(const std::string& path, const std::string& message) {
    throw DecodeError(path + ": " + message);
}

// No escaping is done, so a quote inside the text appears as it is in the message.
std::string inQuotes(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// `name` in lower case without one trailing dot; `storage` keeps a copy only
// when one is needed.
std::string_view normalizeName(std::string_view name, std::string& storage) {
    // Only one trailing dot is removed: "example.com.." becomes "example.com.".
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    // A name with no upper-case ASCII letter is returned as a view of the input, so the common
    // case makes no copy; the view then lives as long as metadata.domain.
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return name;
    }
    // The returned view points into storage, so the caller's storage must outlive every use of the
    // result.
    storage = lowerAscii(name);
    return storage;
}

template <class List, class Value>
bool listHas(const List& list, const Value& value) {
    // Linear search over the whole list; works for any container with begin/end and an ==
    // comparable element.
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool portMatches(const std::vector<std::uint16_t>& ports, const std::vector<PortRange>& ranges,
                 std::uint16_t port) {
    // A port matches when it is in the exact list or inside any inclusive range; with both lists
    // empty the result is false, so callers only call this for groups they have found present.
    return listHas(ports, port) ||
           std::any_of(ranges.begin(), ranges.end(),
                       [&](const PortRange& r) { return r.contains(port); });
}

// `name`: lower case, without a trailing dot. The trie first: it is the cheapest.
bool nameMatches(const RuleItems& items, std::string_view name) {
    // domains holds exact names and suffixes together (built by DomainSet::fromNames), so one
    // lookup covers both the domain and domain_suffix fields.
    if (items.domains.match(name)) {
        return true;
    }
    for (const std::string& keyword : items.domainKeywords) {
        if (name.find(keyword) != name.npos) {
            return true;
        }
    }
    // Regexes run last, against the lower-cased name without its trailing dot.
    return items.domainRegexes.search(name);
}

bool isV4(const boost::asio::ip::address& address) {
    return address.is_v4() || address.to_v6().is_v4_mapped();
}

// DNS query types by name; other types are given as numbers.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 18> kQueryTypes{{
    {"a", 1},
    {"ns", 2},
    {"cname", 5},
    {"soa", 6},
    {"ptr", 12},
    {"mx", 15},
    {"txt", 16},
    {"aaaa", 28},
    {"srv", 33},
    {"naptr", 35},
    {"ds", 43},
    {"rrsig", 46},
    {"nsec", 47},
    {"dnskey", 48},
    {"svcb", 64},
    {"https", 65},
    {"any", 255},
    {"caa", 257},
}};

// ---- JSON decoding ----

// Calls `visit(item, itemPath)` for every item of a list, or once for a single value.
template <class Visit>
void forEachValue(const Json& value, const std::string& path, Visit&& visit) {
    // A non-array value is treated as a one-item list and keeps the field's own path, so "port":
    // 443 and "port": [443] decode alike.
    if (!value.is_array()) {
        visit(value, path);
        return;
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Each item's path gets its index, e.g. "route.rules[0].port[2]", so an error names the
        // exact element.
        visit(value[i], path + "[" + std::to_string(i) + "]");
    }
}

const std::string& stringAt(const Json& value, const std::string& path) {
    if (!value.is_string()) {
        fail(path, "expected a string");
    }
    // Returns a reference into `value`; it stays valid only as long as that JSON value does.
    return value.get_ref<const std::string&>();
}

bool boolAt(const Json& value, const std::string& path) {
    if (!value.is_boolean()) {
        fail(path, "expected true or false");
    }
    return value.get<bool>();
}

std::uint16_t portAt(const Json& value, const std::string& path) {
    // Only JSON integers in 0..65535 are ports: "443" and 443.5 are refused, and a negative or too
    // large integer is caught before the narrowing cast.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        value.get<std::int64_t>() > 65535) {
        fail(path, "invalid port " + describeJsonValue(value));
    }
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

std::uint16_t queryTypeAt(const Json& value, const std::string& path) {
    // Numbers pass through for any type code in 0..65535; names are compared after lower-casing,
    // so "AAAA" and "aaaa" both give 28.
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535) {
            return static_cast<std::uint16_t>(value.get<std::int64_t>());
        }
    } else if (value.is_string()) {
        const std::string name = lowerAscii(value.get_ref<const std::string&>());
        for (const auto& [known, type] : kQueryTypes) {
            if (name == known) {
                return type;
            }
        }
    }
    // Reached for out-of-range numbers, unknown names and any other JSON type such as true or 1.5.
    fail(path, "invalid DNS query type " + describeJsonValue(value));
}

void appendStrings(std::vector<std::string>& out, const Json& value, const std::string& path,
                   bool lowerCase) {
    forEachValue(value, path, [&](const Json& item, const std::string& itemPath) {
        const std::string& text = stringAt(item, itemPath);
        // lowerCase is set for name fields matched without regard to case and off for inbound tags
        // and protocols, which are compared exactly as given.
        out.push_back(lowerCase ? lowerAscii(text) : text);
    });
}

void appendCidrs(IpSet& set, const Json& value, const std::string& path) {
    forEachValue(value, path, [&](const Json& item, const std::string& itemPath) {
        const std::string& text = stringAt(item, itemPath);
        // addCidr reports bad text by returning false, so the message can name the item's own
        // path.
        if (!set.addCidr(text)) {
            fail(itemPath, "invalid CIDR " + inQuotes(text));
        }
    });
    // Finishing after each field leaves the set sorted and merged, ready for contains(), once
    // decoding returns.
    set.finish();
}

void appendPorts(std::vector<std::uint16_t>& out, const Json& value, const std::string& path) {
    forEachValue(value, path, [&](const Json& item, const std::string& itemPath) {
        out.push_back(portAt(item, itemPath));
    });
}

void appendPortRanges(std::vector<PortRange>& out, const Json& value, const std::string& path) {
    forEachValue(value, path, [&](const Json& item, const std::string& itemPath) {
        out.push_back(parsePortRange(stringAt(item, itemPath), itemPath));
    });
}

// Declared ahead because logical rules decode their children through it.
std::unique_ptr<Rule> decodeRule(const Json& json, const std::string& path, RuleScope scope,
                                 const std::vector<std::string_view>& callerKeys, int depth);

std::unique_ptr<Rule> decodeLogicalRule(const Json& json, const std::string& path, RuleScope scope,
                                        const std::vector<std::string_view>& callerKeys,
                                        int depth) {
    // mode has no default: a logical rule without "mode" is an error, not an "and".
    std::optional<LogicalRule::Mode> mode;
    std::vector<std::unique_ptr<Rule>> rules;
    bool invert = false;
    bool hasRules = false;
    // Keys are visited in document order (ordered_json), so the first wrong key in the object is
    // the one reported.
    for (const auto& [key, value] : json.items()) {
        const std::string fieldPath = path + "." + key;
        if (key == "type") {
            // type was already read by decodeRule to choose this decoder.
            continue;
        } else if (key == "mode") {
            const std::string& text = stringAt(value, fieldPath);
            if (text != "and" && text != "or") {
                fail(fieldPath, "invalid mode " + inQuotes(text) + " (expected \"and\" or \"or\")");
            }
            mode = text == "and" ? LogicalRule::Mode::all : LogicalRule::Mode::any;
        } else if (key == "rules") {
            // all_of over no rules would be true and any_of false; an empty or non-array list is
            // refused here instead.
            if (!value.is_array() || value.empty()) {
                fail(fieldPath, "expected a non-empty list of rules");
            }
            hasRules = true;
            for (std::size_t i = 0; i < value.size(); ++i) {
                // Children get no callerKeys, so action fields are accepted only at the top level;
                // depth grows by one per nesting level for the kMaxRuleDepth check.
                rules.push_back(decodeRule(value[i], fieldPath + "[" + std::to_string(i) + "]",
                                           scope, {}, depth + 1));
            }
        } else if (key == "invert") {
            invert = boolAt(value, fieldPath);
        } else if (!listHas(callerKeys, key)) {
            fail(fieldPath, "unknown field");
        }
    }
    if (!mode) {
        fail(path + ".mode", "missing (expected \"and\" or \"or\")");
    }
    if (!hasRules) {
        fail(path + ".rules", "missing (a logical rule needs its rules)");
    }
    return std::make_unique<LogicalRule>(*mode, std::move(rules), invert);
}

std::unique_ptr<Rule> decodeDefaultRule(const Json& json, const std::string& path, RuleScope scope,
                                        const std::vector<std::string_view>& callerKeys) {
    RuleItems items;
    // Exact names and suffixes are collected apart and turned into one DomainSet only after the
    // loop, so these fields may appear anywhere in the object.
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    std::vector<DomainRegex> regexes;
    for (const auto& [key, value] : json.items()) {
        const std::string fieldPath = path + "." + key;
        if (key == "type") {
            continue;
        } else if (key == "query_type") {
            forEachValue(value, fieldPath, [&](const Json& item, const std::string& itemPath) {
                items.queryTypes.push_back(queryTypeAt(item, itemPath));
            });
        } else if (key == "network") {
            forEachValue(value, fieldPath, [&](const Json& item, const std::string& itemPath) {
                items.networks.push_back(parseNetwork(stringAt(item, itemPath), itemPath));
            });
        } else if (key == "domain") {
            // Names are lower-cased at decode time so matching only has to lower the connection's
            // name.
            appendStrings(domains, value, fieldPath, true);
        } else if (key == "domain_suffix") {
            appendStrings(suffixes, value, fieldPath, true);
        } else if (key == "domain_keyword") {
            appendStrings(items.domainKeywords, value, fieldPath, true);
        } else if (key == "domain_regex") {
            forEachValue(value, fieldPath, [&](const Json& item, const std::string& itemPath) {
                // Each pattern is compiled alone so a bad one fails with its own item path; they
                // are combined into one set only after the loop.
                regexes.push_back(DomainRegex::compile(stringAt(item, itemPath), itemPath));
            });
        } else if (key == "source_ip_cidr") {
            appendCidrs(items.sourceIps, value, fieldPath);
        } else if (key == "ip_cidr") {
            appendCidrs(items.destinationIps, value, fieldPath);
        } else if (key == "ip_is_private") {
            items.ipIsPrivate = boolAt(value, fieldPath);
        } else if (key == "source_port") {
            appendPorts(items.sourcePorts, value, fieldPath);
        } else if (key == "source_port_range") {
            appendPortRanges(items.sourcePortRanges, value, fieldPath);
        } else if (key == "port") {
            appendPorts(items.ports, value, fieldPath);
        } else if (key == "port_range") {
            appendPortRanges(items.portRanges, value, fieldPath);
        } else if (key == "ip_version") {
            // Only the integers 4 and 6 are accepted; ipVersion 0 means the field was absent.
            if (!value.is_number_integer() ||
                (value.get<std::int64_t>() != 4 && value.get<std::int64_t>() != 6)) {
                fail(fieldPath,
                     "invalid IP version " + describeJsonValue(value) + " (expected 4 or 6)");
            }
            items.ipVersion = value.get<int>();
        } else if (key == "invert") {
            items.invert = boolAt(value, fieldPath);
        } else if (key == "inbound" || key == "protocol" || key == "rule_set") {
            // These three fields depend on the connection's inbound, on sniffing or on other rule
            // sets, so a rule in headless scope refuses them.
            if (scope == RuleScope::headless) {
                fail(fieldPath, "not allowed in a rule-set rule");
            }
            if (key == "inbound") {
                appendStrings(items.inbounds, value, fieldPath, false);
            } else if (key == "protocol") {
                appendStrings(items.protocols, value, fieldPath, false);
            } else {
                forEachValue(value, fieldPath, [&](const Json& item, const std::string& itemPath) {
                    // References start unbound (null slot); resolveRuleSets fills them and uses
                    // the kept path in its error for an unknown tag.
                    items.ruleSets.push_back({stringAt(item, itemPath), itemPath, nullptr});
                });
            }
        } else if (!listHas(callerKeys, key)) {
            fail(fieldPath, "unknown field");
        }
    }
    // domain and domain_suffix become one set; when both are absent it is empty, which evaluate
    // reads as no name field.
    items.domains = DomainSet::fromNames(domains, suffixes);
    items.domainRegexes = DomainRegexes(std::move(regexes));
    return std::make_unique<DefaultRule>(std::move(items));
}

std::unique_ptr<Rule> decodeRule(const Json& json, const std::string& path, RuleScope scope,
                                 const std::vector<std::string_view>& callerKeys, int depth) {
    if (!json.is_object()) {
        fail(path, "expected a rule object");
    }
    // Depth starts at 0 in fromJson and grows per nested logical rule, bounding the recursion of
    // decodeRule and decodeLogicalRule.
    if (depth > kMaxRuleDepth) {
        fail(path, "rules nested too deeply");
    }
    const auto type = json.find("type");
    // A missing "type" means a default rule, as does "default"; a non-string type falls through to
    // the error below.
    if (type == json.end() ||
        (type->is_string() && type->get_ref<const std::string&>() == "default")) {
        return decodeDefaultRule(json, path, scope, callerKeys);
    }
    if (type->is_string() && type->get_ref<const std::string&>() == "logical") {
        return decodeLogicalRule(json, path, scope, callerKeys, depth);
    }
    // Covers every other string and non-string type, e.g. "type": 3.
    fail(path + ".type", "unknown rule type " + describeJsonValue(*type));
}

// ---- describing ----

std::string describeValue(const Json& value) {
    // Scalars print as themselves (strings without quotes); lists show at most three items and
    // then the total, so ["a","b","c","d"] becomes "[a b c ... (4)]".
    if (!value.is_array()) {
        return value.is_string() ? value.get<std::string>() : value.dump();
    }
    constexpr std::size_t kShown = 3;
    std::string text = "[";
    for (std::size_t i = 0; i < value.size() && i < kShown; ++i) {
        text += (i > 0 ? " " : "") + describeValue(value[i]);
    }
    if (value.size() > kShown) {
        text += " ... (" + std::to_string(value.size()) + ")";
    }
    return text + "]";
}

}  // namespace

// ---- shared field parsers ----

std::string lowerAscii(std::string_view text) {
    // Only ASCII A-Z change; every other byte, UTF-8 included, is kept, so the result has the
    // input's length.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::string PortRange::text() const {
    // Written in the "first:last" form parsePortRange reads, so toJson and the binary writer
    // round-trip ranges.
    return std::to_string(first) + ":" + std::to_string(last);
}

PortRange parsePortRange(std::string_view text, const std::string& path) {
    // Either side of the colon may be empty: ":80" is 0..80 and "1000:" is 1000..65535; a lone ":"
    // and text without a colon such as "443" are refused.
    const std::size_t colon = text.find(':');
    auto parsePart = [&](std::string_view part, std::uint16_t empty) {
        if (part.empty()) {
            return empty;
        }
        unsigned value = 0;
        // from_chars takes digits only, and the end check refuses trailing text, so "80x" and
        // "+80" both fail.
        const auto [end, status] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (status != std::errc() || end != part.data() + part.size() || value > 65535) {
            fail(path, "invalid range " + inQuotes(text));
        }
        return static_cast<std::uint16_t>(value);
    };
    if (colon == std::string_view::npos || text.size() == 1) {
        fail(path, "invalid range " + inQuotes(text));
    }
    PortRange range{parsePart(text.substr(0, colon), 0), parsePart(text.substr(colon + 1), 65535)};
    // Reversed bounds such as "90:80" are refused; "80:80" is a single port.
    if (range.first > range.last) {
        fail(path, "invalid range " + inQuotes(text));
    }
    return range;
}

std::string parseNetwork(std::string_view text, const std::string& path) {
    // The comparison is exact, so "TCP" is refused.
    if (text != "tcp" && text != "udp") {
        fail(path, "invalid network " + inQuotes(text) + " (expected \"tcp\" or \"udp\")");
    }
    return std::string(text);
}

namespace {

// Maps RE2's error codes to short messages; any code not listed gets the generic text.
std::string_view refusal(re2::RE2::ErrorCode code) {
    switch (code) {
        case re2::RE2::ErrorBadEscape:
            return "bad escape sequence";
        case re2::RE2::ErrorBadCharClass:
            return "bad character class";
        case re2::RE2::ErrorBadCharRange:
            return "bad character class range";
        case re2::RE2::ErrorMissingBracket:
            return "missing closing ]";
        case re2::RE2::ErrorMissingParen:
            return "missing closing )";
        case re2::RE2::ErrorUnexpectedParen:
            return "unexpected closing )";
        case re2::RE2::ErrorTrailingBackslash:
            return "trailing \\";
        case re2::RE2::ErrorRepeatArgument:
            return "repetition without an argument";
        case re2::RE2::ErrorRepeatSize:
            return "bad repetition count";
        case re2::RE2::ErrorRepeatOp:
            return "bad repetition operator";
        case re2::RE2::ErrorBadPerlOp:
            return "unsupported construct (back-references and lookarounds are not supported)";
        case re2::RE2::ErrorBadUTF8:
            return "invalid UTF-8";
        case re2::RE2::ErrorBadNamedCapture:
            return "bad named group";
        case re2::RE2::ErrorPatternTooLarge:
            return "pattern too large";
        default:
            return "cannot be compiled";
    }
}

}  // namespace

DomainRegex DomainRegex::compile(std::string_view pattern, const std::string& path) {
    // Patterns longer than 64 bytes are left out of the message, which then gives only the path
    // and the reason.
    constexpr std::size_t kQuotedBytes = 64;
    re2::RE2::Options options;
    // Without this RE2 would log each failure itself; failures are reported through DecodeError
    // instead.
    options.set_log_errors(false);
    // max_mem bounds the memory of the compiled program and its matching state; a pattern needing
    // more fails ok() with a too-large error.
    options.set_max_mem(static_cast<std::int64_t>(kMaxRegexMemory));
    // Held through a shared_ptr, so copies of one DomainRegex share a single compiled program.
    auto regex =
        std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!regex->ok()) {
        fail(path, "invalid regular expression" +
                       (pattern.size() <= kQuotedBytes ? " " + inQuotes(pattern) : std::string()) +
                       ": " + std::string(refusal(regex->error_code())));
    }
    return {std::string(pattern), std::move(regex)};
}

bool DomainRegex::search(std::string_view name) const {
    return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *regex);
}

// One RE2::Set over all patterns lets a lookup scan the name once; the single regexes stay in
// _each as the fallback and for writing the patterns back out.
DomainRegexes::DomainRegexes(std::vector<DomainRegex> each) : _each(std::move(each)) {
    if (_each.empty()) {
        return;
    }
    re2::RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(
        static_cast<std::int64_t>(kMaxRegexMemory * std::min<std::size_t>(_each.size(), 64)));
    auto all = std::make_shared<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
    for (const DomainRegex& regex : _each) {
        // If the set refuses any pattern, _all stays null and every search tries the regexes of
        // _each one by one.
        if (all->Add(regex.pattern, nullptr) < 0) {
            return;
        }
    }
    // A failed Compile likewise leaves _all null.
    if (all->Compile()) {
        _all = std::move(all);
    }
}

bool DomainRegexes::search(std::string_view name) const {
    if (_all) {
        // A match from the set is final; a miss counts only when the set reports no error, since
        // RE2::Set can give up (for example when its DFA runs out of memory), and then each regex
        // is tried alone.
        re2::RE2::Set::ErrorInfo error{};
        if (_all->Match(re2::StringPiece(name.data(), name.size()), nullptr, &error)) {
            return true;
        }
        if (error.kind == re2::RE2::Set::kNoError) {
            return false;
        }
    }
    return std::any_of(_each.begin(), _each.end(),
                       [&](const DomainRegex& regex) { return regex.search(name); });
}

// ---- Rule ----

std::unique_ptr<Rule> Rule::fromJson(const nlohmann::ordered_json& json, const std::string& path,
                                     RuleScope scope,
                                     const std::vector<std::string_view>& callerKeys) {
    // Decoding starts at depth 0; nested logical rules count up from here.
    return decodeRule(json, path, scope, callerKeys, 0);
}

// ---- DefaultRule ----

DefaultRule::Groups DefaultRule::evaluate(const Metadata& metadata) const {
    const RuleItems& items = _items;
    Groups groups;
    // others is the AND of every field outside the four groups; an empty field passes, and a
    // present field fails when the connection lacks its value: query_type needs a DNS query type
    // and ip_version needs a destination IP.
    groups.others =
        (items.queryTypes.empty() ||
         (metadata.queryType && listHas(items.queryTypes, *metadata.queryType))) &&
        (items.networks.empty() || listHas(items.networks, metadata.network)) &&
        (items.ipVersion == 0 ||
         (metadata.destinationIp && isV4(*metadata.destinationIp) == (items.ipVersion == 4))) &&
        (items.inbounds.empty() || listHas(items.inbounds, metadata.inboundTag)) &&
        (items.protocols.empty() || listHas(items.protocols, metadata.protocol));
    // Group bits are left unset when another field already fails; match and _matchRuleSets check
    // others first.
    if (!groups.others) {
        return groups;
    }

    const bool hasNameFields =
        !items.domains.empty() || !items.domainKeywords.empty() || !items.domainRegexes.empty();
    if (hasNameFields || !items.destinationIps.empty() || items.ipIsPrivate) {
        groups.present |= kDestinationAddress;
        bool matched = false;
        // A missing domain skips the name fields instead of failing them, so the IP fields can
        // still match.
        if (hasNameFields && !metadata.domain.empty()) {
            std::string storage;
            matched = nameMatches(items, normalizeName(metadata.domain, storage));
        }
        // The IP is tried only when no name matched; ip_is_private adds loopback, link-local and
        // private addresses to what ip_cidr holds.
        if (!matched && metadata.destinationIp) {
            matched = items.destinationIps.contains(*metadata.destinationIp) ||
                      (items.ipIsPrivate && isPrivateAddress(*metadata.destinationIp));
        }
        groups.matched |= matched ? kDestinationAddress : 0;
    }
    if (!items.ports.empty() || !items.portRanges.empty()) {
        groups.present |= kDestinationPort;
        groups.matched |= portMatches(items.ports, items.portRanges, metadata.destinationPort)
                              ? kDestinationPort
                              : 0;
    }
    if (!items.sourceIps.empty()) {
        groups.present |= kSourceAddress;
        // A missing source IP leaves the bit clear, so a rule with source_ip_cidr fails for it.
        groups.matched |=
            metadata.sourceIp && items.sourceIps.contains(*metadata.sourceIp) ? kSourceAddress : 0;
    }
    if (!items.sourcePorts.empty() || !items.sourcePortRanges.empty()) {
        groups.present |= kSourcePort;
        groups.matched |=
            portMatches(items.sourcePorts, items.sourcePortRanges, metadata.sourcePort)
                ? kSourcePort
                : 0;
    }
    return groups;
}

bool DefaultRule::match(const Metadata& metadata) const {
    const Groups own = evaluate(metadata);
    bool matched = false;
    if (own.others) {
        // Without rule sets every present group must have matched: with present=3 (address, port)
        // and matched=1, present & ~matched is 2, the port group failed, and the rule fails. With
        // rule sets the decision moves to _matchRuleSets.
        matched = _items.ruleSets.empty() ? (own.present & ~own.matched) == 0
                                          : _matchRuleSets(metadata, own);
    }
    // invert flips the final result, including when others failed, so an inverted rule matches
    // every connection its plain form does not.
    return matched != _items.invert;
}

// With rule sets, a rule set's rule takes part in the groups of this rule: its
// destination address fields are OR-ed with this rule's, and so on; its other
// fields must match as well. Inverted and logical rules of a set are taken as
// a whole, ANDed with this rule's groups.
bool DefaultRule::_matchRuleSets(const Metadata& metadata, const Groups& own) const {
    // Used for set rules that cannot be merged group by group: they must match on their own, and
    // this rule's own groups must then hold by themselves.
    const bool ownGroupsMatch = (own.present & ~own.matched) == 0;
    for (const RuleSetReference& reference : _items.ruleSets) {
        // An unbound reference, or a slot holding no set, contributes nothing instead of failing.
        const std::shared_ptr<const RuleSet> set = reference.slot ? reference.slot->get() : nullptr;
        if (!set) {
            continue;
        }
        for (const std::unique_ptr<Rule>& rule : set->rules()) {
            const auto* plain = dynamic_cast<const DefaultRule*>(rule.get());
            // Only plain, non-inverted default rules without their own rule_set are merged group
            // by group.
            if (plain != nullptr && !plain->_items.invert && plain->_items.ruleSets.empty()) {
                const Groups theirs = plain->evaluate(metadata);
                if (theirs.others &&
                    ((own.present | theirs.present) & ~(own.matched | theirs.matched)) == 0) {
                    return true;
                }
            } else if (ownGroupsMatch && rule->match(metadata)) {
                return true;
            }
        }
    }
    // No rule of any named set matched, so the rule fails even when its own groups all matched.
    return false;
}

void DefaultRule::resolveRuleSets(const RuleSetLookup& lookup) {
    for (RuleSetReference& reference : _items.ruleSets) {
        // An empty lookup function is treated as knowing no tags, so every reference then fails.
        reference.slot = lookup ? lookup(reference.tag) : nullptr;
        if (!reference.slot) {
            fail(reference.path, "unknown rule set " + inQuotes(reference.tag));
        }
    }
}

nlohmann::ordered_json DefaultRule::toJson() const {
    const RuleItems& items = _items;
    Json json = Json::object();
    // Empty lists are left out so the JSON names only the fields the rule uses.
    auto putList = [&](const char* key, const auto& list) {
        if (!list.empty()) {
            json[key] = list;
        }
    };
    auto putRanges = [&](const char* key, const std::vector<PortRange>& ranges) {
        for (const PortRange& range : ranges) {
            // json[key] makes the key an array on the first push_back; with no ranges no key is
            // added at all.
            json[key].push_back(range.text());
        }
    };
    putList("query_type", items.queryTypes);
    putList("network", items.networks);
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    // Exact names and suffixes come back from the trie as two separate lists.
    items.domains.toTrie().collect(domains, suffixes);
    putList("domain", domains);
    putList("domain_suffix", suffixes);
    putList("domain_keyword", items.domainKeywords);
    for (const DomainRegex& regex : items.domainRegexes.each()) {
        json["domain_regex"].push_back(regex.pattern);
    }
    // CIDRs are rebuilt from the merged ranges, so overlapping or adjacent inputs come back as the
    // fewest CIDRs covering them.
    putList("source_ip_cidr", items.sourceIps.toCidrs());
    putList("ip_cidr", items.destinationIps.toCidrs());
    if (items.ipIsPrivate) {
        json["ip_is_private"] = true;
    }
    putList("source_port", items.sourcePorts);
    putRanges("source_port_range", items.sourcePortRanges);
    putList("port", items.ports);
    putRanges("port_range", items.portRanges);
    if (items.ipVersion != 0) {
        json["ip_version"] = items.ipVersion;
    }
    putList("inbound", items.inbounds);
    putList("protocol", items.protocols);
    for (const RuleSetReference& reference : items.ruleSets) {
        json["rule_set"].push_back(reference.tag);
    }
    if (items.invert) {
        json["invert"] = true;
    }
    return json;
}

std::string DefaultRule::describe() const {
    std::string text;
    const Json json = toJson();
    for (const auto& [key, value] : json.items()) {
        // Keys appear in toJson's order, e.g. "domain_suffix=[example.com] port=[443]"; a rule
        // with no fields prints "any".
        text += (text.empty() ? "" : " ") + key + "=" + describeValue(value);
    }
    return text.empty() ? "any" : text;
}

// ---- LogicalRule ----

bool LogicalRule::match(const Metadata& metadata) const {
    auto matches = [&](const std::unique_ptr<Rule>& rule) { return rule->match(metadata); };
    // all_of and any_of stop at the first child that decides the result, so later children are not
    // evaluated; invert applies to the combined result.
    const bool matched = _mode == Mode::all ? std::all_of(_rules.begin(), _rules.end(), matches)
                                            : std::any_of(_rules.begin(), _rules.end(), matches);
    return matched != _invert;
}

void LogicalRule::resolveRuleSets(const RuleSetLookup& lookup) {
    for (const std::unique_ptr<Rule>& rule : _rules) {
        // Each child binds its own references; a logical rule has none of its own.
        rule->resolveRuleSets(lookup);
    }
}

nlohmann::ordered_json LogicalRule::toJson() const {
    // type, mode and rules come first in this order because ordered_json keeps insertion order.
    Json json = {
        {"type", "logical"}, {"mode", _mode == Mode::all ? "and" : "or"}, {"rules", Json::array()}};
    for (const std::unique_ptr<Rule>& rule : _rules) {
        json["rules"].push_back(rule->toJson());
    }
    if (_invert) {
        json["invert"] = true;
    }
    return json;
}

std::string LogicalRule::describe() const {
    // Gives text such as "not or(port=[53]; network=[udp])".
    std::string text = std::string(_invert ? "not " : "") + (_mode == Mode::all ? "and(" : "or(");
    for (std::size_t i = 0; i < _rules.size(); ++i) {
        text += (i > 0 ? "; " : "") + _rules[i]->describe();
    }
    return text + ")";
}

}  // namespace kenvor::proxy
