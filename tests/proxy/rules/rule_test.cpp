/*
 * Checks how route and rule-set rules are decoded from JSON and matched against connection
 * Metadata. A parameterised table turns each JSON rule into a Rule through routeRule and compares
 * match() with the expected result. The decoding tests compare the exact error text that
 * decodeErrorOf catches, including the JSON path of the bad value, and also cover values nested
 * very deep, very long strings, regex limits, fields refused in the headless scope, and
 * describe(). The fixture at the end binds named RuleSetSlots through resolveRuleSets, which must
 * run before rule-set references can match anything.
 */
#include "proxy/rules/rule.h"

#include <map>

#include <gtest/gtest.h>

#include "proxy/ruleset/rule_set.h"
#include "test_support.h"

namespace kenvor::proxy::test {
namespace {

using Json = nlohmann::ordered_json;

// Json::parse throws on malformed text, so every input in this file must be valid JSON. The
// "route.rules[0]" prefix is why every expected route error below starts with that path. The
// tables accept "outbound" and "action" on a top-level rule, but a logical sub-rule holding
// "outbound" is refused as an unknown field.
std::unique_ptr<Rule> routeRule(const std::string& json) {
    return Rule::fromJson(Json::parse(json), "route.rules[0]", RuleScope::route,
                          {"outbound", "action"});
}

// One table row. Members left out of the designated initializer keep Metadata's defaults, so a row
// that sets only a domain has no destination IP.
struct MatchCase {
    std::string rule;
    Metadata metadata;
    bool expected;
};

// Lets gtest print a failing row as readable text instead of raw bytes. It is found by
// argument-dependent lookup because it sits in the same namespace as MatchCase. When no
// destination IP is set it prints "-".
std::ostream& operator<<(std::ostream& out, const MatchCase& c) {
    return out << c.rule << " with domain \"" << c.metadata.domain << "\" ip "
               << (c.metadata.destinationIp ? c.metadata.destinationIp->to_string() : "-")
               << " port " << c.metadata.destinationPort;
}

class RouteRuleMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(RouteRuleMatch, MatchesAsExpected) {
    const MatchCase& c = GetParam();
    // Each row decodes a fresh rule, so no state carries over between rows.
    EXPECT_EQ(routeRule(c.rule)->match(c.metadata), c.expected);
}

const MatchCase kMatchCases[] = {
    // Domains: exact, dotless suffix (name and subdomains), dotted suffix
    // (subdomains only), keyword, regex; case and a trailing dot do not count.
    {R"({"domain": ["example.com"]})", {.domain = "example.com"}, true},
    {R"({"domain": ["example.com"]})", {.domain = "EXAMPLE.Com."}, true},
    {R"({"domain": ["example.com"]})", {.domain = "a.example.com"}, false},
    {R"({"domain": "Example.COM"})", {.domain = "example.com"}, true},
    {R"({"domain_suffix": "example.com"})", {.domain = "example.com"}, true},
    {R"({"domain_suffix": "example.com"})", {.domain = "a.b.example.com"}, true},
    {R"({"domain_suffix": "example.com"})", {.domain = "xexample.com"}, false},
    {R"({"domain_suffix": ".example.com"})", {.domain = "example.com"}, false},
    {R"({"domain_suffix": ".example.com"})", {.domain = "a.example.com"}, true},
    {R"({"domain_suffix": ["cn"]})", {.domain = "a.com.cn"}, true},
    {R"({"domain_suffix": ["cn"]})", {.domain = "a.cnn"}, false},
    {R"({"domain_keyword": ["goog"]})", {.domain = "www.Google.com"}, true},
    {R"({"domain_keyword": ["goog"]})", {.domain = "example.com"}, false},
    {R"({"domain_regex": ["^ads?\\."]})", {.domain = "ad.example.com"}, true},
    {R"({"domain_regex": ["^ads?\\."]})", {.domain = "bad.example.com"}, false},
    {R"({"domain": ["example.com"]})", {.destinationIp = ip("10.0.0.1")}, false},
    // Addresses.
    {R"({"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"]})",
     {.destinationIp = ip("10.255.255.255")},
     true},
    {R"({"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"]})", {.destinationIp = ip("11.0.0.0")}, false},
    {R"({"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"]})",
     {.destinationIp = ip("2001:db8:ffff::1")},
     true},
    {R"({"ip_cidr": ["10.0.0.0/8", "2001:db8::/32"]})",
     {.destinationIp = ip("2001:db9::1")},
     false},
    {R"({"ip_cidr": "10.0.0.0/8"})", {.destinationIp = ip("::ffff:10.1.2.3")}, true},
    {R"({"ip_cidr": "10.1.2.3"})", {.destinationIp = ip("10.1.2.3")}, true},
    {R"({"ip_cidr": "10.0.0.0/8"})", {.domain = "example.com"}, false},
    {R"({"ip_is_private": true})", {.destinationIp = ip("192.168.1.1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("172.31.0.1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("172.32.0.1")}, false},
    {R"({"ip_is_private": true})", {.destinationIp = ip("127.0.0.1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("169.254.3.4")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("fe80::1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("fd12::1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("::1")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("203.0.113.9")}, false},
    {R"({"ip_is_private": true})", {.destinationIp = ip("2001:db8::1")}, false},
    // "This network" reaches the local machine.
    {R"({"ip_is_private": true})", {.destinationIp = ip("0.0.0.0")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("0.255.255.255")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("1.0.0.0")}, false},
    {R"({"ip_is_private": true})", {.destinationIp = ip("::")}, true},
    {R"({"ip_is_private": true})", {.destinationIp = ip("::2")}, false},
    {R"({"ip_is_private": true})", {.destinationIp = ip("::ffff:0.0.0.1")}, true},
    {R"({"source_ip_cidr": "192.168.0.0/16"})", {.sourceIp = ip("192.168.7.7")}, true},
    {R"({"source_ip_cidr": "192.168.0.0/16"})", {.destinationIp = ip("192.168.7.7")}, false},
    // Ports and ranges (bounds included; open ends).
    {R"({"port": 443})", {.destinationPort = 443}, true},
    {R"({"port": [80, 443]})", {.destinationPort = 8443}, false},
    {R"({"port_range": "1000:2000"})", {.destinationPort = 999}, false},
    {R"({"port_range": "1000:2000"})", {.destinationPort = 1000}, true},
    {R"({"port_range": "1000:2000"})", {.destinationPort = 2000}, true},
    {R"({"port_range": "1000:2000"})", {.destinationPort = 2001}, false},
    {R"({"port_range": [":3000"]})", {.destinationPort = 0}, true},
    {R"({"port_range": [":3000"]})", {.destinationPort = 3001}, false},
    {R"({"port_range": ["4000:"]})", {.destinationPort = 65535}, true},
    {R"({"port_range": ["4000:"]})", {.destinationPort = 3999}, false},
    {R"({"source_port": 5000})", {.sourcePort = 5000}, true},
    {R"({"source_port": 5000})", {.destinationPort = 5000}, false},
    {R"({"source_port_range": "5000:6000"})", {.sourcePort = 5500}, true},
    // Fields that are their own group.
    {R"({"network": "udp"})", {.network = "udp"}, true},
    {R"({"network": ["udp"]})", {.network = "tcp"}, false},
    {R"({"inbound": "mixed-in"})", {.inboundTag = "mixed-in"}, true},
    {R"({"inbound": "mixed-in"})", {.inboundTag = "socks-in"}, false},
    {R"({"protocol": ["tls", "http"]})", {.protocol = "http"}, true},
    {R"({"protocol": ["tls", "http"]})", {.protocol = ""}, false},
    {R"({"query_type": ["A", 28]})", {.queryType = 28}, true},
    {R"({"query_type": ["A", 28]})", {.queryType = 1}, true},
    {R"({"query_type": ["A", 28]})", {.queryType = 5}, false},
    {R"({"query_type": "https"})", {.queryType = 65}, true},
    {R"({"query_type": ["A", 28]})", {}, false},
    {R"({"ip_version": 6})", {.destinationIp = ip("2001:db8::1")}, true},
    {R"({"ip_version": 6})", {.destinationIp = ip("10.0.0.1")}, false},
    {R"({"ip_version": 4})", {.destinationIp = ip("::ffff:10.0.0.1")}, true},
    // Fields of one group are OR-ed.
    {R"({"domain": "a.com", "ip_cidr": "10.0.0.0/8"})", {.domain = "a.com"}, true},
    {R"({"domain": "a.com", "ip_cidr": "10.0.0.0/8"})",
     {.domain = "b.com", .destinationIp = ip("10.0.0.1")},
     true},
    {R"({"domain": "a.com", "ip_cidr": "10.0.0.0/8"})",
     {.domain = "b.com", .destinationIp = ip("11.0.0.1")},
     false},
    {R"({"domain_keyword": "xyz", "ip_is_private": true})",
     {.destinationIp = ip("10.0.0.1")},
     true},
    {R"({"port": 80, "port_range": "8000:9000"})", {.destinationPort = 8080}, true},
    {R"({"port": 80, "port_range": "8000:9000"})", {.destinationPort = 80}, true},
    {R"({"port": 80, "port_range": "8000:9000"})", {.destinationPort = 443}, false},
    {R"({"source_port": 1, "source_port_range": "10:20"})", {.sourcePort = 15}, true},
    // Groups are AND-ed.
    {R"({"domain_suffix": "a.com", "port": 443})",
     {.domain = "x.a.com", .destinationPort = 443},
     true},
    {R"({"domain_suffix": "a.com", "port": 443})",
     {.domain = "x.a.com", .destinationPort = 80},
     false},
    {R"({"domain_suffix": "a.com", "port": 443})",
     {.domain = "b.com", .destinationPort = 443},
     false},
    {R"({"network": "tcp", "domain": "a.com"})", {.network = "udp", .domain = "a.com"}, false},
    {R"({"network": "tcp", "domain": "a.com"})", {.network = "tcp", .domain = "a.com"}, true},
    {R"({"source_ip_cidr": "192.168.0.0/16", "ip_cidr": "10.0.0.0/8"})",
     {.destinationIp = ip("10.0.0.1"), .sourceIp = ip("172.16.0.1")},
     false},
    {R"({"inbound": "in", "protocol": "tls", "port": 443})",
     {.inboundTag = "in", .protocol = "tls", .destinationPort = 443},
     true},
    {R"({"inbound": "in", "protocol": "tls", "port": 443})",
     {.inboundTag = "in", .protocol = "http", .destinationPort = 443},
     false},
    // Invert, logical rules, and a rule without match fields.
    {R"({"port": 443, "invert": true})", {.destinationPort = 443}, false},
    {R"({"port": 443, "invert": true})", {.destinationPort = 80}, true},
    {R"({"type": "logical", "mode": "and", "rules": [{"port": 443}, {"network": "tcp"}]})",
     {.network = "tcp", .destinationPort = 443},
     true},
    {R"({"type": "logical", "mode": "and", "rules": [{"port": 443}, {"network": "tcp"}]})",
     {.network = "udp", .destinationPort = 443},
     false},
    {R"({"type": "logical", "mode": "or", "rules": [{"port": 443}, {"network": "udp"}]})",
     {.network = "udp", .destinationPort = 80},
     true},
    {R"({"type": "logical", "mode": "or", "rules": [{"port": 443}, {"network": "udp"}]})",
     {.network = "tcp", .destinationPort = 80},
     false},
    {R"({"type": "logical", "mode": "or", "rules": [{"port": 443}, {"network": "udp"}], "invert": true})",
     {.network = "tcp", .destinationPort = 80},
     true},
    {R"({"type": "logical", "mode": "and", "rules": [{"type": "logical", "mode": "or", "rules": [{"port": 1}, {"port": 2}]}, {"port": 2, "invert": true}]})",
     {.destinationPort = 1},
     true},
    {R"({"action": "sniff"})", {.domain = "anything.example"}, true},
    {R"({"type": "default", "port": 22, "outbound": "direct"})", {.destinationPort = 22}, true},
};

// ValuesIn creates one test instance per array element, and each instance is reported with its own
// index under the Table prefix.
INSTANTIATE_TEST_SUITE_P(Table, RouteRuleMatch, testing::ValuesIn(kMatchCases));

TEST(RouteRuleDecoding, ErrorsNameThePathOfTheWrongValue) {
    // Each pair is an input rule and the exact error it must raise. A bad element of a list
    // carries its index in the path, as in port[1], while a bad scalar does not. A sub-rule of a
    // logical rule adds rules[i] to the path. "3000:1000" is refused because its low end is above
    // its high end, "1:70000" because 70000 is larger than any port, and "443" because it has no
    // colon. An unquoted string such as "port 443" is refused as a whole rule.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"port_range": ["1:2", "x"]})", R"(route.rules[0].port_range[1]: invalid range "x")"},
        {R"({"port_range": "3000:1000"})",
         R"(route.rules[0].port_range: invalid range "3000:1000")"},
        {R"({"port_range": "1:70000"})", R"(route.rules[0].port_range: invalid range "1:70000")"},
        {R"({"port_range": "443"})", R"(route.rules[0].port_range: invalid range "443")"},
        {R"({"source_port_range": [5]})",
         R"(route.rules[0].source_port_range[0]: expected a string)"},
        {R"({"port": 70000})", R"(route.rules[0].port: invalid port 70000)"},
        {R"({"port": [80, "443"]})", R"(route.rules[0].port[1]: invalid port "443")"},
        {R"({"ip_cidr": ["10.0.0.0/33"]})",
         R"(route.rules[0].ip_cidr[0]: invalid CIDR "10.0.0.0/33")"},
        {R"({"source_ip_cidr": "example.com"})",
         R"(route.rules[0].source_ip_cidr: invalid CIDR "example.com")"},
        {R"({"network": "icmp"})",
         R"(route.rules[0].network: invalid network "icmp" (expected "tcp" or "udp"))"},
        {R"({"domain": ["a.com", 1]})", R"(route.rules[0].domain[1]: expected a string)"},
        {R"({"ip_is_private": "yes"})", R"(route.rules[0].ip_is_private: expected true or false)"},
        {R"({"invert": 1})", R"(route.rules[0].invert: expected true or false)"},
        {R"({"ip_version": 5})",
         R"(route.rules[0].ip_version: invalid IP version 5 (expected 4 or 6))"},
        {R"({"query_type": ["A", "BOGUS"]})",
         R"(route.rules[0].query_type[1]: invalid DNS query type "BOGUS")"},
        {R"({"domian": "a.com", "outbound": "direct"})", R"(route.rules[0].domian: unknown field)"},
        {R"({"type": "weird"})", R"(route.rules[0].type: unknown rule type "weird")"},
        {R"({"type": "logical", "mode": "xor", "rules": [{}]})",
         R"(route.rules[0].mode: invalid mode "xor" (expected "and" or "or"))"},
        {R"({"type": "logical", "rules": [{}]})",
         R"(route.rules[0].mode: missing (expected "and" or "or"))"},
        {R"({"type": "logical", "mode": "or", "rules": []})",
         R"(route.rules[0].rules: expected a non-empty list of rules)"},
        {R"({"type": "logical", "mode": "and", "rules": [{"port": 1}, {"port_range": "x"}]})",
         R"(route.rules[0].rules[1].port_range: invalid range "x")"},
        {R"({"type": "logical", "mode": "and", "rules": [{"outbound": "direct"}]})",
         R"(route.rules[0].rules[0].outbound: unknown field)"},
        {R"("port 443")", R"(route.rules[0]: expected a rule object)"},
    };
    // The streamed json is added to the failure message, so a failure shows which input broke.
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(decodeErrorOf([&] { routeRule(json); }), expected) << json;
    }
    // The tail of a regex error comes from the regex engine, so only the part this code controls,
    // the path and the quoted pattern, is compared.
    EXPECT_TRUE(decodeErrorOf([] {
                    routeRule(R"({"domain_regex": "("})");
                }).starts_with(R"(route.rules[0].domain_regex: invalid regular expression "(": )"));
}

// A value nested a million levels deep, as a program may hand one over:
// errors name its kind, never write it out (which would recurse as deep).
TEST(RouteRuleDecoding, ErrorsNameAWrongValuesKindWithoutWritingItOut) {
    // For port, the outer list is a list of ports, so its first element is the nested list and the
    // path ends in [0]. For query_type inside {"deep": ...}, the value is the object itself, so
    // there is no index and its kind is "an object".
    struct Case {
        const char* key;
        bool inObject;  // the nested lists inside {"deep": ...}
        std::string expected;
    };
    const Case cases[] = {
        {"port", false, "route.rules[0].port[0]: invalid port a list"},
        {"type", false, "route.rules[0].type: unknown rule type a list"},
        {"ip_version", false,
         "route.rules[0].ip_version: invalid IP version a list (expected 4 or 6)"},
        {"query_type", true, "route.rules[0].query_type: invalid DNS query type an object"},
    };
    for (const Case& c : cases) {
        // Built in place and never copied: a copy recurses as deep as the value.
        Json deep = 1;
        // Each pass moves the current tree into a new one-element array and moves that array back,
        // so the tree grows one level per pass without copying. After a million passes the leaf 1
        // sits a million levels down.
        for (int level = 0; level < 1'000'000; ++level) {
            Json outer = Json::array();
            outer.push_back(std::move(deep));
            deep = std::move(outer);
        }
        // The rule is built as a JSON object and handed straight to Rule::fromJson, because
        // routeRule only takes text and this value must never be written out.
        Json rule = Json::object();
        if (c.inObject) {
            rule[c.key]["deep"] = std::move(deep);
        } else {
            rule[c.key] = std::move(deep);
        }
        // This call uses the three-argument form with no extra allowed keys. That is enough here,
        // since every case names a match field.
        EXPECT_EQ(decodeErrorOf([&] { Rule::fromJson(rule, "route.rules[0]", RuleScope::route); }),
                  c.expected);
    }
    // With 100000 characters the text is too long to quote in an error, so the expected messages
    // name only its kind. The short value "weird" in the earlier table is quoted in full.
    const std::string longText(100'000, 'x');
    EXPECT_EQ(decodeErrorOf([&] {
                  routeRule(Json{{"type", longText}}.dump());
              }),
              "route.rules[0].type: unknown rule type a long string");
    EXPECT_EQ(decodeErrorOf([&] {
                  routeRule(Json{{"port", longText}}.dump());
              }),
              "route.rules[0].port: invalid port a long string");
}

// domain_regex is matched in linear time without recursion: patterns that
// backtrack exponentially elsewhere finish against long names, and patterns
// that cannot be matched so are refused with the field's path.
TEST(RouteRuleDecoding, DomainRegexesMatchInLinearTimeOrAreRefused) {
    // The name is 100000 'a' characters followed by ".example", long enough that a backtracking
    // engine would stall on nested quantifiers.
    const std::string longName = std::string(100'000, 'a') + ".example";
    // Worked results: "(a+)+$" fails because the name ends in ".example", not 'a'. "(a+)+b",
    // "(a|aa)+c" fail because the name has no 'b' or 'c'. "^(a|a?)+$" fails on the dot.
    // "(.*a){20}x" fails because no 'a' is directly followed by 'x'.
    const std::vector<std::pair<std::string, bool>> matches = {
        {"(a+)+$", false},     {"(a+)+\\.example$", true}, {"(a+)+b", false},
        {"(a|aa)+c", false},   {"^(a|a?)+$", false},       {"(.*a){20}x", false},
        {"\\.example$", true},
    };
    // The headless scope is used here, and the rule is built from a Json object instead of text,
    // so no extra allowed keys apply.
    for (const auto& [pattern, expected] : matches) {
        const Json json = {{"domain_regex", pattern}};
        EXPECT_EQ(
            Rule::fromJson(json, "rules[0]", RuleScope::headless)->match({.domain = longName}),
            expected)
            << pattern;
    }
    // The pattern is an unclosed group followed by 100 'x' characters. Its expected message leaves
    // the pattern out, while the other refusals quote it.
    const std::string longPattern = "(" + std::string(100, 'x');
    // A back-reference is reported as a bad escape, and a lookahead as an unsupported construct.
    // "a{2000}" is refused outright. "((a{100}){100}){100}" is refused as a bad repetition count
    // even though no single count exceeds 100, since the nesting multiplies to 1000000 copies.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"(a)\\1", R"x(invalid regular expression "(a)\1": bad escape sequence)x"},
        {"^(?=ad)", R"x(invalid regular expression "^(?=ad)": unsupported construct )x"
                    "(back-references and lookarounds are not supported)"},
        {"a{2000}", R"x(invalid regular expression "a{2000}": bad repetition count)x"},
        {"((a{100}){100}){100}",
         R"x(invalid regular expression "((a{100}){100}){100}": bad repetition count)x"},
        {longPattern, "invalid regular expression: missing closing )"},
    };
    for (const auto& [pattern, expected] : refused) {
        // Each refused pattern comes second, after the valid "^ok$", so the error path must end in
        // [1]. This shows the index of the entry that failed is the one reported.
        const Json json = {{"domain_regex", {"^ok$", pattern}}};
        EXPECT_EQ(decodeErrorOf([&] { Rule::fromJson(json, "rules[0]", RuleScope::headless); }),
                  "rules[0].domain_regex[1]: " + expected);
    }
}

TEST(RouteRuleDecoding, RuleSetRulesRefuseRouteOnlyFields) {
    // The headless scope refuses these route-only fields by name with "not allowed in a rule-set
    // rule", using the "rules[2]" prefix passed in.
    for (const char* field : {"inbound", "protocol", "rule_set"}) {
        // Every field gets the same string value, and the expected message speaks only of the
        // field, not of its value.
        const Json json = {{field, "x"}};
        EXPECT_EQ(decodeErrorOf([&] { Rule::fromJson(json, "rules[2]", RuleScope::headless); }),
                  std::string("rules[2].") + field + ": not allowed in a rule-set rule");
    }
}

TEST(RouteRuleDecoding, DescribesTheRule) {
    // Worked output: keys not used for matching, such as "outbound", are left out. A scalar port
    // is shown as a one-element list, [443]. A list longer than three shows its first three
    // entries, then "..." and the total count. Inversion prints as "not", and a logical rule
    // prints as its mode wrapping its sub-rules separated by "; ". A rule with nothing to match
    // prints "any".
    EXPECT_EQ(routeRule(R"({"domain_suffix": ["a.com", "b.com"], "port": 443, "outbound": "x"})")
                  ->describe(),
              "domain_suffix=[a.com b.com] port=[443]");
    EXPECT_EQ(routeRule(R"({"domain_keyword": ["a", "b", "c", "d"]})")->describe(),
              "domain_keyword=[a b c ... (4)]");
    EXPECT_EQ(
        routeRule(
            R"({"type": "logical", "mode": "or", "rules": [{"port": 1}, {"network": "udp"}], "invert": true})")
            ->describe(),
        "not or(port=[1]; network=[udp])");
    EXPECT_EQ(routeRule(R"({"action": "sniff"})")->describe(), "any");
}

// Rule sets named by a route rule: their address fields join the rule's
// destination-address group, their other fields must match too.
class RuleSetReferences : public testing::Test {
protected:
    // Builds a RuleSet from a JSON list of rules under a fresh shared slot and stores it by tag.
    // Declaring a tag again replaces the map entry. Because the slot is shared, a rule resolved
    // against it sees later set() calls on that same slot.
    void declare(const std::string& tag, const std::string& rules) {
        auto slot = std::make_shared<RuleSetSlot>();
        slot->set(RuleSet::fromRules(Json::parse(rules), "route.rule_set[0].rules"));
        _slots[tag] = slot;
    }

    // The lookup returns nullptr for a tag that was never declared. The expected error for that
    // case ("unknown rule set") is checked in the last test.
    std::unique_ptr<Rule> resolved(const std::string& json) {
        std::unique_ptr<Rule> rule = routeRule(json);
        rule->resolveRuleSets([this](std::string_view tag) -> std::shared_ptr<const RuleSetSlot> {
            // The map's default comparator needs a std::string key, so the string_view tag is
            // converted before find.
            const auto found = _slots.find(std::string(tag));
            return found == _slots.end() ? nullptr : found->second;
        });
        return rule;
    }

    // Maps each tag to its slot. Tests reach into it directly to swap a slot's contents after
    // rules are resolved.
    std::map<std::string, std::shared_ptr<RuleSetSlot>> _slots;
};

TEST_F(RuleSetReferences, ContentsJoinTheGroupsOfTheRule) {
    declare("private-ten", R"([{"ip_cidr": ["10.0.0.0/8"]}])");
    declare("dns-servers",
            R"([{"ip_cidr": "192.168.0.0/16", "port": 53}, {"domain": "dns.example"}])");

    const auto orDomain = resolved(R"({"domain_suffix": "a.com", "rule_set": "private-ten"})");
    EXPECT_TRUE(orDomain->match({.domain = "x.a.com"}));
    EXPECT_TRUE(orDomain->match({.domain = "b.com", .destinationIp = ip("10.9.9.9")}));
    EXPECT_FALSE(orDomain->match({.domain = "b.com", .destinationIp = ip("11.9.9.9")}));

    const auto andPort = resolved(R"({"port": 443, "rule_set": ["private-ten"]})");
    EXPECT_TRUE(andPort->match({.destinationIp = ip("10.0.0.1"), .destinationPort = 443}));
    EXPECT_FALSE(andPort->match({.destinationIp = ip("10.0.0.1"), .destinationPort = 80}));
    EXPECT_FALSE(andPort->match({.destinationIp = ip("11.0.0.1"), .destinationPort = 443}));

    // The set's rules are OR-ed; each one's own groups are AND-ed.
    const auto plain = resolved(R"({"rule_set": ["private-ten", "dns-servers"]})");
    // This address matches the first dns-servers rule only together with port 53. Port 80 fails
    // that rule, and nothing else covers 192.168.1.1.
    EXPECT_TRUE(plain->match({.destinationIp = ip("192.168.1.1"), .destinationPort = 53}));
    EXPECT_FALSE(plain->match({.destinationIp = ip("192.168.1.1"), .destinationPort = 80}));
    // The second dns-servers rule has only a domain, so it matches on any port.
    EXPECT_TRUE(plain->match({.domain = "dns.example", .destinationPort = 80}));
    EXPECT_TRUE(plain->match({.destinationIp = ip("10.1.1.1")}));
    EXPECT_FALSE(plain->match({.domain = "other.example"}));

    // Invert flips the whole result of the rule, set contents included.
    const auto inverted = resolved(R"({"rule_set": "private-ten", "invert": true})");
    EXPECT_FALSE(inverted->match({.destinationIp = ip("10.0.0.1")}));
    EXPECT_TRUE(inverted->match({.destinationIp = ip("11.0.0.1")}));
}

// Replacing a slot's contents after the rule is resolved changes what the rule matches, with no
// need to resolve it again.
TEST_F(RuleSetReferences, ReplacedContentTakesEffect) {
    declare("list", R"([{"domain": "old.example"}])");
    const auto rule = resolved(R"({"rule_set": "list"})");
    EXPECT_TRUE(rule->match({.domain = "old.example"}));
    // The "x" prefix only appears in decode errors, and this content decodes cleanly.
    _slots["list"]->set(RuleSet::fromRules(Json::parse(R"([{"domain": "new.example"}])"), "x"));
    EXPECT_FALSE(rule->match({.domain = "old.example"}));
    EXPECT_TRUE(rule->match({.domain = "new.example"}));
}

// The unknown tag sits in a logical rule's second sub-rule, at list position 1 after a known tag.
// The path names both positions, rules[1] and rule_set[1].
TEST_F(RuleSetReferences, UnknownTagIsReportedWithItsPath) {
    declare("known", R"([{"port": 1}])");
    EXPECT_EQ(
        decodeErrorOf([&] {
            resolved(
                R"({"type": "logical", "mode": "or", "rules": [{"port": 2}, {"rule_set": ["known", "nope"]}]})");
        }),
        R"(route.rules[0].rules[1].rule_set[1]: unknown rule set "nope")");
    // Before the sets are bound, a reference matches nothing.
    EXPECT_FALSE(routeRule(R"({"rule_set": "known"})")->match({.destinationPort = 1}));
}

}  // namespace
}  // namespace kenvor::proxy::test
