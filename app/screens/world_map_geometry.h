#pragma once

// The world map's window-free logic: the projection, the layout of one frame,
// the land outlines, the arc between two points, the placement of name tags
// and the map's animation controllers. WorldMapBackground draws with it.

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace kenvor::worldmap {

// A geographic position in degrees.
struct LatLng {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const LatLng&) const = default;
};

// The fixed home point of the map.
inline constexpr LatLng kHome{31.23, 121.47};

// Land outlines: rings of (longitude, latitude) points.
using LandRing = QList<QPointF>;
using LandRings = QList<LandRing>;

// The equirectangular projection centred on 105° E, normalised to 0..1: the
// seam (0 and 1) is the meridian 75° W; y is 0 at the north pole.
double _xNorm(double longitude);
double _yNorm(double latitude);

// Where the whole map is drawn in one frame: its size and its top-left corner.
struct MapLayout {
    double drawnW = 0;
    double drawnH = 0;
    double ox = 0;
    double oy = 0;

    QPointF project(LatLng point) const;
    bool operator==(const MapLayout&) const = default;
};

// The height of the band at the top that other content leaves uncovered.
double visibleBand(double height, double bottomInset);

// The zoom factor that fits the target and the home point into a view of `size`.
double zoomFactor(QSizeF size, double bottomInset, LatLng target);

// The layout of a frame for a view of `size`: the whole map centred, moving
// towards the target and the home point as the eased zoom progress `zoom` goes
// from 0 to 1.
MapLayout _setup(QSizeF size, double bottomInset, std::optional<LatLng> target, double zoom);

// The rings of a GeoJSON FeatureCollection of Polygon and MultiPolygon
// features; anything else in it is skipped. Throws std::runtime_error when the
// text is not a JSON object.
LandRings _parseLand(const QByteArray& json);

// All rings as one path in normalised map coordinates (0..1 both ways), with a
// new sub-path wherever a ring crosses the seam instead of a line across the map.
QPainterPath landPath(const LandRings& rings);

// The arc from the node T to the home point O: a quadratic curve whose control
// point is their midpoint raised by 0.28 of their distance, measured along its
// length so that parts of it and points on it can be taken by distance.
class MapArc {
public:
    MapArc(QPointF from, QPointF to);

    double length() const { return _lengths.back(); }
    // The point at `distance` along the arc from T, clamped to the arc.
    QPointF pointAt(double distance) const;
    // The arc from T up to `distance` along it.
    QPainterPath pathTo(double distance) const;

private:
    QList<QPointF> _points;
    QList<double> _lengths;
};

// The rectangle of a name tag whose text measures `text`, for a point in a view
// of `viewSize` whose visible band is `band` high: centred below the point,
// above it when it would reach below the band, and kept 8 inside the view.
QRectF _tagRect(QPointF point, QSizeF text, QSizeF viewSize, double band);

// Cubic easing curves, 0..1 to 0..1.
double easeOutCubic(double t);
double easeInOutCubic(double t);

// An animation controller with a value from 0 to 1 that runs forward, in
// reverse or repeating, advanced by the time that passed.
class MapAnimation {
public:
    explicit MapAnimation(double durationMs) : _durationMs(durationMs) {}

    double value() const { return _value; }
    bool isRunning() const { return _motion != Motion::idle; }

    // From `from` (or the current value) to 1.
    void forward(std::optional<double> from = std::nullopt);
    // From the current value to 0.
    void reverse();
    // From the current value to 1, then again from 0, until stopped.
    void repeat();
    void stop() { _motion = Motion::idle; }
    // Sets the value and stops.
    void set(double value);

    // Moves the value on by `elapsedMs`; answers true when a forward run
    // reached 1 during this step.
    bool advance(double elapsedMs);

private:
    enum class Motion { idle, forward, reverse, repeat };

    double _durationMs;
    double _value = 0;
    Motion _motion = Motion::idle;
};

// A filled circle in `color` softened by a Gaussian blur of `sigma`, centred in
// a square image of side 2 × (radius + 3 × sigma) rounded up.
QImage blurredDisk(double radius, double sigma, const QColor& color);

// Blurs an image's alpha (and premultiplied colour) with a Gaussian of `sigma`,
// approximated by three box blurs in each direction.
void gaussianBlur(QImage& image, double sigma);

}  // namespace kenvor::worldmap
