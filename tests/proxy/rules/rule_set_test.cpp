#include "proxy/ruleset/rule_set.h"

#include <algorithm>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "proxy/rules/domain_trie.h"
#include "test_support.h"

namespace kenvor::proxy::test {
namespace {

using Json = nlohmann::ordered_json;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Every list of a decoded rule, sorted, so that rule sets from different
// sources compare by content.
Json canonical(Json rule) {
    // Only "rules" holds nested rules, those of a logical rule, so it is canonicalised
    // recursively. Every other array is a plain value list and is sorted in place by the JSON
    // ordering. Scalars are left as they are.
    for (auto& [key, value] : rule.items()) {
        if (key == "rules") {
            for (Json& sub : value) {
                sub = canonical(sub);
            }
        } else if (value.is_array()) {
            std::sort(value.begin(), value.end());
        }
    }
    return rule;
}

// Lists inside each rule are sorted, but the rules stay in their decoded order.
Json canonicalRules(const RuleSet& set) {
    Json rules = Json::array();
    for (const auto& rule : set.rules()) {
        rules.push_back(canonical(rule->toJson()));
    }
    return rules;
}

std::string deflated(std::string_view content) {
    // compressBound gives the worst-case output size. compress2 overwrites `size` with the actual
    // length, and the resize trims the rest.
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
              Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

std::string inflated(std::string_view srs) {
    // The output buffer is fixed at 8 MiB. If the content is larger, uncompress fails rather than
    // growing the buffer, and the EXPECT reports it.
    std::string out(std::size_t{8} << 20, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    // Skips the first four bytes: the "SRS" magic and the version byte that srsFile puts before
    // the zlib stream.
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                         reinterpret_cast<const Bytef*>(srs.data() + 4),
                         static_cast<uLong>(srs.size() - 4)),
              Z_OK);
    out.resize(size);
    return out;
}

// Builds a binary file as magic, one version byte, then zlib content, so a test can pick any
// version byte, including unsupported ones.
std::string srsFile(char version, std::string_view content) {
    return std::string("SRS") + version + deflated(content);
}

// ---- published fixtures ----

struct Fixture {
    const char* srs;
    const char* json;
};

class PublishedRuleSet : public testing::TestWithParam<Fixture> {};

TEST_P(PublishedRuleSet, BinaryDecodesToTheRulesOfItsSource) {
    const auto binary = RuleSet::fromBinary(readFixture(GetParam().srs));
    const auto source = RuleSet::fromSource(readFixture(GetParam().json));
    EXPECT_EQ(canonicalRules(*binary), canonicalRules(*source));
}

TEST_P(PublishedRuleSet, CompiledSourceDecodesToTheSameRules) {
    const std::string compiled = compileRuleSet(readFixture(GetParam().json));
    ASSERT_TRUE(compiled.starts_with(std::string("SRS\x01", 4)));
    const auto source = RuleSet::fromSource(readFixture(GetParam().json));
    EXPECT_EQ(canonicalRules(*RuleSet::fromBinary(compiled)), canonicalRules(*source));
    // Built the same way as the publisher's compiler: the same content.
    EXPECT_EQ(inflated(compiled), inflated(readFixture(GetParam().srs)));
}

TEST_P(PublishedRuleSet, DecompiledBinaryCompilesBack) {
    const std::string published = readFixture(GetParam().srs);
    const std::string source = decompileRuleSet(published);
    EXPECT_EQ(Json::parse(source)["version"], 1);
    EXPECT_EQ(inflated(compileRuleSet(source)), inflated(published));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PublishedRuleSet,
                         testing::Values(Fixture{"geosite-bilibili.srs", "geosite-bilibili.json"},
                                         Fixture{"geosite-google.srs", "geosite-google.json"},
                                         Fixture{"geoip-ad.srs", "geoip-ad.json"},
                                         Fixture{"geoip-cn.srs", "geoip-cn.json"}),
                         [](const testing::TestParamInfo<Fixture>& info) {
                             // "geosite-bilibili.json" becomes "geosite_bilibili": the part before
                             // the first dot, with dashes replaced, because gtest parameter names
                             // allow only letters, digits and underscores.
                             std::string name = info.param.json;
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(PublishedGeosite, HoldsThePublishedCounts) {
    const Json rule =
        RuleSet::fromBinary(readFixture("geosite-bilibili.srs"))->rules()[0]->toJson();
    // Counts from the published binary's single rule; they pin the decoder to what the published
    // file holds.
    EXPECT_EQ(rule["domain"].size(), 50u);
    EXPECT_EQ(rule["domain_suffix"].size(), 48u);
    const Json google =
        RuleSet::fromBinary(readFixture("geosite-google.srs"))->rules()[0]->toJson();
    EXPECT_EQ(google["domain"].size(), 1078u);
    EXPECT_EQ(google["domain_suffix"].size(), 825u);
    EXPECT_EQ(google["domain_regex"],
              Json::array({R"(^adservice\.google\.([a-z]{2}|com?)(\.[a-z]{2})?$)"}));
}

// A plain model of domain matching to compare the tries against: exact names,
// suffixes with their leading dot tried one label at a time, and std::regex.
struct NaiveDomains {
    std::unordered_set<std::string> exact;
    std::unordered_set<std::string> dottedSuffixes;
    std::vector<std::regex> regexes;

    explicit NaiveDomains(const Json& rule) {
        // value() with an empty-array default means a rule without the field adds nothing.
        for (const auto& domain : rule.value("domain", Json::array())) {
            exact.insert(domain.get<std::string>());
        }
        for (const auto& suffix : rule.value("domain_suffix", Json::array())) {
            dottedSuffixes.insert(suffix.get<std::string>());
        }
        if (rule.contains("domain_regex")) {
            regexes.emplace_back(rule["domain_regex"].get<std::string>());
        }
    }

    bool match(const std::string& name) const {
        if (exact.contains(name)) {
            return true;
        }
        // Looks up each tail that starts at a dot: "a.b.com" tries ".b.com", then ".com". A stored
        // suffix without a leading dot is never matched by this model.
        for (std::size_t dot = name.find('.'); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            if (dottedSuffixes.contains(name.substr(dot))) {
                return true;
            }
        }
        // regex_search lets an unanchored pattern match anywhere in the name; the fixture's
        // pattern anchors itself with ^ and $.
        return std::any_of(regexes.begin(), regexes.end(),
                           [&](const std::regex& regex) { return std::regex_search(name, regex); });
    }
};

TEST(PublishedGeosite, MatchesTheSameNamesAsItsSource) {
    for (const char* name : {"geosite-bilibili", "geosite-google"}) {
        const std::string json = readFixture(std::string(name) + ".json");
        const NaiveDomains naive(Json::parse(json)["rules"][0]);
        const auto published = RuleSet::fromBinary(readFixture(std::string(name) + ".srs"));
        const auto compiled = RuleSet::fromBinary(compileRuleSet(json));
        const auto source = RuleSet::fromSource(json);

        std::vector<std::string> samples = {"adservice.google.com.hk", "adservice.google.de",
                                            "google.example"};
        for (const std::string& domain : naive.exact) {
            // For each exact name: the name itself, a subdomain, a letter glued in front, the name
            // minus its first character, and its parent (everything after the first dot). Most of
            // these are near misses.
            samples.insert(samples.end(), {domain, "a." + domain, "x" + domain, domain.substr(1),
                                           domain.substr(domain.find('.') + 1)});
        }
        for (const std::string& suffix : naive.dottedSuffixes) {
            // For each dotted suffix: a subdomain, the bare name, a letter glued in front of the
            // bare name, a two-level subdomain, and the bare name minus its first character.
            samples.insert(samples.end(), {"www" + suffix, suffix.substr(1), "x" + suffix.substr(1),
                                           "a.b" + suffix, suffix.substr(2)});
        }
        std::size_t matched = 0;
        for (const std::string& sample : samples) {
            const bool expected = naive.match(sample);
            matched += expected ? 1 : 0;
            const Metadata metadata = domainMetadata(sample);
            ASSERT_EQ(published->match(metadata), expected) << name << ": " << sample;
            ASSERT_EQ(compiled->match(metadata), expected) << name << ": " << sample;
            ASSERT_EQ(source->match(metadata), expected) << name << ": " << sample;
        }
        // More than a third of the samples must match and at least one must not, so both outcomes
        // are exercised.
        EXPECT_GT(matched, samples.size() / 3) << name;
        EXPECT_LT(matched, samples.size()) << name;
    }
    const auto bilibili = RuleSet::fromBinary(readFixture("geosite-bilibili.srs"));
    EXPECT_TRUE(bilibili->match(domainMetadata("bilibili.com")));
    EXPECT_TRUE(bilibili->match(domainMetadata("a.bilibili.com")));
    // Letter case and a trailing root dot are ignored. "bilibili.com.evil.example" shows that a
    // listed name inside a longer name does not count.
    EXPECT_TRUE(bilibili->match(domainMetadata("WWW.BiliBili.com.")));
    EXPECT_FALSE(bilibili->match(domainMetadata("xbilibili.com")));
    EXPECT_FALSE(bilibili->match(domainMetadata("bilibili.com.evil.example")));
    const auto google = RuleSet::fromBinary(readFixture("geosite-google.srs"));
    EXPECT_TRUE(google->match(domainMetadata("adservice.google.com.hk")));
    EXPECT_TRUE(google->match(domainMetadata("adservice.google.de")));
    EXPECT_FALSE(google->match(domainMetadata("adservice.google.example")));
}

// Addresses at and around every CIDR of the source: the published set and the
// compiled one match exactly the source's addresses.
TEST(PublishedGeoip, MatchesTheSameAddressesAsItsSource) {
    for (const char* name : {"geoip-ad", "geoip-cn"}) {
        const std::string json = readFixture(std::string(name) + ".json");
        const auto published = RuleSet::fromBinary(readFixture(std::string(name) + ".srs"));
        const auto compiled = RuleSet::fromBinary(compileRuleSet(json));
        const auto source = RuleSet::fromSource(json);
        std::size_t v4 = 0;
        std::size_t v6 = 0;
        const Json document = Json::parse(json);
        for (const auto& cidr : document["rules"][0]["ip_cidr"]) {
            const std::string text = cidr.get<std::string>();
            std::vector<address> inside;
            std::vector<address> around;
            if (text.find(':') == std::string::npos) {
                const auto network = boost::asio::ip::make_network_v4(text);
                const std::uint32_t first = network.network().to_uint();
                const std::uint32_t last = first | ~network.netmask().to_uint();
                inside = {address_v4(first), address_v4(last),
                          address_v4(first + (last - first) / 2)};
                around = {address_v4(first - 1), address_v4(last + 1)};
                ++v4;
            } else {
                const auto network = boost::asio::ip::make_network_v6(text);
                auto bytes = network.network().to_bytes();
                inside.push_back(address_v6(bytes));
                auto last = bytes;
                // Sets each host bit from the prefix length up to bit 127. Bit n is mask 0x80 >>
                // (n % 8) in byte n / 8.
                for (int bit = network.prefix_length(); bit < 128; ++bit) {
                    last[bit / 8] |= static_cast<unsigned char>(0x80 >> (bit % 8));
                }
                inside.push_back(address_v6(last));
                auto before = bytes;
                // Decrement with borrow. The post-decrement tests the old value, so a zero byte
                // becomes 0xFF and the loop moves one byte left: …01:00 becomes …00:FF.
                for (int i = 15; i >= 0 && before[i]-- == 0; --i) {
                }
                auto after = last;
                // Increment with carry: the loop goes on while a byte wraps to zero.
                for (int i = 15; i >= 0 && ++after[i] == 0; --i) {
                }
                around = {address_v6(before), address_v6(after)};
                ++v6;
            }
            for (const address& a : inside) {
                ASSERT_TRUE(published->match(ipMetadata(a))) << name << " " << text << ": " << a;
                ASSERT_TRUE(compiled->match(ipMetadata(a))) << name << " " << text << ": " << a;
            }
            for (const address& a : around) {
                const bool expected = source->match(ipMetadata(a));
                ASSERT_EQ(published->match(ipMetadata(a)), expected)
                    << name << " " << text << ": " << a;
                ASSERT_EQ(compiled->match(ipMetadata(a)), expected)
                    << name << " " << text << ": " << a;
            }
        }
        // Both counts above zero prove that each fixture exercises both the IPv4 and the IPv6
        // paths.
        EXPECT_GT(v4, 0u) << name;
        EXPECT_GT(v6, 0u) << name;
    }
}

// For the small set, the addresses around each CIDR are checked against every
// CIDR of the source one by one.
TEST(PublishedGeoip, AgreesWithAPlainScanOfTheSource) {
    const std::string json = readFixture("geoip-ad.json");
    std::vector<boost::asio::ip::network_v4> networks;
    const Json document = Json::parse(json);
    for (const auto& cidr : document["rules"][0]["ip_cidr"]) {
        if (cidr.get<std::string>().find(':') == std::string::npos) {
            networks.push_back(boost::asio::ip::make_network_v4(cidr.get<std::string>()));
        }
    }
    const auto published = RuleSet::fromBinary(readFixture("geoip-ad.srs"));
    std::mt19937 random(7);
    for (const auto& network : networks) {
        const std::uint32_t first = network.network().to_uint();
        const std::uint32_t last = first | ~network.netmask().to_uint();
        // Widening with 1ull keeps last − first + 1 from wrapping to zero for a /0 network, where
        // it is 2^32 and the modulo would divide by zero.
        const std::uint32_t inside =
            first + static_cast<std::uint32_t>(random() % (last - first + 1ull));
        const auto anywhere = static_cast<std::uint32_t>(random());
        for (std::uint32_t value : {first - 1, first, last, last + 1, inside, anywhere}) {
            // A value lies inside a network when masking it with the netmask gives the network
            // address.
            const bool expected = std::any_of(networks.begin(), networks.end(), [&](const auto& n) {
                return (value & n.netmask().to_uint()) == n.network().to_uint();
            });
            ASSERT_EQ(published->match(ipMetadata(address_v4(value))), expected)
                << address_v4(value);
        }
    }
}

TEST(PublishedGeosite, LargeSetSurvivesARoundTrip) {
    const std::string published = readFixture("geosite-cn.srs");
    const auto set = RuleSet::fromBinary(published);
    const Json rules = canonicalRules(*set);
    EXPECT_EQ(canonicalRules(*RuleSet::fromBinary(compileRuleSet(decompileRuleSet(published)))),
              rules);
    std::size_t checked = 0;
    for (const Json& rule : rules) {
        for (const auto& domain : rule.value("domain", Json::array())) {
            ASSERT_TRUE(set->match(domainMetadata(domain.get<std::string>()))) << domain;
            ++checked;
        }
        for (const auto& suffix : rule.value("domain_suffix", Json::array())) {
            const std::string text = suffix.get<std::string>();
            ASSERT_TRUE(
                set->match(domainMetadata("www" + (text.starts_with('.') ? text : "." + text))))
                << text;
            ++checked;
        }
    }
    // The bound confirms the fixture really is large.
    EXPECT_GT(checked, 10000u);
}

// ---- compiling ----

TEST(CompileRuleSet, KeepsEveryFieldTheFormatCarries) {
    // The source uses version 3, a comment, and scalars where lists are allowed; the source reader
    // accepts all of these.
    const std::string source = R"({
        // comments are allowed
        "version": 3,
        "rules": [
            {"query_type": ["A", 28], "network": "udp", "domain": "Exact.example",
             "domain_suffix": ["name.example", ".sub.example"], "domain_keyword": "key",
             "domain_regex": "^re\\.", "source_ip_cidr": "192.168.0.0/16",
             "ip_cidr": ["10.0.0.0/8", "2001:db8::/32"], "source_port": 1234,
             "source_port_range": "1000:2000", "port": [53, 443], "port_range": [":100", "60000:"]},
            {"type": "logical", "mode": "or", "invert": true,
             "rules": [{"port": 1, "invert": true}, {"type": "logical", "mode": "and", "rules": [{"network": "tcp"}]}]}
        ]})";
    const auto original = RuleSet::fromSource(source);
    const std::string decompiled = decompileRuleSet(compileRuleSet(source));
    const Json rules = canonicalRules(*RuleSet::fromSource(decompiled));
    // The binary form spells the dotless suffix as the name and its subdomains.
    Json expected = canonicalRules(*original);
    // The round trip lowercases "Exact.example" and turns the dotless suffix "name.example" into
    // the exact name plus ".name.example".
    expected[0]["domain"] = {"exact.example", "name.example"};
    expected[0]["domain_suffix"] = {".name.example", ".sub.example"};
    EXPECT_EQ(rules, expected);
    // Open ranges come back with their bounds filled in: 0 below and 65535 above. The query type
    // name "A" becomes its number, 1.
    EXPECT_EQ(rules[0]["port_range"], Json::array({"0:100", "60000:65535"}));
    EXPECT_EQ(rules[0]["query_type"], Json::array({1, 28}));
}

TEST(CompileRuleSet, MergesCidrsIntoRanges) {
    const std::string compiled = compileRuleSet(R"({"version": 1, "rules": [{"ip_cidr":
        ["10.0.0.0/9", "10.128.0.0/9", "10.1.2.3", "11.0.0.0/8", "2001:db8::/33", "2001:db8:8000::/33"]}]})");
    EXPECT_EQ(Json::parse(decompileRuleSet(compiled))["rules"][0]["ip_cidr"],
              Json::array({"10.0.0.0/7", "2001:db8::/32"}));
}

