#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFuture>
#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "app/screens/world_map_geometry.h"

namespace kenvor {

namespace worldmap {

// The land outlines as rings and as one path in normalised map coordinates.
struct Land {
    LandRings rings;
    QPainterPath path;
};

// Reads and decodes the land asset on a worker thread, once per process: every
// call returns the same pending result. Any error gives empty outlines.
QFuture<std::shared_ptr<const Land>> _loadLand();

class MapLayer;
class MapTicker;

}  // namespace worldmap

// The animated world map behind the connect view, drawn by the C++ side of
// WorldMapBackground.qml, which screens use instead of this item: it fills in
// the palette and the home point's translated name.
//
// Inputs (the connect view sets them):
//   target       the node's location, an object {latitude, longitude} in
//                degrees, or null/undefined when there is none
//   connected    the tunnel is connected: zoom to both points, draw the arc,
//                its comet and the name tags
//   label        the node's name for its tag while connected (empty: no tag)
//   bottomInset  the share of the height, at the bottom, that other content
//                covers (the connect view passes 0.4)
//
// Only what changes is drawn again: the land and the arc as one layer that
// changes while zooming, small layers for the breathing dots, the comet and
// the tags. Nothing animates while the item or its window is not shown.
class WorldMapView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY connectedChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
    Q_PROPERTY(qreal bottomInset READ bottomInset WRITE setBottomInset NOTIFY bottomInsetChanged)
    // The home tag's text, the translation of "map.mainland".
    Q_PROPERTY(QString homeLabel READ homeLabel WRITE setHomeLabel NOTIFY paletteChanged)
    Q_PROPERTY(QColor accent MEMBER _accent WRITE setAccent NOTIFY paletteChanged)
    Q_PROPERTY(QColor warn MEMBER _warn WRITE setWarn NOTIFY paletteChanged)
    Q_PROPERTY(QColor surface MEMBER _surface WRITE setSurface NOTIFY paletteChanged)
    Q_PROPERTY(QColor line MEMBER _line WRITE setLine NOTIFY paletteChanged)
    // The colour behind the map, which the land's layer paints first: an
    // opaque layer is copied to the window instead of blended over it.
    Q_PROPERTY(QColor page MEMBER _page WRITE setPage NOTIFY paletteChanged)
    // True while the land outlines are loaded (possibly empty); for tests.
    Q_PROPERTY(bool landReady READ landReady NOTIFY landReadyChanged)
    // True while the map animates: only while it and its window are shown.
    Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)

public:
    explicit WorldMapView(QQuickItem* parent = nullptr);
    ~WorldMapView() override;

    QVariant target() const;
    void setTarget(const QVariant& target);
    bool connected() const { return _connected; }
    void setConnected(bool connected);
    QString label() const { return _label; }
    void setLabel(const QString& label);
    qreal bottomInset() const { return _bottomInset; }
    void setBottomInset(qreal inset);
    QString homeLabel() const { return _homeLabel; }
    void setHomeLabel(const QString& text);
    void setAccent(const QColor& color);
    void setWarn(const QColor& color);
    void setSurface(const QColor& color);
    void setLine(const QColor& color);
    void setPage(const QColor& color);
    bool landReady() const { return _land != nullptr; }
    bool animating() const;

signals:
    void targetChanged();
    void connectedChanged();
    void labelChanged();
    void bottomInsetChanged();
    void paletteChanged();
    void landReadyChanged();
    void animatingChanged();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    // What one frame shows; layers are drawn again only when their part differs.
    struct Frame {
        QSizeF size;
        worldmap::MapLayout layout;
        const worldmap::Land* land = nullptr;
        std::optional<QPointF> node;
        QPointF home;
        bool connected = false;
        double pulse = 0;
        // The eased arc progress.
        double line = 0;
        double flow = 0;
        double tags = 0;
        QString label;
        QString homeLabel;
    };

    void _onConnectedOrTargetChange(bool wasConnected, bool hadTarget);
    // Sets a colour or text of the palette; every layer is drawn again.
    template <typename T>
    void _setPalette(T& slot, const T& value);
    void _tick(double elapsedMs);
    bool _shown() const;
    // Follows the window the item is in, whose hiding stops the animations.
    void _watchWindow();
    void _followVisibility();
    // Starts loading the land outlines (once per process; the first view
    // that asks waits for them, later ones find them loaded).
    void _loadLandOnce();
    void _render();
    Frame _frame() const;

    void _paintBase(QPainter* painter) const;
    void _paintDot(QPainter* painter, bool home) const;
    void _paintComet(QPainter* painter) const;
    void _paintTag(QPainter* painter, bool home) const;
    QRectF _tagArea(const Frame& frame, bool home) const;

    std::optional<worldmap::LatLng> _target;
    bool _connected = false;
    QString _label;
    qreal _bottomInset = 0;
    QString _homeLabel;
    QColor _accent, _warn, _surface, _line;
    QColor _page = Qt::transparent;

    worldmap::MapAnimation _pulse{2600};
    worldmap::MapAnimation _lineAnim{1100};
    worldmap::MapAnimation _flow{1900};
    worldmap::MapAnimation _zoom{1100};
    worldmap::MapAnimation _labelAnim{420};
    std::shared_ptr<const worldmap::Land> _land;

    // The frame the layers show; absent until the first one, and after a
    // change of palette so that every layer is drawn again.
    std::optional<Frame> _drawn;
    worldmap::MapLayer* _base = nullptr;
    worldmap::MapLayer* _comet = nullptr;
    worldmap::MapLayer* _nodeDot = nullptr;
    worldmap::MapLayer* _homeDot = nullptr;
    worldmap::MapLayer* _nodeTag = nullptr;
    worldmap::MapLayer* _homeTag = nullptr;
    std::unique_ptr<worldmap::MapTicker> _ticker;
    QPointer<QQuickWindow> _window;
    QMetaObject::Connection _windowVisible, _windowVisibility, _windowFrame;
    bool _landRequested = false;
};

}  // namespace kenvor
