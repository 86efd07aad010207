/*
 * Tests how proxy nodes and the automatic group are picked out of a JSON configuration, and which
 * region a node's tag places it in. parseNodes walks the outbounds array in order and keeps every
 * entry with a string type and tag whose type is not a group or built-in kind. It throws
 * DecodeError naming the path of a field of the wrong kind. parseAutoNode returns the first
 * urltest entry with a non-empty string tag. A KnNode's region is the first row of regionTable
 * with an alias contained in its tag, or fallbackRegion when none matches.
 */
#include <gtest/gtest.h>

#include "app/tunnel/nodes.h"

// Nodes and the automatic group as read from the service's configuration
// document, and the region each node's tag names.

namespace kenvor {
namespace {

Json outbound(const char* type, const char* tag) {
    return {{"type", type}, {"tag", tag}};
}

// The outbounds value may be of any JSON kind, so the tests can feed wrong shapes.
Json configWith(Json outbounds) {
    return {{"log", {{"level", "info"}}}, {"outbounds", std::move(outbounds)}};
}

// A flat copy of a node's fields; the defaulted == lets EXPECT_EQ compare whole vectors of them.
struct NodeFields {
    std::string tag;
    std::optional<std::string> server;
    std::optional<qint64> port;

    bool operator==(const NodeFields&) const = default;
};

// An absent server or port stays absent, so a missing field cannot be mistaken for an empty one.
std::vector<NodeFields> fieldsOf(const QList<KnNode>& nodes) {
    std::vector<NodeFields> fields;
    for (const KnNode& node : nodes) {
        fields.push_back(
            {node.tag().toStdString(),
             node.server() ? std::optional(node.server()->toStdString()) : std::nullopt,
             node.serverPort()});
    }
    return fields;
}

// gtest finds this by argument-dependent lookup and uses it to print values in failure messages;
// "-" marks an absent server or port.
void PrintTo(const NodeFields& node, std::ostream* out) {
    *out << node.tag << "@" << node.server.value_or("-") << ":"
         << (node.port ? std::to_string(*node.port) : "-");
}

// selector, urltest, direct, block, dns and dns-out entries are dropped. The shadowsocks, vmess
// and trojan entries keep document order, and the trojan entry without server fields gets empty
// ones.
TEST(Nodes, TheServiceDocumentYieldsItsProxiesInOrderAndTheAutoGroup) {
    const Json config = configWith({
        {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"auto", "香港 01", "Tokyo 02"}}},
        {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"香港 01", "Tokyo 02"}}},
        {{"type", "shadowsocks"},
         {"tag", "香港 01"},
         {"server", "127.0.0.1"},
         {"server_port", 8388},
         {"method", "aes-128-gcm"},
         {"password", "x"}},
        outbound("direct", "direct"),
        {{"type", "vmess"}, {"tag", "Tokyo 02"}, {"server", "127.0.0.2"}, {"server_port", 443}},
        outbound("block", "block"),
        outbound("dns", "dns-out"),
        outbound("dns-out", "dns-legacy"),
        {{"type", "trojan"}, {"tag", "node 7"}},
    });
    const std::vector<NodeFields> expected = {
        {"香港 01", "127.0.0.1", 8388}, {"Tokyo 02", "127.0.0.2", 443}, {"node 7", {}, {}}};
    EXPECT_EQ(fieldsOf(parseNodes(config)), expected);
    // The auto node is the urltest group itself, with neither server nor port.
    const std::optional<KnNode> autoNode = parseAutoNode(config);
    ASSERT_TRUE(autoNode.has_value());
    EXPECT_EQ(autoNode->tag(), "auto");
    EXPECT_FALSE(autoNode->server().has_value());
    EXPECT_FALSE(autoNode->serverPort().has_value());
}

