/*
 * Tests the world map's geometry without a window. Longitudes and latitudes are normalised onto a
 * map split at a seam. A layout covers the view and zooms between the whole map and a frame
 * holding the target and the home point. Land outlines are parsed from GeoJSON and broken at the
 * seam. The arc, tag placement, animation clock, easing curves and blurred sprites are checked
 * against numbers worked out by hand. Most cases share one 1160 × 720 view with a bottom inset of
 * 0.4.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>

#include "app/screens/world_map.h"
#include "app/screens/world_map_geometry.h"

namespace kenvor::worldmap {
namespace {

// Tolerance for exact arithmetic; the zoom cases use 1e-4 and drawn widths 0.2, since their
// hand-worked figures are rounded.
constexpr double kTolerance = 1e-6;
// The view most cases use: its height of 720 gives a whole map 1440 wide, twice the height.
const QSizeF kView(1160, 720);
// Share of the height kept clear at the bottom, so the visible band is 720 × 0.6 = 432.
constexpr double kInset = 0.4;

struct NormCase {
    double degrees;
    double expected;
};

TEST(WorldMapProjection, LongitudesAreCentredOnTheMeridian105EastWithTheSeamAt75West) {
    // x is (degrees + 75) / 360 folded into range: 0 gives 75/360, 121.47 gives 0.54575 and 465
    // gives 0.5. The seam itself maps to 0 from −75 but to 1 from 285, and 180 and −180 both land
    // on 255/360.
    const NormCase cases[] = {
        {105, 0.5}, {121.47, 0.54575}, {-74, 1.0 / 360}, {-76, 359.0 / 360}, {-75, 0},
        {285, 1},   {-255, 0.5},       {0, 75.0 / 360},  {180, 255.0 / 360}, {-180, 255.0 / 360},
        {465, 0.5},
    };
    for (const NormCase& c : cases)
        EXPECT_NEAR(_xNorm(c.degrees), c.expected, kTolerance) << c.degrees;
}

TEST(WorldMapProjection, LatitudesRunFromTheNorthPoleDown) {
    // y = (90 − latitude) / 180, so 31.23 gives 58.77 / 180 = 0.3265.
    const NormCase cases[] = {{90, 0}, {-90, 1}, {0, 0.5}, {31.23, 0.3265}};
    for (const NormCase& c : cases)
        EXPECT_NEAR(_yNorm(c.degrees), c.expected, kTolerance) << c.degrees;
}

TEST(WorldMapLayout, WithoutTargetOrZoomTheWholeMapIsCentred) {
    struct Case {
        QSizeF view;
        std::optional<LatLng> target;
        double zoom;
        MapLayout expected;
    };
    // Without a target, or with a zoom of 0 or below, the map covers the view. A height of 720
    // gives a width of 1440, centred with ox = (1160 − 1440) / 2 = −140. A 1600 × 600 view is
    // covered by its width instead, giving 1600 × 800 with oy = (600 − 800) / 2 = −100.
    const Case cases[] = {
        {kView, std::nullopt, 1, {1440, 720, -140, 0}},
        {kView, LatLng{35.68, 139.76}, 0, {1440, 720, -140, 0}},
        {kView, LatLng{35.68, 139.76}, -0.1, {1440, 720, -140, 0}},
        {QSizeF(1600, 600), std::nullopt, 0.5, {1600, 800, 0, -100}},
    };
    for (const Case& c : cases) {
        const MapLayout layout = _setup(c.view, kInset, c.target, c.zoom);
        EXPECT_NEAR(layout.drawnW, c.expected.drawnW, kTolerance);
        EXPECT_NEAR(layout.drawnH, c.expected.drawnH, kTolerance);
        EXPECT_NEAR(layout.ox, c.expected.ox, kTolerance);
        EXPECT_NEAR(layout.oy, c.expected.oy, kTolerance);
    }
}

TEST(WorldMapLayout, VisibleBandKeepsBetween40And100PercentOfTheHeight) {
    // The band is the height less the inset, with the inset held between 0 and 0.6: 0.8 still
    // leaves 40 % (288), and −0.5 gives the whole 720.
    EXPECT_NEAR(visibleBand(720, 0.4), 432, kTolerance);
    EXPECT_NEAR(visibleBand(720, 0.8), 288, kTolerance);
    EXPECT_NEAR(visibleBand(720, -0.5), 720, kTolerance);
}

// Zoom factors worked out by hand from the rules: half the width, 42 % of the
// visible band, the upper limit 3.2 and the lower limit min(0.86 W / span, 1.3).
TEST(WorldMapLayout, ZoomFitsBothPointsWithinItsLimits) {
    struct Case {
        const char* name;
        LatLng target;
        double zoom;
    };
    // Singapore: 29.88 degrees of latitude come to 119.52 px on the 720-high base map, and 42 % of
    // the 432 band is 181.44, so the zoom is about 1.518. The 74 W case spans x norms 1/360 to
    // 0.54575 on the 1440 base, which is 781.88 px, so 0.86 × 1160 / 781.88 ≈ 1.276.
    const Case cases[] = {
        {"on the home point", kHome, 3.2},
        {"Tokyo, close by: upper limit", {35.68, 139.76}, 3.2},
        {"Singapore: 42 % of the band high", {1.35, 103.82}, 181.44 / (29.88 / 180 * 720)},
        {"California: lower limit 1.3", {37.36, -122.0}, 1.3},
        {"London: lower limit 1.3", {51.5, -0.12}, 1.3},
        {"74 W: the width limit below 1.3",
         {31.23, -74},
         0.86 * 1160 / ((0.54575 - 1.0 / 360) * 1440)},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(zoomFactor(kView, kInset, c.target), c.zoom, 1e-4) << c.name;
        // At zoom 1 the map is drawn zoom × 1440 wide and half as high.
        const MapLayout layout = _setup(kView, kInset, c.target, 1);
        EXPECT_NEAR(layout.drawnW, c.zoom * 1440, 0.2) << c.name;
        EXPECT_NEAR(layout.drawnH, layout.drawnW / 2, kTolerance) << c.name;
        // The midpoint of the two points stands at the horizontal centre.
        const QPointF node = layout.project(c.target), home = layout.project(kHome);
        EXPECT_NEAR((node.x() + home.x()) / 2, 580, 1e-3) << c.name;
    }
}

TEST(WorldMapLayout, TargetOnTheHomePointCentresItInTheVisibleBand) {
    // With the target on the home point, home lands at the view's centre x of 580 and at 216, the
    // middle of the 432 band.
    const MapLayout layout = _setup(kView, kInset, kHome, 1);
    const QPointF home = layout.project(kHome);
    EXPECT_NEAR(home.x(), 580, 1e-3);
    EXPECT_NEAR(home.y(), 216, 1e-3);
}

TEST(WorldMapLayout, AZoomedMapIsClampedToCoverTheViewOrTheVisibleBand) {
    struct Case {
        const char* name;
        QSizeF view;
        LatLng target;
    };
    const Case cases[] = {
        // Taller than the view: it covers the whole view.
        {"far north of home", kView, {70, 121.47}},
        // Lower than the view but higher than the band: it covers the band.
        {"narrow view", QSizeF(400, 720), {37.36, -122.0}},
    };
    for (const Case& c : cases) {
        const MapLayout layout = _setup(c.view, kInset, c.target, 1);
        const double band = visibleBand(c.view.height(), kInset);
        // The edge the map must reach depends on its drawn height: the view's bottom when the map
        // is taller than the view, otherwise the band's bottom. In both cases the top edge is at
        // 0.
        const double cover = layout.drawnH >= c.view.height() ? c.view.height() : band;
        EXPECT_LE(layout.oy, 0) << c.name;
        EXPECT_GE(layout.oy + layout.drawnH, cover - kTolerance) << c.name;
        EXPECT_NEAR(layout.oy, 0, kTolerance) << c.name;
    }
    // Shows the narrow case really takes the band branch: its map is less than 720 high.
    EXPECT_LT(_setup(QSizeF(400, 720), kInset, LatLng{37.36, -122.0}, 1).drawnH, 720);
}

TEST(WorldMapLayout, ZoomInterpolatesBetweenWholeAndZoomed) {
    const LatLng tokyo{35.68, 139.76};
    const MapLayout whole = _setup(kView, kInset, tokyo, 0);
    const MapLayout zoomed = _setup(kView, kInset, tokyo, 1);
    const MapLayout half = _setup(kView, kInset, tokyo, 0.5);
    // Zoom 0.5 lands exactly halfway in size and in both offsets, so the blend is linear in all
    // three.
    EXPECT_NEAR(half.drawnW, (whole.drawnW + zoomed.drawnW) / 2, kTolerance);
    EXPECT_NEAR(half.ox, (whole.ox + zoomed.ox) / 2, kTolerance);
    EXPECT_NEAR(half.oy, (whole.oy + zoomed.oy) / 2, kTolerance);
}

// Counts subpaths by their moveTo elements.
int _subPaths(const QPainterPath& path) {
    int count = 0;
    for (int i = 0; i < path.elementCount(); ++i)
        count += path.elementAt(i).isMoveTo() ? 1 : 0;
    return count;
}

TEST(WorldMapLand, RingsAreBrokenWhereTheyCrossTheSeam) {
    struct Case {
        const char* name;
        LandRing ring;
        int subPaths;
    };
    const Case cases[] = {
        {"inside the map", {{100, 10}, {110, 10}, {110, 20}, {100, 20}}, 1},
        // The lone first point starts nothing that can be drawn.
        {"across 75 W and back", {{-74, 10}, {-76, 10}, {-76, 20}, {-74, 20}}, 2},
        {"across 75 W once", {{-80, 10}, {-76, 10}, {-74, 10}, {-70, 10}}, 2},
        {"touching 180 only", {{170, 10}, {180, 10}, {-170, 20}}, 1},
    };
    for (const Case& c : cases) {
        const QPainterPath path = landPath({c.ring});
        EXPECT_EQ(_subPaths(path), c.subPaths) << c.name;
        // No line in the path jumps more than 0.5 in x, so none is drawn across the seam; a break
        // starts a new subpath instead. The points 170, 180 and −170 lie at 245/360, 255/360 and
        // 265/360, close together, so they stay one subpath.
        for (int i = 1; i < path.elementCount(); ++i) {
            if (path.elementAt(i).isLineTo()) {
                EXPECT_LE(std::abs(path.elementAt(i).x - path.elementAt(i - 1).x), 0.5) << c.name;
            }
        }
    }
}

TEST(WorldMapLand, ReadsPolygonsAndMultiPolygonsAndSkipsTheRest) {
    struct Case {
        const char* name;
        const char* json;
        qsizetype rings;
    };
    // A hole is a ring of its own, so the polygon gives 2, and the multipolygon's two-point ring
    // still counts. A feature without geometry, a LineString, a one-point ring and a ring with a
    // non-numeric coordinate add none.
    const Case cases[] = {
        {"polygon with a hole",
         R"({"features":[{"geometry":{"type":"Polygon","coordinates":
            [[[0,0],[1,0],[1,1]],[[0.2,0.2],[0.4,0.2],[0.4,0.4]]]}}]})",
         2},
        {"multipolygon",
         R"({"features":[{"geometry":{"type":"MultiPolygon","coordinates":
            [[[[0,0],[1,0],[1,1]]],[[[5,5],[6,5]]]]}}]})",
         2},
        {"no geometry, other types, short rings",
         R"({"features":[{"properties":{}},{"geometry":{"type":"LineString","coordinates":[[0,0],[1,1]]}},
            {"geometry":{"type":"Polygon","coordinates":[[[0,0]],[[0,0],["x",1]]]}}]})",
         0},
        {"no features", R"({"type":"FeatureCollection"})", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_parseLand(c.json).size(), c.rings) << c.name;
    // A document that is not an object, or that is cut short, throws rather than returning no
    // rings.
    EXPECT_THROW(_parseLand("[1, 2]"), std::runtime_error);
    EXPECT_THROW(_parseLand("{\"features\": "), std::runtime_error);
}

TEST(WorldMapLand, TheAssetHoldsTheWorldsLandInDegrees) {
    QFile file(QStringLiteral(KENVOR_WORLD_LAND));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const LandRings rings = _parseLand(file.readAll());
    ASSERT_GT(rings.size(), 100);
    QRectF bounds;
    // Each point is added as a tiny rectangle because QRectF leaves null rectangles out of a
    // union. In this rectangle y is latitude, so top is the southernmost point.
    for (const LandRing& ring : rings) {
        for (const QPointF& point : ring)
            bounds |= QRectF(point, QSizeF(1e-9, 1e-9));
    }
    EXPECT_LE(bounds.left(), -179);
    EXPECT_GE(bounds.right(), 179);
    EXPECT_LE(bounds.top(), -80);  // Antarctica
    EXPECT_GE(bounds.bottom(), 80);
    EXPECT_GE(bounds.left(), -180);
    // The upper bound leaves room for the 1e-9 width added to the easternmost point.
    EXPECT_LE(bounds.right(), 180.0001);
}

TEST(WorldMapLand, LoadingOnceGivesTheCompiledInOutlines) {
    // result() waits for the load. Both calls yield the same shared object, so the outlines are
    // parsed once and the path is built with them.
    const auto first = _loadLand().result();
    const auto again = _loadLand().result();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_GT(first->rings.size(), 100);
    EXPECT_FALSE(first->path.isEmpty());
}

void _expectNear(QPointF actual, QPointF expected) {
    EXPECT_NEAR(actual.x(), expected.x(), 1e-6);
    EXPECT_NEAR(actual.y(), expected.y(), 1e-6);
}

TEST(WorldMapArc, RunsFromTheNodeToHomeRaisedAboveTheChord) {
    const QPointF node(100, 300), home(500, 300);
    // The chord between the node and home is 400 long.
    const MapArc arc(node, home);
    EXPECT_GT(arc.length(), 400);
    _expectNear(arc.pointAt(0), node);
    // pointAt clamps: a negative distance gives the node, and any distance past the length gives
    // home.
    _expectNear(arc.pointAt(-5), node);
    _expectNear(arc.pointAt(arc.length()), home);
    _expectNear(arc.pointAt(arc.length() * 2), home);
    // Half the way from the chord to the control point raised by 0.28 × 400.
    const QPointF middle = arc.pointAt(arc.length() / 2);
    EXPECT_NEAR(middle.x(), 300, 0.5);
    EXPECT_NEAR(middle.y(), 300 - 56, 0.5);
    // pathTo draws the arc only up to the given distance. Here it starts at the node, ends at the
    // midpoint and stays left of x 300.
    const QPainterPath half = arc.pathTo(arc.length() / 2);
    _expectNear(QPointF(half.elementAt(0)), node);
    _expectNear(half.currentPosition(), middle);
    EXPECT_LT(half.boundingRect().right(), 300 + 1e-6);
}

TEST(WorldMapTags, StandBelowThePointAboveNearTheBandsBottomAndInsideTheView) {
    struct Case {
        const char* name;
        QPointF point;
        QRectF expected;
    };
    // Text 60 × 17: the tag is 82 × 27; the band is 432 high.
    const QSizeF text(60, 17);
    // The tag pads the text by 11 on each side and 5 above and below. Below a point at y 200 it
    // starts 14 lower, at 214, and x 500 centres it at 459. At y 400 it would end at 441, past 424
    // (8 above the band's 432), so it goes above: 400 − 14 − 27 = 359. Sideways it keeps 8 from
    // the edges (1160 − 8 − 82 = 1070). A point below the band puts its bottom at 424 and its top
    // at 397.
    const Case cases[] = {
        {"centred below", {500, 200}, {459, 214, 82, 27}},
        {"above near the band's bottom", {500, 400}, {459, 359, 82, 27}},
        {"8 from the left edge", {10, 200}, {8, 214, 82, 27}},
        {"8 from the right edge", {1155, 200}, {1070, 214, 82, 27}},
        {"close to the top: below it", {500, 20}, {459, 34, 82, 27}},
        {"below the band: kept inside it", {500, 700}, {459, 397, 82, 27}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_tagRect(c.point, text, kView, 432), c.expected) << c.name;
}

TEST(WorldMapAnimation, RunsForwardReverseAndRepeating) {
    // A 1000 ms run. advance returns true on the step where the forward run reaches its end; the
    // value then stays at 1 and the run stops. Later steps return false.
    MapAnimation animation(1000);
    animation.forward(0);
    EXPECT_FALSE(animation.advance(600));
    EXPECT_NEAR(animation.value(), 0.6, kTolerance);
    EXPECT_TRUE(animation.advance(600));
    EXPECT_EQ(animation.value(), 1);
    EXPECT_FALSE(animation.isRunning());
    EXPECT_FALSE(animation.advance(100));

    // reverse runs back from the current value, so 250 ms take 0.25 off. Reaching 0 stops the run,
    // and that step returns false.
    animation.reverse();
    EXPECT_FALSE(animation.advance(250));
    EXPECT_NEAR(animation.value(), 0.75, kTolerance);
    EXPECT_FALSE(animation.advance(2000));
    EXPECT_EQ(animation.value(), 0);
    EXPECT_FALSE(animation.isRunning());

    // repeat wraps the value: 1400 ms from 0 give 0.4 and the run keeps going. stop freezes the
    // value against further steps.
    animation.repeat();
    animation.advance(700);
    animation.advance(700);
    EXPECT_NEAR(animation.value(), 0.4, kTolerance);
    EXPECT_TRUE(animation.isRunning());
    animation.stop();
    animation.advance(100);
    EXPECT_NEAR(animation.value(), 0.4, kTolerance);
}

TEST(WorldMapAnimation, EasingCurvesKeepTheirEnds) {
    for (auto curve : {easeOutCubic, easeInOutCubic}) {
        EXPECT_NEAR(curve(0), 0, kTolerance);
        EXPECT_NEAR(curve(1), 1, kTolerance);
    }
    // The values match 1 − (1 − t)³ for easeOutCubic, so 0.5 gives 0.875. Below 0.5 they match 4t³
    // for easeInOutCubic, so 0.25 gives 0.0625.
    EXPECT_NEAR(easeOutCubic(0.5), 0.875, kTolerance);
    EXPECT_NEAR(easeInOutCubic(0.5), 0.5, kTolerance);
    EXPECT_NEAR(easeInOutCubic(0.25), 0.0625, kTolerance);
}

TEST(WorldMapSprites, ABlurredDiskKeepsItsInkAndSoftensItsEdge) {
    const QImage sharp = blurredDisk(10, 0, Qt::white);
    const QImage soft = blurredDisk(10, 4, Qt::white);
    // The image is 44 wide: the radius of 10 plus a margin of 12 on each side for a blur of 4, so
    // the soft edge is not cut off.
    ASSERT_EQ(soft.width(), 2 * (10 + 12));
    const auto ink = [](const QImage& image) {
        double sum = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sum += qAlpha(image.pixel(x, y));
        return sum;
    };
    // Blurring spreads the alpha but keeps its total within 3 % of the sharp disk. The centre is
    // no longer fully opaque, and some alpha reaches past the rim.
    EXPECT_NEAR(ink(soft), ink(sharp), ink(sharp) * 0.03);
    const int c = soft.width() / 2;
    EXPECT_LT(qAlpha(soft.pixel(c, c)), 255);
    // Three pixels beyond the disk's rim.
    EXPECT_GT(qAlpha(soft.pixel(c + 13, c)), 0);
}

}  // namespace
}  // namespace kenvor::worldmap
