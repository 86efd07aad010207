/*
 * Tests the pure helpers of the nodes screen: fitting node cards into a width, ordering nodes by
 * latency, grouping tags into regions, and filtering by region, favourites and a search query. It
 * also covers the latency pill's look and the toast after a pick. Nodes are built from tags alone
 * on one local address and port, so the tags decide every result.
 */
#include "app/screens/nodes_logic.h"

#include <gtest/gtest.h>

namespace kenvor {
namespace {

// Every node gets the same address and port, so only the tag varies.
QList<KnNode> nodesTagged(const QStringList& tags) {
    QList<KnNode> nodes;
    for (const QString& tag : tags)
        nodes.append(KnNode(tag, QStringLiteral("127.0.0.1"), 21001));
    return nodes;
}

QStringList tagsOf(const QList<KnNode>& nodes) {
    QStringList tags;
    for (const KnNode& node : nodes)
        tags.append(node.tag());
    return tags;
}

// The expected widths fit a 12-wide gap between cards, rounded down. For 700, four columns give
// (700 − 36) / 4 = 166. For 635, four would give 149, so three give (635 − 24) / 3 = 203. At 250
// two columns are still expected, at 119.
TEST(NodesLogic, TheGridTakesTheMostColumnsWhoseCardsStayAtLeast150Wide) {
    const struct {
        int width;
        int columns;
        int cardWidth;
    } cases[] = {
        {700, 4, 166}, {636, 4, 150}, {635, 3, 203}, {600, 3, 192},
        {474, 3, 150}, {473, 2, 230}, {400, 2, 194}, {250, 2, 119},
    };
    for (const auto& c : cases) {
        const NodeGrid grid = nodeGrid(c.width);
        EXPECT_EQ(grid.columns, c.columns) << c.width;
        EXPECT_EQ(grid.cardWidth, c.cardWidth) << c.width;
    }
}

// "SG-01" has no entry and sorts as untested, while "US-01" maps to no value and sorts as failed,
// after it. The tie between "HK-01" and "HK-02" at 40 is broken by tag.
TEST(NodesLogic, MeasuredNodesComeFirstThenUntestedThenFailedAndEqualTimesByTag) {
    const QList<KnNode> nodes = nodesTagged({"US-01", "HK-02", "JP-01", "SG-01", "HK-01", "KR-01"});
    const NodeLatencies latencies{
        {"US-01", std::nullopt}, {"HK-02", 40}, {"JP-01", 300}, {"HK-01", 40}, {"KR-01", 149}};
    EXPECT_EQ(tagsOf(sortedNodes(nodes, latencies)),
              QStringList({"HK-01", "HK-02", "KR-01", "JP-01", "SG-01", "US-01"}));
    EXPECT_EQ(latencySortKey(latencies, "SG-01"), kUntestedLatencyKey);
    EXPECT_EQ(latencySortKey(latencies, "US-01"), kFailedLatencyKey);
    EXPECT_EQ(latencySortKey(latencies, "JP-01"), 300);
}

// Tags with no known region, such as "Mars-1" and "Moon-1", fall into one shared region. Having
// two, it sorts ahead of the single "SG-01".
TEST(NodesLogic, RegionsByCountThenByUntranslatedName) {
    const struct {
        const char* what;
        QStringList tags;
        QStringList regions;
    } cases[] = {
        // "日本" (U+65E5) sorts before "香港" (U+9999), whatever the language.
        {"three each", {"HK-01", "JP-01", "HK-02", "JP-02", "HK-03", "JP-03"}, {"日本", "香港"}},
        {"four Hong Kong",
         {"JP-01", "HK-01", "JP-02", "HK-02", "JP-03", "HK-03", "HK-04"},
         {"香港", "日本"}},
        {"unknown places", {"Mars-1", "SG-01", "Moon-1"}, {"其他", "新加坡"}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regionsOf(nodesTagged(c.tags)), c.regions) << c.what;
    }
}

// The query is trimmed and matched case-insensitively against the tag or its region's name. Region
// and favourite filters combine with it, so all the given conditions must hold.
TEST(NodesLogic, TheFilterMatchesRegionFavouritesAndTheQuery) {
    const QList<KnNode> nodes =
        nodesTagged({"HK-01", "香港 高速 02", "JP-01", "东京 03", "Singapore 1"});
    const QStringList favorites{"JP-01", "香港 高速 02"};
    const struct {
        const char* what;
        NodeFilter filter;
        QStringList shown;
    } cases[] = {
        {"no filter", {}, {"HK-01", "香港 高速 02", "JP-01", "东京 03", "Singapore 1"}},
        {"hk ignores case, not a Chinese-only tag", {.query = " hk "}, {"HK-01"}},
        {"the region's name", {.query = "香港"}, {"HK-01", "香港 高速 02"}},
        {"the English region name matches no region", {.query = "hong kong"}, {}},
        {"part of a tag", {.query = "SINGA"}, {"Singapore 1"}},
        {"a region", {.region = QStringLiteral("日本")}, {"JP-01", "东京 03"}},
        {"favourites", {.favoritesOnly = true}, {"香港 高速 02", "JP-01"}},
        {"favourites of a region",
         {.favoritesOnly = true, .region = QStringLiteral("日本")},
         {"JP-01"}},
        {"a region and a query", {.query = "03", .region = QStringLiteral("香港")}, {}},
    };
    for (const auto& c : cases) {
        QStringList shown;
        for (const KnNode& node : nodes) {
            if (nodeShown(node, c.filter, favorites))
                shown.append(node.tag());
        }
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

// Thresholds from the cases: under 150 is Fast, 150 to 299 Medium, 300 and up Slow. The spinner
// shows only for an untested tag while testing, and a known result keeps its look during testing.
TEST(NodesLogic, TheLatencyPillHasSixLooks) {
    using Pill = NodesLogic::DelayPill;
    const NodeLatencies latencies{{"failed", std::nullopt},
                                  {"fast", 149},
                                  {"medium", 150},
                                  {"mediumTop", 299},
                                  {"slow", 300}};
    const struct {
        bool testing;
        const char* tag;
        Pill pill;
    } cases[] = {
        {true, "untested", Pill::Spinner}, {false, "untested", Pill::Untested},
        {false, "failed", Pill::Failed},   {true, "failed", Pill::Failed},
        {false, "fast", Pill::Fast},       {true, "fast", Pill::Fast},
        {false, "medium", Pill::Medium},   {false, "mediumTop", Pill::Medium},
        {false, "slow", Pill::Slow},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NodesLogic::delayPillOf(c.testing, latencies, c.tag), c.pill)
            << c.tag << (c.testing ? " while testing" : "");
    }
}

// Both flags true gives no toast. Otherwise the first flag chooses between the two messages.
TEST(NodesLogic, APickTellsOnlyWhatDidNotSwitchTheRunningCore) {
    EXPECT_EQ(NodesLogic::selectToast(false, false), QStringLiteral("nodes.setPreferred"));
    EXPECT_EQ(NodesLogic::selectToast(true, false), QStringLiteral("nodes.switchFailed"));
    EXPECT_EQ(NodesLogic::selectToast(true, true), std::nullopt);
}

}  // namespace
}  // namespace kenvor