TEST(CompileRuleSet, RefusesWhatTheBinaryFormatCannotCarry) {
    EXPECT_EQ(
        decodeErrorOf([] {
            compileRuleSet(R"({"version": 2, "rules": [{"port": 1}, {"ip_is_private": true}]})");
        }),
        "rules[1].ip_is_private: cannot be written to a binary rule set");
    EXPECT_EQ(
        decodeErrorOf([] {
            compileRuleSet(
                R"({"rules": [{"type": "logical", "mode": "and", "rules": [{"ip_version": 4}]}]})");
        }),
        "rules[0].rules[0].ip_version: cannot be written to a binary rule set");
}

TEST(SourceRuleSet, ReportsWrongDocumentsWithTheirPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"version": 6, "rules": []})",
         "version: unsupported rule-set version 6 (supported: 1 to 5)"},
        {R"({"version": "1", "rules": []})",
         R"(version: unsupported rule-set version "1" (supported: 1 to 5))"},
        {R"({"version": 1})", "rules: missing"},
        {R"({"version": 1, "rules": {}})", "rules: expected a list of rules"},
        {R"({"version": 1, "rules": [], "extra": 1})", "extra: unknown field"},
        {R"({"version": 1, "rules": [{"port": 1}, {"inbound": "x"}]})",
         "rules[1].inbound: not allowed in a rule-set rule"},
        {R"({"version": 1, "rules": [{"domain_suffix": [".a", 7]}]})",
         "rules[0].domain_suffix[1]: expected a string"},
        {R"([1])", R"(rule set: expected an object with "version" and "rules")"},
        {"{\"version\": 1,\n  \"rules\": [}",
         "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal: row "
         "2, column 13"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decodeErrorOf([&] { RuleSet::fromSource(text); }), expected) << text;
    }
}