TEST(Nodes, ShapesThatAreNotNodesAreSkipped) {
    struct Case {
        const char* what;
        Json config;
        std::vector<NodeFields> nodes;
    };
    // Wrong shapes yield no nodes rather than an error: a non-object document, non-array
    // outbounds, non-object entries, and a missing or null type or tag. The type is compared
    // exactly, so "Direct" is kept. A port is truncated toward zero, 1080.9 to 1080 and −2.5 to
    // −2, with no range check. Duplicate tags are both kept.
    const std::vector<Case> cases = {
        {"no outbounds", Json::object(), {}},
        {"a document that is no object", Json::array({outbound("socks", "a")}), {}},
        {"outbounds as an object", configWith({{"a", outbound("socks", "a")}}), {}},
        {"outbounds as text", configWith("socks"), {}},
        {"entries that are no objects",
         configWith({"socks", 5, nullptr, Json::array({"socks", "a"}), outbound("socks", "a")}),
         {{"a", {}, {}}}},
        {"absent or null type or tag",
         configWith({{{"tag", "no type"}},
                     {{"type", "socks"}},
                     {{"type", nullptr}, {"tag", "null type"}},
                     {{"type", "socks"}, {"tag", nullptr}},
                     outbound("socks", "b")}),
         {{"b", {}, {}}}},
        {"each group and built-in type",
         configWith({outbound("selector", "s"), outbound("urltest", "u"), outbound("direct", "d"),
                     outbound("block", "b"), outbound("dns", "n"), outbound("dns-out", "o"),
                     outbound("Direct", "capital"), outbound("http", "h")}),
         {{"capital", {}, {}}, {"h", {}, {}}}},
        {"a fractional port is truncated, a null server is absent",
         configWith(
             {{{"type", "socks"}, {"tag", "f"}, {"server", nullptr}, {"server_port", 1080.9}},
              {{"type", "socks"}, {"tag", "g"}, {"server", "h"}, {"server_port", -2.5}}}),
         {{"f", {}, 1080}, {"g", "h", -2}}},
        {"two outbounds with one tag",
         configWith({{{"type", "socks"}, {"tag", "same"}, {"server", "127.0.0.1"}},
                     {{"type", "http"}, {"tag", "same"}, {"server", "127.0.0.2"}}}),
         {{"same", "127.0.0.1", {}}, {"same", "127.0.0.2", {}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fieldsOf(parseNodes(c.config)), c.nodes) << c.what;
    }
}

TEST(Nodes, AValueOfTheWrongKindIsADecodeErrorNamingIt) {
    struct Case {
        Json entry;
        std::string message;
    };
    // The index counts every entry, so the direct entry at 0 puts the faulty one at [1].
    const std::vector<Case> cases = {
        {{{"type", 7}, {"tag", "a"}}, "$.outbounds[1].type: expected string"},
        {{{"type", "socks"}, {"tag", true}}, "$.outbounds[1].tag: expected string"},
        {{{"type", "socks"}, {"tag", "a"}, {"server", 127}},
         "$.outbounds[1].server: expected string"},
        {{{"type", "socks"}, {"tag", "a"}, {"server_port", "1080"}},
         "$.outbounds[1].server_port: expected number"},
    };
    for (const Case& c : cases) {
        const Json config = configWith({outbound("direct", "direct"), c.entry});
        try {
            parseNodes(config);
            ADD_FAILURE() << c.entry.dump() << " was accepted";
        } catch (const DecodeError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // A group is skipped before its other fields are read.
    const Json group = {{"type", "selector"}, {"tag", "proxy"}, {"server_port", "x"}};
    // Because the type is checked first, a group with a bad server_port is skipped without an
    // error.
    EXPECT_TRUE(parseNodes(configWith(Json::array({group}))).isEmpty());
}

TEST(Nodes, TheAutoNodeIsTheFirstUrlTestGroupWithATag) {
    struct Case {
        const char* what;
        Json config;
        std::optional<QString> tag;
    };
    // Entries that are not objects are skipped; "urltest" as a bare string is passed over. A tag
    // that is empty, missing or not a string is also passed over, without the DecodeError that
    // parseNodes raises for it. A type of another case or kind matches nothing.
    const std::vector<Case> cases = {
        {"no outbounds", Json::object(), std::nullopt},
        {"outbounds as an object", configWith({{"auto", outbound("urltest", "auto")}}),
         std::nullopt},
        {"no url test group", configWith(Json::array({outbound("selector", "proxy")})),
         std::nullopt},
        {"the first of two",
         configWith({"urltest", outbound("urltest", "fast"), outbound("urltest", "auto")}),
         QStringLiteral("fast")},
        {"an empty or missing tag is passed over",
         configWith({outbound("urltest", ""),
                     {{"type", "urltest"}},
                     {{"type", "urltest"}, {"tag", 5}},
                     outbound("urltest", "second")}),
         QStringLiteral("second")},
        {"the type is compared exactly",
         configWith({outbound("URLTest", "upper"), {{"type", 1}, {"tag", "number"}}}),
         std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<KnNode> node = parseAutoNode(c.config);
        EXPECT_EQ(node ? std::optional(node->tag()) : std::nullopt, c.tag) << c.what;
    }
}

TEST(Regions, TheTableHoldsEightRegionsInMatchingOrderAndAFallback) {
    struct Row {
        const char* flag;
        const char* name;
        QStringList aliases;
    };
    const std::vector<Row> expected = {
        {"🇭🇰", "香港", {"香港", "HK", "Hong"}},
        {"🇯🇵", "日本", {"日本", "东京", "大阪", "JP", "Japan", "Tokyo", "Osaka"}},
        {"🇸🇬", "新加坡", {"新加坡", "狮城", "SG", "Singapore"}},
        {"🇰🇷", "韩国", {"韩国", "首尔", "KR", "Korea", "Seoul"}},
        {"🇺🇸", "美国", {"美国", "美西", "美东", "US", "USA", "United States", "Los", "San Jose"}},
        {"🇹🇼", "台湾", {"台湾", "臺灣", "台北", "TW", "Taiwan", "Taipei"}},
        {"🇬🇧", "英国", {"英国", "UK", "London"}},
        {"🇩🇪", "德国", {"德国", "DE", "Germany", "Frankfurt"}},
    };
    // _Region is the table's row type; rows are in matching order.
    const QList<_Region>& table = regionTable();
    ASSERT_EQ(table.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const _Region& region = table[static_cast<qsizetype>(i)];
        EXPECT_EQ(region.flag, QString::fromUtf8(expected[i].flag)) << i;
        EXPECT_EQ(region.name, QString::fromUtf8(expected[i].name)) << i;
        EXPECT_EQ(region.aliases, expected[i].aliases) << i;
        // Every alias on its own places a tag in its region.
        for (const QString& alias : expected[i].aliases) {
            // The alias is padded on both sides to show that it matches anywhere in the tag.
            const KnNode node(QStringLiteral("node ") + alias + QStringLiteral(" 01"), {}, {});
            EXPECT_EQ(node.region(), region.name) << alias.toStdString();
            EXPECT_EQ(node.flag(), region.flag) << alias.toStdString();
        }
    }
    EXPECT_EQ(fallbackRegion().flag, QStringLiteral("🌐"));
    EXPECT_EQ(fallbackRegion().name, QStringLiteral("其他"));
    // The fallback has no aliases, so no tag can match it by name.
    EXPECT_TRUE(fallbackRegion().aliases.isEmpty());
}

TEST(Regions, TagsMatchTheEarliestRegionCaseSensitively) {
    struct Case {
        const char* tag;
        const char* region;
        const char* flag;
    };
    // Regions are tried in table order, and the first region with any contained alias wins. "Tokyo
    // HK" has a Japan alias first in the text, but the Hong Kong row comes earlier, so it gives
    // 香港. Matching is plain substring, so "NODE-1" holds "DE" and "AUSTRALIA" holds "US". It is
    // case-sensitive, so "hong kong" and "tokyo" fall back. "San Francisco" matches no alias,
    // since only "San Jose" is listed.
    const std::vector<Case> cases = {
        {"NODE-1", "德国", "🇩🇪"},        // holds "DE"
        {"Tokyo HK", "香港", "🇭🇰"},      // Hong Kong comes first in the table
        {"台北 HK 中转", "香港", "🇭🇰"},  // likewise
        {"JP-US relay", "日本", "🇯🇵"},  {"AUSTRALIA 1", "美国", "🇺🇸"},  // holds "US"
        {"node 7", "其他", "🌐"},        {"hong kong 2", "其他", "🌐"},  // "Hong" with a capital only
        {"tokyo", "其他", "🌐"},         {"", "其他", "🌐"},
        {"Los Angeles", "美国", "🇺🇸"},  {"San Jose 03", "美国", "🇺🇸"},
        {"San Francisco", "其他", "🌐"}, {"狮城 IPLC", "新加坡", "🇸🇬"},
        {"臺灣 01", "台湾", "🇹🇼"},      {"London UK", "英国", "🇬🇧"},
    };
    for (const Case& c : cases) {
        const KnNode node(QString::fromUtf8(c.tag), QStringLiteral("127.0.0.1"), 1);
        EXPECT_EQ(node.region(), QString::fromUtf8(c.region)) << c.tag;
        EXPECT_EQ(node.flag(), QString::fromUtf8(c.flag)) << c.tag;
        // An unmatched tag yields the fallbackRegion object itself, not a copy, which the address
        // comparison checks.
        EXPECT_EQ(&node._region() == &fallbackRegion(), std::string(c.region) == "其他") << c.tag;
    }
}

}  // namespace
}  // namespace kenvor
