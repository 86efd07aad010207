/*
 * Projects latitude and longitude onto a 2:1 map whose centre column is longitude 105, and lays
 * that map out in a view: whole at zoom 0, or zoomed toward the target and home points at zoom 1.
 * Land outlines come from GeoJSON through _parseLand into rings, then through landPath into one
 * path in normalised coordinates that MapLayout scales to pixels. MapArc samples a curve between
 * two projected points so that drawing and the comet can move by distance along it. MapAnimation
 * steps values in [0,1] by elapsed time, and the eases shape them. The blur helpers soften disks
 * for glowing dots.
 */
#include "app/screens/world_map_geometry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QtMath>
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace kenvor::worldmap {

namespace {

// Below this difference of normalised positions two points count as one.
constexpr double kSame = 0.0001;
// The zoom never exceeds this, and it is also used when the two points share an axis.
constexpr double kZoomMax = 3.2;
// Zoom never goes below this, unless the points lie so far apart across the map that 86% of the
// width fits them only at less.
constexpr double kZoomMinCap = 1.3;
// Straight pieces per arc: finer than a pixel at any zoom the map reaches.
constexpr int kArcSegments = 96;

// Positions need two numbers, longitude then latitude; any extra numbers are ignored, and rings
// with fewer than two positions are dropped.
void _addPolygon(LandRings& rings, const QJsonArray& polygon) {
    for (const QJsonValue& ringValue : polygon) {
        LandRing ring;
        for (const QJsonValue& position : ringValue.toArray()) {
            const QJsonArray numbers = position.toArray();
            if (numbers.size() >= 2 && numbers[0].isDouble() && numbers[1].isDouble())
                ring.append({numbers[0].toDouble(), numbers[1].toDouble()});
        }
        if (ring.size() >= 2)
            rings.append(ring);
    }
}

}  // namespace

// Longitude 105 gives 0.5 and -75 gives 0; -80 gives x = -185, which wraps to 175 and so about
// 0.986.
double _xNorm(double longitude) {
    double x = longitude - 105;
    while (x < -180)
        x += 360;
    while (x > 180)
        x -= 360;
    return (x + 180) / 360;
}

// The north pole maps to 0, the equator to 0.5 and the south pole to 1.
double _yNorm(double latitude) {
    return (90 - latitude) / 180;
}

QPointF MapLayout::project(LatLng point) const {
    return {ox + _xNorm(point.longitude) * drawnW, oy + _yNorm(point.latitude) * drawnH};
}

// The inset is effectively capped at 0.6, so at least 40% of the height stays visible: with height
// 800 and inset 0.4 the band is 480.
double visibleBand(double height, double bottomInset) {
    return height * std::clamp(1 - bottomInset, 0.4, 1.0);
}

// d is the width of the whole map, which covers the view at zoom 1. zx lets the horizontal gap
// fill half the width, and zy lets the vertical gap fill 0.42 of the band. With w 1000, h 800,
// inset 0.4, dx 0.1 and dy 0.05: d = 1600, zx = 3.125, zy = 5.04, lower = 1.3, so the result is
// 3.125.
double zoomFactor(QSizeF size, double bottomInset, LatLng target) {
    const double w = size.width();
    const double v = visibleBand(size.height(), bottomInset);
    const double d = std::max(w, 2 * size.height());
    const double dx = std::abs(_xNorm(target.longitude) - _xNorm(kHome.longitude));
    const double dy = std::abs(_yNorm(target.latitude) - _yNorm(kHome.latitude));
    const double zx = dx > kSame ? 0.5 * w / (dx * d) : kZoomMax;
    const double zy = dy > kSame ? 0.42 * v / (dy * d / 2) : kZoomMax;
    const double lower = dx > kSame ? std::min(0.86 * w / (dx * d), kZoomMinCap) : kZoomMinCap;
    return std::clamp(std::min(zx, zy), lower, kZoomMax);
}

MapLayout _setup(QSizeF size, double bottomInset, std::optional<LatLng> target, double zoom) {
    const double w = size.width();
    const double h = size.height();
    const double d = std::max(w, 2 * h);
    // With a 1000 by 800 view: d = 1600, the map is drawn 1600 by 800 at (-300, 0), and the
    // overflow is cropped evenly on both sides.
    const MapLayout whole{d, d / 2, (w - d) / 2, (h - d / 2) / 2};
    if (!target || zoom <= 0)
        return whole;

    const double v = visibleBand(h, bottomInset);
    const double xt = _xNorm(target->longitude), yt = _yNorm(target->latitude);
    const double xh = _xNorm(kHome.longitude), yh = _yNorm(kHome.latitude);
    const double wz = zoomFactor(size, bottomInset, *target) * d;
    const double hz = wz / 2;
    const double oxz = 0.5 * w - (xt + xh) / 2 * wz;
    double oyz = v / 2 - (yt + yh) / 2 * hz;
    // A map taller than the view is kept covering the whole view; otherwise it is kept covering
    // the band. A map shorter than the limit is not clamped.
    const double limit = hz >= h ? h : v;
    if (hz >= limit)
        oyz = std::clamp(oyz, limit - hz, 0.0);

    // Size and origin move linearly with zoom: with wz 5000 and d 1600, zoom 0.5 gives a width of
    // 3300.
    const double drawnW = d + (wz - d) * zoom;
    return {drawnW, drawnW / 2, whole.ox + (oxz - whole.ox) * zoom,
            whole.oy + (oyz - whole.oy) * zoom};
}

// Throws only when the text is not a JSON object; missing features or geometries simply add no
// rings, and types other than Polygon and MultiPolygon are skipped.
LandRings _parseLand(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw std::runtime_error("the land outlines are not a JSON object");
    LandRings rings;
    for (const QJsonValue& feature : document.object().value(QLatin1String("features")).toArray()) {
        const QJsonObject geometry = feature.toObject().value(QLatin1String("geometry")).toObject();
        const QString type = geometry.value(QLatin1String("type")).toString();
        const QJsonArray coordinates = geometry.value(QLatin1String("coordinates")).toArray();
        if (type == QLatin1String("Polygon")) {
            _addPolygon(rings, coordinates);
        } else if (type == QLatin1String("MultiPolygon")) {
            for (const QJsonValue& polygon : coordinates)
                _addPolygon(rings, polygon.toArray());
        }
    }
    return rings;
}

QPainterPath landPath(const LandRings& rings) {
    QPainterPath path;
    // Winding fill lets overlapping rings fill together; rings are not closed explicitly.
    path.setFillRule(Qt::WindingFill);
    for (const LandRing& ring : rings) {
        double previousX = 0;
        for (qsizetype i = 0; i < ring.size(); ++i) {
            const QPointF point(_xNorm(ring[i].x()), _yNorm(ring[i].y()));
            // A jump of more than half the map width, such as 0.99 to 0.01, means the ring crossed
            // the seam, so a new subpath starts instead of a line drawn across the whole map.
            if (i == 0 || std::abs(point.x() - previousX) > 0.5)
                path.moveTo(point);
            else
                path.lineTo(point);
            previousX = point.x();
        }
    }
    return path;
}

MapArc::MapArc(QPointF from, QPointF to) {
    const double distance = std::hypot(to.x() - from.x(), to.y() - from.y());
    // A quadratic curve whose control point sits above the midpoint by 0.28 of the chord, since y
    // grows downward. It is sampled into 97 points with cumulative lengths.
    const QPointF control = (from + to) / 2 - QPointF(0, 0.28 * distance);
    _points.reserve(kArcSegments + 1);
    _lengths.reserve(kArcSegments + 1);
    for (int i = 0; i <= kArcSegments; ++i) {
        const double t = double(i) / kArcSegments;
        const QPointF point = (1 - t) * (1 - t) * from + 2 * (1 - t) * t * control + t * t * to;
        const double length = i == 0 ? 0.0
                                     : _lengths.back() + std::hypot(point.x() - _points.back().x(),
                                                                    point.y() - _points.back().y());
        _points.append(point);
        _lengths.append(length);
    }
}

QPointF MapArc::pointAt(double distance) const {
    if (distance <= 0)
        return _points.front();
    // Since distance is positive here and the first length is 0, the index found is at least 1, so
    // i - 1 is valid.
    const auto after = std::lower_bound(_lengths.begin(), _lengths.end(), distance);
    if (after == _lengths.end())
        return _points.back();
    const qsizetype i = after - _lengths.begin();
    const double span = _lengths[i] - _lengths[i - 1];
    const double f = span > 0 ? (distance - _lengths[i - 1]) / span : 0;
    return _points[i - 1] + (_points[i] - _points[i - 1]) * f;
}

QPainterPath MapArc::pathTo(double distance) const {
    QPainterPath path(_points.front());
    // Samples strictly before the distance, then the interpolated end, so the path grows smoothly
    // as the arc is drawn.
    for (qsizetype i = 1; i < _points.size() && _lengths[i] < distance; ++i)
        path.lineTo(_points[i]);
    path.lineTo(pointAt(distance));
    return path;
}

QRectF _tagRect(QPointF point, QSizeF text, QSizeF viewSize, double band) {
    // The tag is the text plus padding of 22 across and 10 down, centred 14 below the point. It
    // flips above the point if it would reach within 8 of the band's bottom, and it is kept 8
    // inside the width and the band.
    const double width = text.width() + 22;
    const double height = text.height() + 10;
    // std::max keeps the clamp valid when the tag is wider than the view, which pins it at 8.
    const double left =
        std::clamp(point.x() - width / 2, 8.0, std::max(8.0, viewSize.width() - width - 8));
    double top = point.y() + 14;
    if (top + height > band - 8)
        top = point.y() - 14 - height;
    top = std::clamp(top, 8.0, std::max(8.0, band - height - 8));
    return {left, top, width, height};
}

double easeOutCubic(double t) {
    const double u = 1 - t;
    return 1 - u * u * u;
}

double easeInOutCubic(double t) {
    // Both halves meet at 0.5 with the value 0.5.
    if (t < 0.5)
        return 4 * t * t * t;
    const double u = -2 * t + 2;
    return 1 - u * u * u / 2;
}

void MapAnimation::forward(std::optional<double> from) {
    if (from)
        _value = *from;
    _motion = Motion::forward;
}

void MapAnimation::reverse() {
    _motion = Motion::reverse;
}

void MapAnimation::repeat() {
    _motion = Motion::repeat;
}

void MapAnimation::set(double value) {
    _value = std::clamp(value, 0.0, 1.0);
    _motion = Motion::idle;
}

bool MapAnimation::advance(double elapsedMs) {
    // At 1100 ms and a 16 ms frame the step is about 0.0145.
    const double step = elapsedMs / _durationMs;
    switch (_motion) {
        case Motion::idle:
            return false;
        case Motion::forward:
            _value += step;
            if (_value >= 1) {
                _value = 1;
                _motion = Motion::idle;
                // Only a forward run reaching 1 returns true, once, so callers can react to its
                // end; a reverse run stops at 0 silently.
                return true;
            }
            return false;
        case Motion::reverse:
            _value -= step;
            if (_value <= 0) {
                _value = 0;
                _motion = Motion::idle;
            }
            return false;
        case Motion::repeat:
            // Repeat wraps around, so the value stays in [0,1).
            _value = std::fmod(_value + step, 1.0);
            return false;
    }
    return false;
}

namespace {

// The widths of three box blurs whose sequence approximates a Gaussian of sigma.
std::array<int, 3> _boxWidths(double sigma) {
    // Odd widths around sqrt(4σ²+1), with m of the three passes using the lower width. For σ = 2:
    // ideal is about 4.12, lower is 3, upper is 5, m = round(1.5) = 2, which gives {3, 3, 5}.
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const double m =
        std::round((12 * sigma * sigma - 3 * lower * lower - 12 * lower - 9) / (-4 * lower - 4));
    std::array<int, 3> widths{};
    for (int i = 0; i < 3; ++i)
        widths[i] = i < m ? lower : upper;
    return widths;
}

// One box blur of `radius` along a line of `count` pixels `stride` apart, all
// four channels, edges treated as transparent.
void _boxLine(uchar* first, int count, int stride, int radius, QList<int>& scratch) {
    // Works on a copy so that the running sums read the original values while the line is
    // overwritten.
    scratch.resize(count * 4);
    for (int i = 0; i < count * 4; ++i)
        scratch[i] = first[(i / 4) * stride + i % 4];
    const int width = 2 * radius + 1;
    for (int c = 0; c < 4; ++c) {
        int sum = 0;
        // Pixels beyond either edge count as zero, and each sum is divided by the full window
        // width with rounding, so edges fade toward transparent.
        for (int i = 0; i < std::min(radius, count); ++i)
            sum += scratch[i * 4 + c];
        for (int i = 0; i < count; ++i) {
            if (i + radius < count)
                sum += scratch[(i + radius) * 4 + c];
            if (i - radius - 1 >= 0)
                sum -= scratch[(i - radius - 1) * 4 + c];
            first[i * stride + c] = uchar((sum + width / 2) / width);
        }
    }
}

}  // namespace

void gaussianBlur(QImage& image, double sigma) {
    if (sigma <= 0 || image.isNull())
        return;
    // Premultiplied pixels let all four bytes be averaged on their own.
    image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QList<int> scratch;
    const int w = image.width(), h = image.height();
    // Each box width runs a horizontal pass over rows, then a vertical pass over columns using the
    // row stride.
    for (int width : _boxWidths(sigma)) {
        const int radius = (width - 1) / 2;
        for (int y = 0; y < h; ++y)
            _boxLine(image.scanLine(y), w, 4, radius, scratch);
        for (int x = 0; x < w; ++x)
            _boxLine(image.bits() + x * 4, h, int(image.bytesPerLine()), radius, scratch);
    }
}

QImage blurredDisk(double radius, double sigma, const QColor& color) {
    // A margin of 3σ on each side leaves room for the blur to fade out: radius 4 and σ 2 give a
    // side of 20.
    const int side = int(std::ceil(2 * (radius + 3 * sigma)));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(side / 2.0, side / 2.0), radius, radius);
    }
    gaussianBlur(image, sigma);
    return image;
}

}  // namespace kenvor::worldmap
