#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

class QPainter;

namespace kenvor {

// Draws the product mark in `color` over a square of `edge` pixels, from its
// vector shapes on a 32-unit design grid: an open ring whose gap faces the
// lower right, a dot at its centre and a short pointer (a stroke with a
// small filled triangle at its end) running from near the centre out
// through the gap.
void paintLogoMark(QPainter& painter, double edge, const QColor& color);

// The mark as an item, painted once per size and colour. KLogo.qml gives it
// the accent colour.
class LogoMark : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit LogoMark(QQuickItem* parent = nullptr);

    QColor color() const { return _color; }
    void setColor(const QColor& color);
    void paint(QPainter* painter) override;

signals:
    void colorChanged();

private:
    QColor _color;
};

}  // namespace kenvor
