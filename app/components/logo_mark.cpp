#include "app/components/logo_mark.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <algorithm>

namespace kenvor {

void paintLogoMark(QPainter& painter, double edge, const QColor& color) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(edge / 32, edge / 32);

    // The ring: radius 11 about (16, 16), open from 20° to 70° (lower right).
    // Angles run clockwise on screen, as y grows downwards.
    QPainterPath ring;
    ring.arcMoveTo(5, 5, 22, 22, -70);
    ring.arcTo(5, 5, 22, 22, -70, -310);
    painter.strokePath(ring, QPen(color, 3.4, Qt::SolidLine, Qt::RoundCap));

    // The dot at the centre.
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(16, 16), 3, 3);

    // The pointer's stroke, from near the centre out through the gap.
    painter.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(20, 20), QPointF(26.5, 26.5));

    // The pointer's head: a small filled triangle pointing to the lower right.
    painter.setPen(Qt::NoPen);
    const QPointF head[] = {{30, 30}, {23.2, 27.6}, {27.6, 23.2}};
    painter.drawPolygon(head, 3);
    painter.restore();
}

LogoMark::LogoMark(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void LogoMark::setColor(const QColor& color) {
    if (_color == color)
        return;
    _color = color;
    emit colorChanged();
    update();
}

void LogoMark::paint(QPainter* painter) {
    paintLogoMark(*painter, std::min(width(), height()), _color);
}

}  // namespace kenvor
