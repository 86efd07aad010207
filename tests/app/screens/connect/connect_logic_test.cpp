// The connect view's logic without a window: the speed chart's sampling,
// scale and drawing, the quota headline, and the texts and decisions of the
// view.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "app/components/speed_chart.h"
#include "app/components/usage_headline.h"
#include "app/core/format.h"
#include "app/core/i18n.h"
#include "app/models/models.h"
#include "app/screens/connect_logic.h"

namespace kenvor {
namespace {

// Switches the locale to English before each test so the texts compare against English strings.
// The controller lives as long as the test.
class English : public ::testing::Test {
protected:
    void SetUp() override { _locale.setLocale(AppLocale::en); }

private:
    LocaleController _locale;
};

// ---- speed chart -------------------------------------------------------------

TEST(SpeedSeries, SamplesOnlyWhenTheAnimationStartsOverWhileConnected) {
    // A sample is taken only when the animation value drops below the previous one, meaning it
    // started over, while connected. From 0.98 to 0.02 samples; from 0.97 to 0.03 while
    // disconnected does not. Each sample stores the down and up values passed, 300 and 20.
    const struct {
        double value;
        bool connected;
        bool sampled;
    } ticks[] = {
        {0.10, true, false},  {0.55, true, false},
        {0.98, true, false},  {0.02, true, true},  // started over
        {0.40, true, false},  {0.97, false, false},
        {0.03, false, false},  // started over, not connected
        {0.60, true, false},  {0.01, true, true},
    };
    SpeedSeries series;
    int expected = 0;
    for (const auto& tick : ticks) {
        EXPECT_EQ(series.tick(tick.value, tick.connected, 300, 20), tick.sampled) << tick.value;
        // Keeps a running count of expected samples, so both series are checked after every tick.
        expected += tick.sampled ? 1 : 0;
        EXPECT_EQ(series.down().size(), expected);
        EXPECT_EQ(series.up().size(), expected);
    }
    EXPECT_EQ(series.down(), QList<double>({300, 300}));
    EXPECT_EQ(series.up(), QList<double>({20, 20}));
}

// Each series holds 60 samples. After 75 samples the oldest kept is number 15 (75 - 60), and clear
// empties both series.
TEST(SpeedSeries, KeepsTheLatestSixtySamplesOfEachSeries) {
    SpeedSeries series;
    for (int i = 0; i < 75; ++i) {
        series.sample(i, 1000 + i);
        EXPECT_EQ(series.down().size(), std::min(i + 1, 60));
    }
    EXPECT_EQ(series.down().first(), 15);
    EXPECT_EQ(series.down().last(), 74);
    EXPECT_EQ(series.up().first(), 1015);
    EXPECT_EQ(series.up().last(), 1074);
    series.clear();
    EXPECT_TRUE(series.down().isEmpty());
    EXPECT_TRUE(series.up().isEmpty());
}

TEST(SpeedChartPoints, ScaleAndPositionsFollowTheSamplesAndTheProgress) {
    // With room for 60 samples, 590 px gives 59 steps of 10 px. 100 of the 108 px hold values,
    // leaving 8 px above.
    const QSizeF size(590, 108);  // one step is 10 px; 100 px of height for values
    const double step = 10;
    const struct {
        const char* name;
        QList<double> down;
        QList<double> up;
        double progress;
        // top is 1.15 times the largest value in either series: 400 gives 460, and an up value of
        // 1000 gives 1150. With all zeros it is 1.15, as if the largest were 1.
        double top;
    } cases[] = {
        {"all zero", {0, 0, 0}, {0, 0, 0}, 0.0, 1.15},
        {"down largest", {100, 200, 400}, {10, 20, 30}, 0.5, 460},
        {"up largest", {100, 200, 50}, {10, 1000, 30}, 1.0, 1150},
    };
    for (const auto& c : cases) {
        const SpeedChartPoints points = speedChartPoints(c.down, c.up, 60, c.progress, size);
        EXPECT_DOUBLE_EQ(points.top, c.top) << c.name;
        ASSERT_EQ(points.down.size(), c.down.size()) << c.name;
        ASSERT_EQ(points.up.size(), c.up.size()) << c.name;
        const qsizetype n = c.down.size();
        // Cubic ease-out of the progress. At 0.5 it gives 1 - 0.125 = 0.875, so the newest down
        // point of the second case sits at 200 + 200 * 0.875 = 375.
        const double eased = 1 - std::pow(1 - c.progress, 3);
        for (qsizetype i = 0; i < n; ++i) {
            // Every point moves left by the progress of one step. The newest point sits at 590 -
            // 0.5 * 10 = 585 at progress 0.5.
            const double x = size.width() - (n - i - 1 + c.progress) * step;
            EXPECT_NEAR(points.down[i].x(), x, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(points.up[i].x(), x, 1e-9) << c.name << " " << i;
            // The newest sample eases from the one before it.
            const double down =
                i < n - 1 ? c.down[i] : c.down[i - 1] + (c.down[i] - c.down[i - 1]) * eased;
            const double up = i < n - 1 ? c.up[i] : c.up[i - 1] + (c.up[i] - c.up[i - 1]) * eased;
            // Heights are measured up from the bottom at 108. For example 375 / 460 * 100 is about
            // 81.5 px, so y is about 26.5.
            EXPECT_NEAR(points.down[i].y(), 108 - down / c.top * 100, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(points.up[i].y(), 108 - up / c.top * 100, 1e-9) << c.name << " " << i;
        }
    }
}

// At progress 0 a full series runs from x 0 to x 590. Fewer than two samples give no points at
// all.
TEST(SpeedChartPoints, AFullSeriesSpansTheWidthAndTooFewSamplesDrawNoCurve) {
    const QSizeF size(590, 108);
    QList<double> full;
    for (int i = 0; i < 60; ++i)
        full.append(i);
    const SpeedChartPoints points = speedChartPoints(full, full, 60, 0.0, size);
    EXPECT_DOUBLE_EQ(points.down.first().x(), 0);
    EXPECT_DOUBLE_EQ(points.down.last().x(), 590);
    // The newest sample starts at the height of the one before it.
    EXPECT_DOUBLE_EQ(points.down.last().y(), points.down[58].y());

    EXPECT_TRUE(speedChartPoints({}, {}, 60, 0.3, size).down.isEmpty());
    EXPECT_TRUE(speedChartPoints({5}, {5}, 60, 0.3, size).down.isEmpty());
}

// No points give an empty path, one point a move only, and two a straight line. From three points
// on, each segment becomes a cubic Bézier with controls at plus and minus (next - previous) / 6.
// The first and last points stand in for their missing neighbours.
TEST(Smooth, DrawsStraightBelowThreePointsAndACatmullRomSplineFromThree) {
    const QList<QPointF> two{{0, 0}, {10, 5}};
    const QPainterPath line = _smooth(two);
    ASSERT_EQ(line.elementCount(), 2);
    EXPECT_TRUE(line.elementAt(1).isLineTo());
    EXPECT_EQ(QPointF(line.elementAt(1)), QPointF(10, 5));
    EXPECT_EQ(_smooth({{3, 4}}).elementCount(), 1);
    EXPECT_TRUE(_smooth({}).isEmpty());

    const QList<QPointF> p{{0, 0}, {6, 12}, {12, 0}, {18, 6}};
    const QPainterPath path = _smooth(p);
    // A move and three curves of three elements each (two controls, the end).
    ASSERT_EQ(path.elementCount(), 1 + 3 * 3);
    const QPointF expected[] = {
        p[0],
        p[0] + (p[1] - p[0]) / 6,
        p[1] - (p[2] - p[0]) / 6,
        p[1],  // P(-1) is P0
        p[1] + (p[2] - p[0]) / 6,
        p[2] - (p[3] - p[1]) / 6,
        p[2],
        p[2] + (p[3] - p[1]) / 6,
        p[3] - (p[3] - p[2]) / 6,
        p[3],  // P(n) is the last
    };
    for (int i = 0; i < path.elementCount(); ++i) {
        EXPECT_NEAR(path.elementAt(i).x, expected[i].x(), 1e-9) << i;
        EXPECT_NEAR(path.elementAt(i).y, expected[i].y(), 1e-9) << i;
    }
}

QImage drawChart(const SpeedSeries& series, double progress) {
    // A black 236 x 80 canvas. The third colour is the baseline, checked on the bottom row.
    QImage image(236, 80, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    paintSpeedChart(painter, image.size(), series, progress, QColor(0xFF76B900), QColor(0xFF1EAEDB),
                    QColor(0xFF2A2A2A));
    return image;
}

TEST(PaintSpeedChart, DrawsTheBaselineAloneUntilTheSecondSample) {
    SpeedSeries series;
    const QImage empty = drawChart(series, 0.4);
    // The baseline lies on the bottom row, y 79, and the middle stays black. One sample draws the
    // same image as none.
    EXPECT_EQ(empty.pixelColor(100, 79), QColor(0xFF2A2A2A));
    EXPECT_EQ(empty.pixelColor(100, 40), QColor(Qt::black));
    series.sample(5000, 100);
    EXPECT_EQ(drawChart(series, 0.4), empty);

    series.sample(9000, 100);
    const QImage curve = drawChart(series, 0.4);
    EXPECT_NE(curve, empty);
    // The download curve rises in the last step before the right edge (from
    // y 45 to 23 here), stroked in the accent colour.
    bool accentHigh = false;
    // Looks for an accent-like pixel near the right edge and high up. Thresholds are used instead
    // of an exact colour because the stroke's edges are blended.
    for (int x = 231; x < 235; ++x) {
        for (int y = 20; y < 40 && !accentHigh; ++y) {
            const QColor c = curve.pixelColor(x, y);
            accentHigh = c.green() > 150 && c.red() > 80 && c.blue() < 60;
        }
    }
    EXPECT_TRUE(accentHigh);
    // Nothing is drawn left of the oldest sample.
    EXPECT_EQ(curve.pixelColor(20, 40), QColor(Qt::black));
}

// ---- quota headline ------------------------------------------------------------

TEST_F(English, UsageHeadlineShowsUsedQuotaBarAndShare) {
    const qint64 mib = 1024LL * 1024;
    const qint64 gib = 1024 * mib;
    // plan100 carries a monthly quota of 100 GB, while planless has no limits.
    const QVariantMap plan100 =
        Entitlement::fromJson(
            Json::parse(R"({"planName":"Pro","status":"active","limits":{"monthlyQuotaGb":100}})"))
            .toVariantMap();
    const QVariantMap planless =
        Entitlement::fromJson(Json::parse(R"({"planName":"Pro","status":"active"})"))
            .toVariantMap();
    const auto usage = [](qint64 used, std::optional<qint64> quota) {
        return UsageSummary{used, quota}.toVariantMap();
    };
    // A quota of zero gives no ratio, and using more than the quota caps the ratio at 1. The
    // colour is accent below 0.9, warn from 0.9 and danger at 1. A plan quota replaces the quota
    // text, but the ratio still comes from usage. "Just below ninety" shows 90% yet stays accent,
    // since its ratio is 0.8999999 and only the text rounds.
    const struct {
        const char* name;
        QVariantMap entitlement;
        QVariantMap usage;
        QString used;
        QString quota;
        std::optional<double> ratio;
        QString remaining;
        QString percent;
        QString color;
    } cases[] = {
        {"nothing known", {}, {}, "—", "Unlimited", std::nullopt, "", "", ""},
        {"no quota", planless, usage(gib, std::nullopt), "1.00 GB", "Unlimited", std::nullopt, "",
         "", ""},
        {"plan quota only", plan100, usage(gib, std::nullopt), "1.00 GB", "of 100 GB / month",
         std::nullopt, "", "", ""},
        {"zero quota", planless, usage(5, 0), "5 B", "of 0 MB", std::nullopt, "", "", ""},
        {"half", planless, usage(gib / 2, gib), "512.0 MB", "of 1.00 GB", 0.5, "512.0 MB left",
         "50%", "accent"},
        {"plan quota wins the text", plan100, usage(gib / 2, gib), "512.0 MB", "of 100 GB / month",
         0.5, "512.0 MB left", "50%", "accent"},
        {"ninety percent", planless, usage(9 * mib, 10 * mib), "9.0 MB", "of 10.0 MB", 0.9,
         "1.0 MB left", "90%", "warn"},
        {"just below ninety", planless, usage(9 * mib - 1, 10 * mib), formatBytes(9 * mib - 1),
         "of 10.0 MB", (9.0 * mib - 1) / (10 * mib), formatBytes(mib + 1) + " left", "90%",
         "accent"},
        {"eighty-nine percent", planless, usage(89 * mib, 100 * mib), formatBytes(89 * mib),
         "of " + formatBytes(100 * mib), 0.89, formatBytes(11 * mib) + " left", "89%", "accent"},
        {"exactly used up", planless, usage(gib, gib), "1.00 GB", "of 1.00 GB", 1.0, "0 MB left",
         "100%", "danger"},
        {"over the quota", planless, usage(3 * gib, gib), "3.00 GB", "of 1.00 GB", 1.0, "0 MB left",
         "100%", "danger"},
    };
    for (const auto& c : cases) {
        const UsageHeadlineFigures figures = usageHeadlineFigures(c.entitlement, c.usage);
        EXPECT_EQ(figures.usedText, c.used) << c.name;
        EXPECT_EQ(figures.quotaText, c.quota) << c.name;
        // This ASSERT ends the whole test, so the cases after a mismatch go unchecked.
        ASSERT_EQ(figures.ratio.has_value(), c.ratio.has_value()) << c.name;
        if (c.ratio) {
            EXPECT_NEAR(*figures.ratio, *c.ratio, 1e-12) << c.name;
        }
        EXPECT_EQ(figures.remainingText, c.remaining) << c.name;
        EXPECT_EQ(figures.percentText, c.percent) << c.name;
        EXPECT_EQ(figures.colorName, c.color) << c.name;
    }
}

// ---- the view's texts and decisions --------------------------------------------

TEST(ActiveNodeLatLng, FindsTheRegionOfTheNodeInUse) {
    // Only the tags are compared with the current and preferred choices below.
    const QList<KnNode> nodes{
        KnNode("日本 Tokyo-01", QString("127.0.0.1"), 1000),
        KnNode("美国 LA-02", QString("127.0.0.1"), 1001),
        KnNode("Relay-01", QString("127.0.0.1"), 1002),
    };
    const struct {
        const char* name;
        std::optional<QString> current;
        QString preferred;
        // The current tag wins over the preferred one, which counts only when none is current.
        // "auto" and a tag not in the list give no coordinate.
        std::optional<RegionCoordinate> expected;
    } cases[] = {
        {"current node", QString("日本 Tokyo-01"), "auto", RegionCoordinate{35.68, 139.76}},
        {"current wins over preferred", QString("美国 LA-02"), "日本 Tokyo-01",
         RegionCoordinate{37.36, -122.0}},
        {"preferred while none is current", std::nullopt, "美国 LA-02",
         RegionCoordinate{37.36, -122.0}},
        {"automatic choice", std::nullopt, "auto", std::nullopt},
        {"tag not among the nodes", std::nullopt, "德国 FRA-09", std::nullopt},
        {"unknown region", QString("Relay-01"), "auto",
         regionCoordinate(KnNode("Relay-01", std::nullopt, std::nullopt).region())},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_activeNodeLatLng(c.current, c.preferred, nodes), c.expected) << c.name;
    EXPECT_EQ(regionCoordinate("其他"), (RegionCoordinate{1.35, 103.82}));
    EXPECT_EQ(regionCoordinate("英国"), (RegionCoordinate{51.5, -0.12}));
    // A region without a known coordinate gives nullopt.
    EXPECT_EQ(regionCoordinate("火星"), std::nullopt);
}

TEST_F(English, LabelsOfTheSelectorsThePillAndThePlanRow) {
    // Each routing mode has its own English label.
    EXPECT_EQ(_modeLabel(RoutingMode::app), "Per-app acceleration");
    EXPECT_EQ(_modeLabel(RoutingMode::smart), "Smart return to China");
    EXPECT_EQ(_modeLabel(RoutingMode::global), "Global acceleration");

    EXPECT_EQ(latencyPillText(45), "45ms");
    // Without a latency value the pill shows a dash in place of the number.
    EXPECT_EQ(latencyPillText(std::nullopt), "— ms");

    // With no plan name, or no entitlement at all, the text starts with "Not activated". Without
    // an entitlement the expiry part is a dash.
    EXPECT_EQ(planExpiryText(std::nullopt), "Not activated · —");
    const Entitlement named = Entitlement::fromJson(
        Json::parse(R"({"planName":"Pro","status":"active","expiresAt":"2030-01-02T03:04:05Z"})"));
    EXPECT_EQ(planExpiryText(named), "Pro · " + named.expiresText());
    const Entitlement unnamed = Entitlement::fromJson(
        Json::parse(R"({"status":"expired","expiresAt":"2020-01-02T03:04:05Z"})"));
    EXPECT_EQ(planExpiryText(unnamed), "Not activated · " + unnamed.expiresText());
}

TEST(FailureDialogGate, ShowsEachDistinctFailureOnceUntilTheTunnelRecovers) {
    const std::optional<QString> a = QString("Node unreachable (E-NET)");
    const std::optional<QString> b = QString("Timed out (E-TIMEOUT)");
    const struct {
        bool failed;
        std::optional<QString> message;
        std::optional<QString> shown;
    } steps[] = {
        {true, a, a},                         // first failure
        {true, a, std::nullopt},              // the same again: no second dialog
        {true, b, b},                         // another text
        {true, std::nullopt, std::nullopt},   // failed without a text
        {false, std::nullopt, std::nullopt},  // a new attempt or a success
        {true, b, b},                         // the same failure again
        {false, std::nullopt, std::nullopt},
        {true, a, a},
    };
    // The gate returns a message only when it differs from the one last shown. A recovery (false)
    // forgets it, so the same failure shows again afterwards. A failure without text shows
    // nothing.
    FailureDialogGate gate;
    int i = 0;
    for (const auto& step : steps)
        EXPECT_EQ(gate.onTunnelChanged(step.failed, step.message), step.shown) << "step " << i++;
}

}  // namespace
}  // namespace kenvor
