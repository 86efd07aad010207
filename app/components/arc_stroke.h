#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace kenvor {

// An arc of the circle inscribed in the item, stroked with round caps: the
// stroke's centre line runs `strokeWidth / 2` inside the item's edge. Angles
// are in degrees, 0 at three o'clock, growing clockwise (as y grows
// downwards); `sweepAngle` runs from `startAngle`. Painted once per size and
// look, so turning it (its rotation) redraws nothing.
class ArcStroke : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY lookChanged)
    Q_PROPERTY(qreal strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY lookChanged)
    Q_PROPERTY(qreal startAngle READ startAngle WRITE setStartAngle NOTIFY lookChanged)
    Q_PROPERTY(qreal sweepAngle READ sweepAngle WRITE setSweepAngle NOTIFY lookChanged)

public:
    explicit ArcStroke(QQuickItem* parent = nullptr);

    QColor color() const { return _color; }
    void setColor(const QColor& color);
    qreal strokeWidth() const { return _strokeWidth; }
    void setStrokeWidth(qreal width);
    qreal startAngle() const { return _startAngle; }
    void setStartAngle(qreal degrees);
    qreal sweepAngle() const { return _sweepAngle; }
    void setSweepAngle(qreal degrees);

    void paint(QPainter* painter) override;

signals:
    void lookChanged();

private:
    template <typename T>
    void _setLook(T& field, const T& value);

    QColor _color;
    qreal _strokeWidth = 1;
    qreal _startAngle = 0;
    qreal _sweepAngle = 90;
};

}  // namespace kenvor
