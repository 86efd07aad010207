/*
 * Checks three things against fixed expected values. RateMeter turns successive running totals
 * into per-sample rates. ProxiedTrafficMeter sums per-connection growth of proxied connections
 * only. ClashConnection::fromJson reads the control API's connection entries, and
 * ClashApiEndpoint::base builds the API's address. The expected ConnectionStats are written as
 * rates first, then totals, matching the order PrintTo prints them in.
 */
#include <gtest/gtest.h>

#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/connection_stats.h"

// Connection counters of the control API turned into proxied totals, and
// totals turned into per-second rates.

namespace kenvor {

// gtest finds PrintTo in the type's namespace and uses it to show ConnectionStats when an
// EXPECT_EQ fails.
void PrintTo(const ConnectionStats& stats, std::ostream* out) {
    *out << "rates " << stats.upRate << "/" << stats.downRate << " totals " << stats.upTotal << "/"
         << stats.downTotal;
}

namespace {

// Builds a connection whose last field is true, the proxied flag that the counting depends on.
ClashConnection proxied(const char* id, qint64 upload, qint64 download) {
    return {QString::fromLatin1(id), upload, download, true};
}

// Each step feeds the running totals and expects the growth as rate. For example, up 1000 then
// 1500 gives a rate of 500 and a total of 1500. When a total drops, as down does from 9000 to 100,
// the new value counts as the rate (100) instead of a negative difference.
TEST(RateMeter, RatesAreTheGrowthSinceTheLastSampleAndNeverNegative) {
    struct Step {
        qint64 up;
        qint64 down;
        ConnectionStats expected;
    };
    const std::vector<Step> steps = {
        {1000, 5000, {1000, 5000, 1000, 5000}},  // the first sample is all rate
        {1500, 5000, {500, 0, 1500, 5000}},     {1500, 5000, {0, 0, 1500, 5000}},
        {200, 9000, {200, 4000, 200, 9000}},  // a total that went back starts again
        {200, 100, {0, 100, 200, 100}},         {0, 0, {0, 0, 0, 0}},
    };
    RateMeter meter;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(meter.sample(steps[i].up, steps[i].down), steps[i].expected) << "step " << i;
    }
}

// Without the reset the rate would be 100; after it, 4100 counts in full, as on a first sample.
TEST(RateMeter, ResetMakesTheNextSampleCountInFull) {
    RateMeter meter;
    meter.sample(4000, 7000);
    meter.reset();
    EXPECT_EQ(meter.sample(4100, 7000), (ConnectionStats{4100, 7000, 4100, 7000}));
}

// Trace: "a" growing from 100 to 250 adds 150, and the new "b" adds 10, giving 260. "a" dropping
// to 200/900 adds nothing, but its next poll at 230/950 adds 30/50 from that lowered base, giving
// 290/1070. An empty poll forgets every connection, so "a" at 1/2 afterwards adds 1/2.
TEST(ProxiedTrafficMeter, CountsGrowthPerConnectionAndForgetsClosedOnes) {
    ProxiedTrafficMeter meter;
    meter.update({proxied("a", 100, 1000)});
    EXPECT_EQ(meter.upTotal(), 100);
    EXPECT_EQ(meter.downTotal(), 1000);
    meter.update({proxied("a", 250, 1000), proxied("b", 10, 20)});
    EXPECT_EQ(meter.upTotal(), 260);
    EXPECT_EQ(meter.downTotal(), 1020);
    // A counter that went backwards adds nothing, and what it shows now is the
    // base for the next poll.
    meter.update({proxied("a", 200, 900), proxied("b", 10, 20)});
    EXPECT_EQ(meter.upTotal(), 260);
    EXPECT_EQ(meter.downTotal(), 1020);
    meter.update({proxied("a", 230, 950)});
    EXPECT_EQ(meter.upTotal(), 290);
    EXPECT_EQ(meter.downTotal(), 1070);
    // "b" was forgotten when a poll missed it: seen again, it counts in full.
    meter.update({proxied("b", 15, 25)});
    EXPECT_EQ(meter.upTotal(), 305);
    EXPECT_EQ(meter.downTotal(), 1095);
    meter.update({});
    meter.update({proxied("a", 1, 2)});
    EXPECT_EQ(meter.upTotal(), 306);
    EXPECT_EQ(meter.downTotal(), 1097);
}

// The direct connection grows from 500 to 900 without being counted, and "p", unchanged on the
// second poll, adds nothing more.
TEST(ProxiedTrafficMeter, DirectConnectionsAreNeverCounted) {
    ProxiedTrafficMeter meter;
    meter.update({{QStringLiteral("d"), 500, 600, false}, proxied("p", 1, 2)});
    meter.update({{QStringLiteral("d"), 900, 900, false}, proxied("p", 1, 2)});
    EXPECT_EQ(meter.upTotal(), 1);
    EXPECT_EQ(meter.downTotal(), 2);
}

// As the expected values show, fractional counters are truncated, and missing or null counters
// read as 0. A connection is proxied only when its chains array holds a first string that is
// non-empty and not "direct" in any case; a non-array chains or an empty array is not proxied. A
// missing, empty or null id yields no connection.
TEST(ClashConnections, AreReadFromTheControlApisEntries) {
    struct Case {
        const char* entry;
        std::optional<ClashConnection> expected;
    };
    const auto connection = [](qint64 up, qint64 down, bool isProxied) {
        return std::optional(ClashConnection{QStringLiteral("c1"), up, down, isProxied});
    };
    const std::vector<Case> cases = {
        {R"({"id": "c1", "upload": 10, "download": 20, "chains": ["node-a", "proxy"]})",
         connection(10, 20, true)},
        {R"({"id": "c1", "upload": 10.9, "download": 20.2, "chains": ["node-a"]})",
         connection(10, 20, true)},
        {R"({"id": "c1", "chains": ["node-a"]})", connection(0, 0, true)},
        {R"({"id": "c1", "upload": null, "chains": ["node-a"]})", connection(0, 0, true)},
        {R"({"id": "c1", "upload": 5, "chains": ["direct", "proxy"]})", connection(5, 0, false)},
        {R"({"id": "c1", "upload": 5, "chains": ["DIRECT"]})", connection(5, 0, false)},
        {R"({"id": "c1", "upload": 5, "chains": []})", connection(5, 0, false)},
        {R"({"id": "c1", "upload": 5})", connection(5, 0, false)},
        {R"({"id": "c1", "upload": 5, "chains": "node-a"})", connection(5, 0, false)},
        {R"({"id": "c1", "upload": 5, "chains": [7, null, "node-b"]})", connection(5, 0, true)},
        {R"({"id": "c1", "upload": 5, "chains": ["", "node-b"]})", connection(5, 0, false)},
        {R"({"upload": 5, "chains": ["node-a"]})", std::nullopt},
        {R"({"id": "", "chains": ["node-a"]})", std::nullopt},
        {R"({"id": null, "chains": ["node-a"]})", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<ClashConnection> read = ClashConnection::fromJson(Json::parse(c.entry));
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.entry;
        if (read) {
            EXPECT_EQ(read->id, c.expected->id) << c.entry;
            EXPECT_EQ(read->upload, c.expected->upload) << c.entry;
            EXPECT_EQ(read->download, c.expected->download) << c.entry;
            EXPECT_EQ(read->proxied, c.expected->proxied) << c.entry;
        }
    }
}

// A number id, a string counter, a boolean counter or an entry that is not an object throws
// DecodeError instead of being read as 0.
TEST(ClashConnections, AValueOfTheWrongKindIsADecodeError) {
    for (const char* entry : {R"({"id": 7})", R"({"id": "c1", "upload": "10"})",
                              R"({"id": "c1", "download": true})", R"(["c1"])"}) {
        EXPECT_THROW(ClashConnection::fromJson(Json::parse(entry)), DecodeError) << entry;
    }
}

// Only host and port appear in the base; the secret "s" is left out.
TEST(ClashApiEndpoints, TheBaseHasNoTrailingSlash) {
    EXPECT_EQ((ClashApiEndpoint{QStringLiteral("127.0.0.1"), 9090, QStringLiteral("s")}.base()),
              QStringLiteral("http://127.0.0.1:9090"));
}

}  // namespace
}  // namespace kenvor