TEST(SourceRuleSet, TellsTheFormatByTheFileName) {
    EXPECT_EQ(RuleSet::formatOf("rules/geoip-cn.srs"), RuleSet::Format::binary);
    EXPECT_EQ(RuleSet::formatOf("my.json"), RuleSet::Format::source);
    EXPECT_EQ(
        decodeErrorOf([] { RuleSet::formatOf("list.txt"); }),
        R"(cannot tell the format of "list.txt" from its name: set "format" to "source" or "binary")");
    // A file that cannot be read fails with runtime_error.
    EXPECT_THROW(RuleSet::fromFile("/nonexistent/kenvor/rules.srs", RuleSet::Format::binary),
                 std::runtime_error);
}

// ---- the binary reader's refusals ----

// Content bytes: uvarint rule count, then rules.
std::string oneRule(std::string_view items) {
    return std::string("\x01\x00", 2) + std::string(items) + std::string("\xFF\x00", 2);
}

std::string uvarint(std::uint64_t value) {
    std::string out;
    // Base-128 with the low group first: seven bits per byte, and the high bit set on every byte
    // but the last. 300 becomes 0xAC 0x02.
    for (; value >= 0x80; value >>= 7) {
        out.push_back(static_cast<char>(value | 0x80));
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// A domain item (kind 2) from the parts of a trie.
std::string domainItem(const std::vector<std::uint64_t>& leaves,
                       const std::vector<std::uint64_t>& labelBitmap, std::string_view labels) {
    std::string item = std::string("\x02\x01", 2);
    // Each array is written as a uvarint word count, then its 64-bit words with the most
    // significant byte first. The label length and the labels follow.
    for (const auto* words : {&leaves, &labelBitmap}) {
        item += uvarint(words->size());
        for (std::uint64_t word : *words) {
            for (int shift = 56; shift >= 0; shift -= 8) {
                item.push_back(static_cast<char>(word >> shift));
            }
        }
    }
    return item + uvarint(labels.size()) + std::string(labels);
}

TEST(BinaryRuleSet, RefusesNewerVersionsAndOtherFiles) {
    const std::string content = oneRule(std::string("\x09\x01\x01\xBB", 4));  // port 443
    // The binary reader accepts version 3; 0 and 4 lie outside 1 to 3.
    EXPECT_TRUE(RuleSet::fromBinary(srsFile('\x03', content))->match({.destinationPort = 443}));
    EXPECT_EQ(decodeErrorOf([&] { RuleSet::fromBinary(srsFile('\x04', content)); }),
              "unsupported binary rule-set version 4 (this reader knows versions 1 to 3)");
    EXPECT_EQ(decodeErrorOf([&] { RuleSet::fromBinary(srsFile('\x00', content)); }),
              "unsupported binary rule-set version 0 (this reader knows versions 1 to 3)");
    EXPECT_EQ(decodeErrorOf([] { RuleSet::fromBinary("{\"rules\": []}"); }),
              R"(not a binary rule set: it does not begin with "SRS" and a version)");
    // "SRS" alone lacks the version byte and is refused like any other non-binary input.
    EXPECT_EQ(decodeErrorOf([] { RuleSet::fromBinary("SRS"); }),
              R"(not a binary rule set: it does not begin with "SRS" and a version)");
}

TEST(BinaryRuleSet, RefusesItemsItCannotMatchByName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x0B\x01\x03"
                     "abc",
                     6),
         "rules[0]: unsupported item process_name (11)"},
        {std::string("\x0E\x01\x01"
                     "w",
                     4),
         "rules[0]: unsupported item wifi_ssid (14)"},
        {std::string("\x10\x00", 2), "rules[0]: unsupported item adguard_domain (16)"},
        {std::string("\x13", 1), "rules[0]: unsupported item network_is_expensive (19)"},
        {std::string("\x28", 1), "rules[0]: unknown item type (40)"},
        {std::string("\x09\x01\x01\xBB\x09\x00", 6), "rules[0].port: repeated item"},
        {std::string("\x01\x01\x04icmp", 7),
         R"(rules[0].network: invalid network "icmp" (expected "tcp" or "udp"))"},
        {std::string("\x0A\x01\x01x", 4), R"(rules[0].port_range: invalid range "x")"},
        {std::string("\x06\x02", 2), "rules[0].ip_cidr: unsupported IP set version 2"},
    };
    for (const auto& [items, expected] : cases) {
        // Each case becomes the only rule of a version-1 file. The message carries the rule path
        // and the item's name or number.
        EXPECT_EQ(decodeErrorOf([&] { RuleSet::fromBinary(srsFile('\x01', oneRule(items))); }),
                  "invalid binary rule set: " + expected);
    }
    EXPECT_EQ(decodeErrorOf(
                  [] { RuleSet::fromBinary(srsFile('\x01', std::string("\x01\x02\xFF\x00", 4))); }),
              "invalid binary rule set: rules[0]: unknown rule kind 2");
    // A byte after the last rule is an error, not ignored.
    EXPECT_EQ(decodeErrorOf([] { RuleSet::fromBinary(srsFile('\x01', oneRule("") + "x")); }),
              "invalid binary rule set: data after the last rule");
}

