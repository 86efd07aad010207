#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QVariantAnimation>

class QPainter;

namespace kenvor {

// The last minute of traffic rates in bytes per second, oldest first: one
// download and one upload sample a second, at most `kCapacity` of each.
class SpeedSeries {
public:
    static constexpr int kCapacity = 60;

    const QList<double>& down() const { return _down; }
    const QList<double>& up() const { return _up; }

    void sample(double down, double up);
    void clear();
    // One tick of the repeating one-second animation with its new value: when
    // the value fell below the last one (the animation started over) and the
    // tunnel is connected, the rates are sampled. True when it took a sample.
    bool tick(double value, bool connected, double down, double up);

private:
    QList<double> _down;
    QList<double> _up;
    double _lastValue = 0;
};

// Where the samples of both series lie on a chart of `size` while the
// animation is at `progress` (0 to 1). Empty point lists while the download
// series holds fewer than two samples.
struct SpeedChartPoints {
    // The value drawn at the top edge (less 8 px of headroom).
    double top = 1.0;
    QList<QPointF> down;
    QList<QPointF> up;
};
SpeedChartPoints speedChartPoints(const QList<double>& down, const QList<double>& up, int capacity,
                                  double progress, QSizeF size);

// A Catmull-Rom spline through all points (straight segments below three).
QPainterPath _smooth(const QList<QPointF>& points);

// Draws one frame of the speed chart: the baseline, the filled download curve
// and the upload curve.
void paintSpeedChart(QPainter& painter, QSizeF size, const SpeedSeries& series, double progress,
                     const QColor& accent, const QColor& info, const QColor& line);

// The connect view's live traffic chart. While active it samples the rates
// once a second and slides the curves left by one step each second; the
// animation runs only while `shown` also holds, so a hidden chart costs
// nothing. Turning inactive empties the series.
class SpeedChart : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // The tunnel is connected.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // The chart can be seen: its view is the selected one and the window is shown.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    // The latest rates, bytes per second.
    Q_PROPERTY(double downRate MEMBER _downRate NOTIFY ratesChanged)
    Q_PROPERTY(double upRate MEMBER _upRate NOTIFY ratesChanged)
    Q_PROPERTY(QColor accentColor MEMBER _accent NOTIFY colorsChanged)
    Q_PROPERTY(QColor infoColor MEMBER _info NOTIFY colorsChanged)
    Q_PROPERTY(QColor lineColor MEMBER _line NOTIFY colorsChanged)
    // For tests and screenshots: the samples held and whether it animates.
    Q_PROPERTY(int sampleCount READ sampleCount NOTIFY samplesChanged)
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)

public:
    explicit SpeedChart(QQuickItem* parent = nullptr);

    bool active() const { return _active; }
    void setActive(bool active);
    bool shown() const { return _shown; }
    void setShown(bool shown);
    int sampleCount() const { return static_cast<int>(_series.down().size()); }
    bool animating() const { return _slide.state() == QAbstractAnimation::Running; }

    void paint(QPainter* painter) override;

signals:
    void activeChanged();
    void shownChanged();
    void ratesChanged();
    void colorsChanged();
    void samplesChanged();
    void animatingChanged();

private:
    void _onSlide(const QVariant& value);
    void _updateRunning();

    SpeedSeries _series;
    QVariantAnimation _slide;
    double _progress = 0;
    bool _active = false;
    bool _shown = false;
    double _downRate = 0;
    double _upRate = 0;
    QColor _accent;
    QColor _info;
    QColor _line;
};

}  // namespace kenvor
