/*
 * Draws a live chart of download and upload rates that slides left once a second. SpeedChart runs
 * a looping one-second QVariantAnimation. On each frame, _onSlide stores the progress, lets
 * SpeedSeries::tick take a sample when the animation has wrapped, and repaints. paint passes the
 * series and progress to paintSpeedChart, which places the samples through speedChartPoints and
 * draws them as curves from _smooth. setActive empties the series and seeds it with one sample;
 * setShown only pauses or resumes the animation.
 */
#include "app/components/speed_chart.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <algorithm>
#include <cmath>

namespace kenvor {

namespace {

double easeOutCubic(double t) {
    const double rest = 1.0 - t;
    return 1.0 - rest * rest * rest;
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

void appendCapped(QList<double>& series, double value) {
    // Dropping the oldest value first keeps a full series at exactly kCapacity values.
    if (series.size() >= SpeedSeries::kCapacity)
        series.removeFirst();
    series.append(value);
}

// The points of one series; its newest point eases from the height of the
// one before it towards its own during its first second.
QList<QPointF> seriesPoints(const QList<double>& values, qsizetype n, double step, double progress,
                            double eased, double top, QSizeF size) {
    // The 8 px of headroom keeps the peak off the top edge: a value equal to top lands at y = 8.
    const double usable = size.height() - 8;
    QList<QPointF> points;
    points.reserve(values.size());
    for (qsizetype i = 0; i < values.size(); ++i) {
        double value = values[i];
        if (i == values.size() - 1 && values.size() >= 2)
            value = values[i - 1] + (value - values[i - 1]) * eased;
        // The newest point sits at width - progress * step, so every point moves one step left per
        // second. Example: width 590 and capacity 60 give step 10; at progress 0.5 the newest
        // point is at x 585 and the one before it at 575.
        const double x = size.width() - (static_cast<double>(n - i - 1) + progress) * step;
        points.append({x, size.height() - value / top * usable});
    }
    return points;
}

}  // namespace

void SpeedSeries::sample(double down, double up) {
    appendCapped(_down, down);
    appendCapped(_up, up);
}

void SpeedSeries::clear() {
    _down.clear();
    _up.clear();
}

bool SpeedSeries::tick(double value, bool connected, double down, double up) {
    // The animation runs from 0 to 1 and then starts over, so a value lower than the last one
    // marks a new second.
    const bool wrapped = value < _lastValue;
    _lastValue = value;
    // While disconnected, _lastValue is still updated, so the next wrap is judged against the
    // latest value.
    if (!wrapped || !connected)
        return false;
    sample(down, up);
    return true;
}

SpeedChartPoints speedChartPoints(const QList<double>& down, const QList<double>& up, int capacity,
                                  double progress, QSizeF size) {
    SpeedChartPoints result;
    // With fewer than two download samples there is no line to draw, and paintSpeedChart then
    // draws only the baseline.
    if (down.size() < 2)
        return result;
    // Starting at 1.0 keeps top positive when every rate is zero. A peak of 1000 gives top 1150,
    // leaving the peak 15 % below the headroom line.
    double largest = 1.0;
    for (double value : down)
        largest = std::max(largest, value);
    for (double value : up)
        largest = std::max(largest, value);
    result.top = 1.15 * largest;
    // The capacity spans capacity - 1 gaps, so a full series at progress 0 reaches from x 0 to the
    // right edge.
    const double step = size.width() / (capacity - 1);
    const double eased = easeOutCubic(progress);
    result.down = seriesPoints(down, down.size(), step, progress, eased, result.top, size);
    // The upload series is placed with the download series' count, so both curves share the same x
    // positions.
    result.up = seriesPoints(up, down.size(), step, progress, eased, result.top, size);
    return result;
}

QPainterPath _smooth(const QList<QPointF>& points) {
    QPainterPath path;
    if (points.isEmpty())
        return path;
    path.moveTo(points.first());
    // With one or two points there are no neighbours for tangents, so straight segments are used.
    if (points.size() < 3) {
        for (qsizetype i = 1; i < points.size(); ++i)
            path.lineTo(points[i]);
        return path;
    }
    const qsizetype last = points.size() - 1;
    for (qsizetype i = 0; i < last; ++i) {
        // Indices are clamped at both ends, so the first and last points act as their own outer
        // neighbours.
        const QPointF& before = points[std::max<qsizetype>(i - 1, 0)];
        const QPointF& from = points[i];
        const QPointF& to = points[i + 1];
        const QPointF& after = points[std::min(i + 2, last)];
        path.cubicTo(from + (to - before) / 6, to - (after - from) / 6, to);
    }
    return path;
}

void paintSpeedChart(QPainter& painter, QSizeF size, const SpeedSeries& series, double progress,
                     const QColor& accent, const QColor& info, const QColor& line) {
    const double width = size.width();
    const double height = size.height();
    // During a slide the oldest point lies at a negative x (-progress * step for a full series);
    // the clip keeps it inside the item.
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    painter.setRenderHint(QPainter::Antialiasing);

    painter.setPen(QPen(line, 1));
    // The half-pixel offset puts the 1 px baseline exactly on the bottom pixel row.
    painter.drawLine(QPointF(0, height - 0.5), QPointF(width, height - 0.5));

    const SpeedChartPoints points =
        speedChartPoints(series.down(), series.up(), SpeedSeries::kCapacity, progress, size);
    if (points.down.isEmpty())
        return;

    const QPainterPath down = _smooth(points.down);
    QPainterPath area = down;
    area.lineTo(points.down.last().x(), height);
    area.lineTo(points.down.first().x(), height);
    area.closeSubpath();
    QLinearGradient fill(0, 0, 0, height);
    fill.setColorAt(0, withOpacity(accent, 0.30));
    fill.setColorAt(1, withOpacity(accent, 0.02));
    painter.fillPath(area, fill);
    painter.strokePath(down, QPen(accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

    painter.strokePath(_smooth(points.up), QPen(withOpacity(info, 0.9), 1.5, Qt::SolidLine,
                                                Qt::RoundCap, Qt::RoundJoin));
}

SpeedChart::SpeedChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    _slide.setStartValue(0.0);
    _slide.setEndValue(1.0);
    _slide.setDuration(1000);
    // A loop count of -1 repeats the one-second slide until it is stopped or paused.
    _slide.setLoopCount(-1);
    connect(&_slide, &QVariantAnimation::valueChanged, this, &SpeedChart::_onSlide);
    connect(&_slide, &QAbstractAnimation::stateChanged, this, &SpeedChart::animatingChanged);
}

void SpeedChart::setActive(bool active) {
    if (_active == active)
        return;
    _active = active;
    // Stopping first means _updateRunning starts the animation afresh from 0 instead of resuming a
    // paused one.
    _slide.stop();
    _series.clear();
    _progress = 0;
    if (active)
        _series.sample(_downRate, _upRate);
    _updateRunning();
    emit activeChanged();
    emit samplesChanged();
    update();
}

void SpeedChart::setShown(bool shown) {
    if (_shown == shown)
        return;
    _shown = shown;
    _updateRunning();
    emit shownChanged();
}

void SpeedChart::_updateRunning() {
    const bool run = _active && _shown;
    if (run && _slide.state() == QAbstractAnimation::Paused)
        _slide.resume();
    else if (run && _slide.state() == QAbstractAnimation::Stopped)
        _slide.start();
    else if (!run && _slide.state() == QAbstractAnimation::Running)
        _slide.pause();
}

void SpeedChart::_onSlide(const QVariant& value) {
    _progress = value.toDouble();
    if (_series.tick(_progress, _active, _downRate, _upRate))
        emit samplesChanged();
    update();
}

void SpeedChart::paint(QPainter* painter) {
    // An inactive chart paints nothing at all, not even its baseline.
    if (!_active)
        return;
    paintSpeedChart(*painter, size(), _series, _progress, _accent, _info, _line);
}

}  // namespace kenvor