// Version 2 and later spell a dotless suffix with the 0x0A mark.
TEST(BinaryRuleSet, ReadsTheDotlessSuffixMarkOfVersionTwo) {
    const DomainTrie trie = DomainTrie::fromNames({"exact.example"}, {"name.example"});
    // fromNames spells the dotless suffix with the name mark, so this trie has the marked form
    // that version 2 allows.
    ASSERT_NE(trie.labels().find(DomainTrie::kNameMark), std::string::npos);

    const std::string file = srsFile(
        '\x02', oneRule(domainItem(trie.leafWords(), trie.labelBitmapWords(), trie.labels())));
    const auto set = RuleSet::fromBinary(file);
    EXPECT_TRUE(set->match(domainMetadata("name.example")));
    EXPECT_TRUE(set->match(domainMetadata("a.name.example")));
    EXPECT_FALSE(set->match(domainMetadata("aname.example")));
    EXPECT_TRUE(set->match(domainMetadata("exact.example")));
    EXPECT_FALSE(set->match(domainMetadata("a.exact.example")));
    EXPECT_EQ(Json::parse(decompileRuleSet(file))["rules"][0]["domain_suffix"],
              Json::array({"name.example"}));
    // Compiled again, it is written in the version-1 form.
    const std::string recompiled = compileRuleSet(decompileRuleSet(file));
    // Byte 3 is the version byte that follows "SRS".
    EXPECT_EQ(recompiled[3], '\x01');
    EXPECT_TRUE(RuleSet::fromBinary(recompiled)->match(domainMetadata("a.name.example")));
    EXPECT_FALSE(RuleSet::fromBinary(recompiled)->match(domainMetadata("aname.example")));
}

