/*
 * Paints a round-capped arc for QML. Each setter goes through _setLook, and paint centres the
 * arc's circle in the largest square that fits the item.
 */
#include "app/components/arc_stroke.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

namespace kenvor {

ArcStroke::ArcStroke(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

template <typename T>
void ArcStroke::_setLook(T& field, const T& value) {
    // Equal values return early, so assigning the same look twice emits no lookChanged and
    // schedules no repaint.
    if (field == value)
        return;
    field = value;
    emit lookChanged();
    update();
}

void ArcStroke::setColor(const QColor& color) {
    _setLook(_color, color);
}

void ArcStroke::setStrokeWidth(qreal width) {
    _setLook(_strokeWidth, width);
}

void ArcStroke::setStartAngle(qreal degrees) {
    _setLook(_startAngle, degrees);
}

void ArcStroke::setSweepAngle(qreal degrees) {
    _setLook(_sweepAngle, degrees);
}

void ArcStroke::paint(QPainter* painter) {
    const qreal edge = std::min(width(), height());
    const qreal inset = _strokeWidth / 2;
    // A stroke as wide as the shorter side or wider would leave a circle of zero or negative size,
    // so nothing is drawn. Example: edge 20 and stroke 4 give a 16 px circle, inset 2 px inside
    // the centred square.
    if (edge <= _strokeWidth)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(_color, _strokeWidth, Qt::SolidLine, Qt::RoundCap));
    const QRectF circle((width() - edge) / 2 + inset, (height() - edge) / 2 + inset,
                        edge - _strokeWidth, edge - _strokeWidth);
    // QPainter counts in sixteenths of a degree, counter-clockwise.
    painter->drawArc(circle, qRound(-_startAngle * 16), qRound(-_sweepAngle * 16));
}

}  // namespace kenvor
