/*
 * Checks how a RouteCategory turns its lists into sing-box-style headless rules. One rule is made
 * for each non-empty list, in the order domain_suffix, domain_keyword, domain, ip_cidr, then TCP
 * and UDP ports. Domain and CIDR items are copied as given, duplicates and spaces included. Port
 * lists go through _portRules, which splits them into a number rule and a range rule and drops
 * what fits neither. Rules are compared as dumped text, so key order counts too.
 */
#include <gtest/gtest.h>

#include "app/models/models.h"

// A routing category as the headless rules of an inline rule set.

namespace kenvor {
namespace {

// Compared as text, so that the key order counts too.
std::string rulesText(const Json& rules) {
    return rules.dump();
}

TEST(CategoryRules, OneRulePerNonEmptyListInAFixedOrder) {
    RouteCategory category;
    category.key = QStringLiteral("games");
    category.udpPorts = {"27015", "3478:3480"};
    // "abc" is dropped while the two valid TCP items give a port rule and a port_range rule.
    category.tcpPorts = {"443", "8000:9000", "abc"};
    category.ipCidr = {"127.0.0.0/8"};
    category.domainExact = {"play.test"};
    category.domainKeyword = {"steam"};
    category.domainSuffix = {"game.test", " spaced.test", "game.test"};
    const Json expected = Json::parse(R"([
        {"domain_suffix": ["game.test", " spaced.test", "game.test"]},
        {"domain_keyword": ["steam"]},
        {"domain": ["play.test"]},
        {"ip_cidr": ["127.0.0.0/8"]},
        {"network": "tcp", "port": [443]},
        {"network": "tcp", "port_range": ["8000:9000"]},
        {"network": "udp", "port": [27015]},
        {"network": "udp", "port_range": ["3478:3480"]}
    ])");
    EXPECT_EQ(rulesText(category.toHeadlessRules()), rulesText(expected));
}

TEST(CategoryRules, EmptyListsContributeNothing) {
    RouteCategory empty;
    empty.key = QStringLiteral("none");
    // The empty srsUrl adds nothing, and neither does a port list with no valid item, as onlyIps
    // shows.
    empty.srsUrl = QStringLiteral("");
    EXPECT_EQ(rulesText(empty.toHeadlessRules()), "[]");

    RouteCategory onlyIps;
    onlyIps.ipCidr = {"10.0.0.0/8", "10.0.0.0/8"};
    onlyIps.udpPorts = {"x", "y"};
    EXPECT_EQ(rulesText(onlyIps.toHeadlessRules()), R"([{"ip_cidr":["10.0.0.0/8","10.0.0.0/8"]}])");
}

TEST(CategoryRules, PortItemsBecomeNumbersOrRangesOrAreDropped) {
    struct Case {
        QStringList ports;
        const char* rules;
    };
    // Plain decimals become numbers and keep duplicates. Items with a colon become ranges as
    // written, open ends included. Hex, fractions, inner spaces and empty items are dropped, and
    // numbers always come before ranges.
    const std::vector<Case> cases = {
        {{"443", "8000:9000", "abc"},
         R"([{"network":"tcp","port":[443]},{"network":"tcp","port_range":["8000:9000"]}])"},
        {{"8000:9000", "443"},
         R"([{"network":"tcp","port":[443]},{"network":"tcp","port_range":["8000:9000"]}])"},
        {{"80", "443", "80"}, R"([{"network":"tcp","port":[80,443,80]}])"},
        {{":3000", "4000:", "1000:2000"},
         R"([{"network":"tcp","port_range":[":3000","4000:","1000:2000"]}])"},
        {{"abc", "", "0x1bb", "4.5", "44 3"}, "[]"},
        {{}, "[]"},
    };
    for (const Case& c : cases) {
        Json out = Json::array();
        RouteCategory::_portRules(QStringLiteral("tcp"), c.ports, out);
        EXPECT_EQ(rulesText(out), c.rules) << c.ports.join(',').toStdString();
    }
}

TEST(CategoryRules, PortRulesAreAppendedAfterWhatTheListHolds) {
    Json out = Json::array({Json{{"domain", Json::array({"a.test"})}}});
    // The port rule is appended after the rule already in the array, which stays untouched.
    RouteCategory::_portRules(QStringLiteral("udp"), {"53"}, out);
    EXPECT_EQ(rulesText(out), R"([{"domain":["a.test"]},{"network":"udp","port":[53]}])");
}

}  // namespace
}  // namespace kenvor