// Damaged files fail with a DecodeError and nothing worse: cut short, with
// flipped bits, and with damaged content inside a sound zlib stream.
TEST(BinaryRuleSet, DamagedFilesFailCleanly) {
    std::mt19937 random(20240611);
    auto probe = [](const std::string& bytes) {
        try {
            const auto set = RuleSet::fromBinary(bytes);
            set->match({.domain = "www.bilibili.com",
                        .destinationIp = address_v4(0x05010203),
                        .destinationPort = 443});
            set->match({.domain = "a.b.c.d.e.f.g", .destinationIp = address_v6::loopback()});
            decompileRuleSet(bytes);
        } catch (const DecodeError&) {
        }
    };
    for (const char* name : {"geosite-bilibili.srs", "geosite-google.srs", "geoip-ad.srs"}) {
        const std::string file = readFixture(name);
        // The step grows with the length (1 + length / 64), so long files are cut at fewer points.
        // Every strict prefix must throw.
        for (std::size_t length = 0; length < file.size(); length += 1 + length / 64) {
            EXPECT_THROW(RuleSet::fromBinary(file.substr(0, length)), DecodeError)
                << name << " cut at " << length;
        }
        for (int round = 0; round < 300; ++round) {
            std::string damaged = file;
            damaged[random() % damaged.size()] ^= static_cast<char>(1 << (random() % 8));
            probe(damaged);
        }
        // Damage done to the inflated content and then re-deflated passes the zlib layer and
        // reaches the content parser. round % 3 picks a truncation, one to three bit flips, or one
        // overwritten byte.
        const std::string content = inflated(file);
        for (int round = 0; round < 1500; ++round) {
            std::string damaged = content;
            switch (round % 3) {
                case 0:
                    damaged.resize(random() % damaged.size());
                    break;
                case 1:
                    for (int flips = 1 + random() % 3; flips > 0; --flips) {
                        damaged[random() % damaged.size()] ^=
                            static_cast<char>(1 << (random() % 8));
                    }
                    break;
                default:
                    damaged[random() % damaged.size()] = static_cast<char>(random());
                    break;
            }
            probe(srsFile('\x01', damaged));
        }
    }
}

// Counts that the content can hold but memory should not: each fails with a
// clear error before anything of their size is allocated (a vector of 250
// million strings alone would take 8 GB).
TEST(BinaryRuleSet, HostileCountsFailWithinABudgetProportionateToTheFile) {
    struct Case {
        const char* name;
        std::string head;
        std::string unit;
        std::size_t times;
        std::string error;
    };
    // The rule count and rule bytes shared by the cases that append an item kind and a count after
    // them.
    const std::string oneDefaultRule("\x01\x00", 2);
    const Case cases[] = {
        {"250 million empty networks in about 250 KB",
         oneDefaultRule + "\x01" + uvarint(250'000'000), std::string(1, '\0'), 250'000'000,
         "content larger than "},
        {"85 million rules in about 250 KB", uvarint(85'000'000), std::string("\x00\xFF\x00", 3),
         85'000'000, "content larger than "},
        {"30 million empty domain keywords in about 30 KB",
         oneDefaultRule + "\x03" + uvarint(30'000'000), std::string(1, '\0'), 30'000'000,
         "decoding would take more than "},
        {"10 million rules in about 30 KB", uvarint(10'000'000), std::string("\x00\xFF\x00", 3),
         10'000'000, "decoding would take more than "},
        {"1 million rules in about 3 KB", uvarint(1'000'000), std::string("\x00\xFF\x00", 3),
         1'000'000, "decoding would take more than "},
        {"10,000 domain regexes in about 20 KB", oneDefaultRule + "\x04" + uvarint(10'000),
         std::string("\x01"
                     "a",
                     2),
         10'000, "decoding would take more than "},
        {"a trie of 3 million words in about 24 KB",
         oneDefaultRule + "\x02\x01" + uvarint(3'000'000), std::string(8, '\0'), 3'000'000,
         "decoding would take more than "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every crafted file must stay under 300,000 bytes, so each refusal is triggered by counts
        // far out of proportion to a small file.
        const std::string file = srsOfRepeats(c.head, c.unit, c.times);
        EXPECT_LT(file.size(), 300'000u);
        const std::string error = decodeErrorOf([&] { RuleSet::fromBinary(file); });
        // Either message must appear, and each names its limit with " (the limit for ".
        EXPECT_TRUE(error.starts_with("invalid binary rule set: " + c.error)) << error;
        EXPECT_NE(error.find(" (the limit for "), std::string::npos) << error;
    }
}

// A chain of 200,000 labels with a key ending at every node: a file of a few
// hundred bytes whose keys would take 20 GB as names.
TEST(BinaryRuleSet, TrieKeysAreChargedToTheBudget) {
    constexpr std::size_t kLabels = 200'000;
    static_assert(kLabels % 64 == 0);  // the last node's bits start a word
    // 200,001 nodes (the root plus the chain) need (200,001 + 63) / 64 = 3,126 words. All bits
    // start as keys.
    std::vector<std::uint64_t> leaves((kLabels + 1 + 63) / 64, ~std::uint64_t{0});
    leaves[0] &= ~std::uint64_t{1};  // the root is no key
    // Node 200,000 is bit 0 of word 3,125, so the last word holds only that node's key.
    leaves.back() = 1;
    // Every node but the last: a zero bit for its one child, then its closing one.
    std::vector<std::uint64_t> bitmap((2 * kLabels + 1 + 63) / 64, 0xAAAAAAAAAAAAAAAA);
    bitmap.back() = 1;
    // As names, the keys would total 1 + 2 + … + 200,000 ≈ 2·10^10 characters.
    const std::string file =
        srsFile('\x01', oneRule(domainItem(leaves, bitmap, std::string(kLabels, 'a'))));
    const std::string error = decodeErrorOf([&] { RuleSet::fromBinary(file); });
    EXPECT_TRUE(error.starts_with("invalid binary rule set: decoding would take more than "))
        << error;

    // The same chain, short, decodes: every run of a's is a name.
    const std::string shortChain =
        srsFile('\x01', oneRule(domainItem({0b11110}, {0b110101010}, "aaaa")));
    const auto set = RuleSet::fromBinary(shortChain);
    EXPECT_TRUE(set->match(domainMetadata("aaa")));
    // "aaaaa" is longer than the chain, so it is not a key.
    EXPECT_FALSE(set->match(domainMetadata("aaaaa")));
}

// The published sets decode well within their budget, regexes included.
TEST(BinaryRuleSet, PublishedSetsFitTheirBudget) {
    for (const char* name : {"geosite-cn.srs", "geoip-cn.srs", "geosite-google.srs"}) {
        EXPECT_NO_THROW(RuleSet::fromBinary(readFixture(name))) << name;
    }
}

// About a million levels in 2 MB: refused by its depth, before any part of
// the decoder walks into it.
TEST(SourceRuleSet, RefusesValuesNestedWithoutBound) {
    const std::size_t levels = 1'000'000;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    // Deep arrays as a rule field, as the version and as a rule type: each must be refused by
    // depth wherever it sits.
    for (const std::string& text : {R"({"version": 1, "rules": [{"port": )" + deep + "}]}",
                                    R"({"version": )" + deep + R"(, "rules": []})",
                                    R"({"version": 1, "rules": [{"type": )" + deep + "}]}"}) {
        const std::string error = decodeErrorOf([&] { RuleSet::fromSource(text); });
        EXPECT_TRUE(error.starts_with("values nested more than 128 levels deep: row 1, column "))
            << error.substr(0, 200);
    }
    // Nesting up to the limit decodes; a logical rule nests two levels a step.
    std::string logical = R"({"port": 1})";
    // The 32 logical wraps add 64 levels. With the document, its rules list and the innermost
    // object, that makes 67, below 128.
    for (int i = 0; i < 32; ++i) {
        logical = R"({"type": "logical", "mode": "or", "rules": [)" + logical + "]}";
    }
    EXPECT_TRUE(RuleSet::fromSource(R"({"version": 1, "rules": [)" + logical + "]}")
                    ->match({.destinationPort = 1}));
}

}  // namespace
}  // namespace kenvor::proxy::test
