/*
 * Draws a world map in QML as six painted layers: land with the connection arc, a comet along the
 * arc, two pulsing dots and two label tags. A ticker on the window's animation clock advances the
 * map's animated values. Every tick or property change builds a Frame snapshot. _render compares
 * it with the last one drawn and moves or repaints only the layers whose part changed; all paint
 * callbacks read that stored frame. The land outline is parsed once per process on a worker
 * thread, after the window's first frame. Ticking and drawing pause while the map cannot be seen.
 */
#include "app/screens/world_map.h"

#include <QAbstractAnimation>
#include <QFile>
#include <QFontMetricsF>
#include <QFutureWatcher>
#include <QJSValue>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>
#include <QtMath>
#include <cmath>
#include <functional>

#include "app/components/ui_kit.h"

namespace kenvor {

namespace worldmap {

// One layer of the map: paints in the map's coordinates whatever its owner
// draws, over the whole-pixel area it is placed on.
class MapLayer : public QQuickPaintedItem {
public:
    MapLayer(QQuickItem* parent, std::function<void(QPainter*)> paint)
        : QQuickPaintedItem(parent), _paint(std::move(paint)) {
        // Antialiasing is set on the item; paint also sets the painter hint on each draw.
        setAntialiasing(true);
    }

    void place(const QRectF& area) {
        // toAlignedRect rounds outward, so the layer sits on whole pixels and still covers all of
        // the requested area.
        const QRect aligned = area.toAlignedRect();
        setPosition(aligned.topLeft());
        setSize(aligned.size());
    }

    void paint(QPainter* painter) override {
        painter->setRenderHint(QPainter::Antialiasing);
        // Shifting by the layer's own position lets each paint callback draw in map coordinates.
        // For example, a layer placed at (120, 40) draws the map point (130, 50) at (10, 10) of
        // its own image.
        painter->translate(-x(), -y());
        _paint(painter);
    }

private:
    std::function<void(QPainter*)> _paint;
};

// Ticks with the window's animation clock and hands on the time that passed.
class MapTicker : public QAbstractAnimation {
public:
    explicit MapTicker(std::function<void(double)> onTick) : _onTick(std::move(onTick)) {}
    // A duration of -1 keeps the animation running until it is stopped.
    int duration() const override { return -1; }

protected:
    void updateCurrentTime(int time) override {
        // time counts milliseconds since the start. Only the difference from the previous update
        // is passed on, and steps of zero or less are skipped.
        const int elapsed = time - _last;
        _last = time;
        if (elapsed > 0)
            _onTick(elapsed);
    }
    void updateState(State newState, State oldState) override {
        // A restart from Stopped counts time from zero again, so _last is reset. The first step
        // then measures from zero and not from where the ticker last stopped.
        if (newState == Running && oldState == Stopped)
            _last = 0;
    }

private:
    std::function<void(double)> _onTick;
    int _last = 0;
};

QFuture<std::shared_ptr<const Land>> _loadLand() {
    // The static future makes the load happen once per process, and every map shares the same
    // immutable land. A file that does not open or fails to parse leaves no rings, and the path is
    // then built from an empty list.
    static const QFuture<std::shared_ptr<const Land>> pending = QtConcurrent::run([] {
        auto land = std::make_shared<Land>();
        QFile file(QStringLiteral(":/assets/world_land.json"));
        try {
            if (file.open(QIODevice::ReadOnly))
                land->rings = _parseLand(file.readAll());
        } catch (const std::exception&) {
            land->rings.clear();
        }
        land->path = landPath(land->rings);
        return std::shared_ptr<const Land>(std::move(land));
    });
    return pending;
}

namespace {

constexpr double kTwoPi = 2 * M_PI;
// Half the side of a dot's layer: the largest halo with its blur, and a pixel.
constexpr double kDotReach = 5 + 4.5 + 4 + 3 * 6 + 1;
// How far the comet's head glow reaches from its centre.
constexpr double kHeadReach = 9 + 3 * 6 + 1;
constexpr double kHaloSigma = 6;
constexpr double kArcGlowSigma = 4;

QColor _withAlpha(QColor color, double opacity) {
    // The opacity is clamped to 0..1 and multiplied into the colour's own alpha, so an already
    // translucent colour stays proportionally fainter.
    color.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)) * color.alphaF());
    return color;
}

// A blurred halo, drawn once per colour and quarter-pixel radius: blurring on
// every frame would cost the software renderer far more than drawing an image.
const QImage& _halo(const QColor& color, double radius, double sigma) {
    static QHash<QString, QImage> sprites;
    // Radius and sigma are keyed in quarter pixels, and the sprite is built from the rounded
    // radius. For example, 9.37 becomes key 37 and radius 9.25, so nearby radii share one image.
    const QString key =
        QStringLiteral("%1/%2/%3").arg(color.rgba()).arg(qRound(radius * 4)).arg(qRound(sigma * 4));
    auto found = sprites.find(key);
    if (found == sprites.end())
        found = sprites.insert(key, blurredDisk(qRound(radius * 4) / 4.0, sigma, color));
    return *found;
}

void _drawCentred(QPainter* painter, QPointF centre, const QImage& image) {
    // The centre minus half the image size: a 40×40 image centred at (100, 60) is drawn from (80,
    // 40).
    painter->drawImage(centre - QPointF(image.width() / 2.0, image.height() / 2.0), image);
}

void _fillCircle(QPainter* painter, QPointF centre, double radius, const QColor& color) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(color);
    painter->drawEllipse(centre, radius, radius);
}

// `_dot`: a breathing halo, a widening ring and a core.
void _dot(QPainter* painter, QPointF centre, const QColor& color, double strength, bool core,
          double pulse) {
    // s swings between 0 and 1 once per unit of pulse: pulse 0 gives 0.5, 0.25 gives 1 and 0.75
    // gives 0.
    const double s = 0.5 + 0.5 * std::sin(kTwoPi * pulse);
    const double r0 = core ? 4.5 : 3.5;
    _drawCentred(
        painter, centre,
        _halo(_withAlpha(color, (core ? 0.16 : 0.12) * strength), 5 + r0 + 4 * s, kHaloSigma));
    // The ring fades as it widens and is fully transparent at its widest, when s is 1.
    painter->setPen(QPen(_withAlpha(color, (1 - s) * 0.5 * strength), 1.0));
    painter->setBrush(Qt::NoBrush);
    // The ring grows outward from the core's edge: from r0 at s = 0 to 10 + 4.5 = 14.5 px for a
    // core dot at s = 1.
    const double ring = (core ? 10 : 7) * s + r0;
    painter->drawEllipse(centre, ring, ring);
    _fillCircle(painter, centre, r0, _withAlpha(color, 0.95 * strength));
}

QFont _tagFont() {
    QFont font(uiKitTextFamily());
    font.setPixelSize(13);
    font.setBold(true);
    return font;
}

// Where the comet's dots lie: the tail's from the oldest on, then the head.
struct CometDot {
    QPointF centre;
    double tail = 0;  // f of a tail dot; 0 for the head
};

QList<CometDot> _cometDots(const MapArc& arc, double flow) {
    QList<CometDot> dots;
    // Eight tail dots trail the head by up to 0.16 of the arc's length, the oldest (f = 1) first.
    // Dots that would fall before the arc's start are left out. At flow 0.05 only n = 2 and n = 1
    // remain, at e = 0.01 and 0.03.
    for (int n = 8; n >= 1; --n) {
        const double f = n / 8.0;
        const double e = flow - 0.16 * f;
        if (e >= 0)
            dots.append({arc.pointAt(e * arc.length()), f});
    }
    // The head is always appended last, so it is painted over its tail.
    dots.append({arc.pointAt(flow * arc.length()), 0});
    return dots;
}

}  // namespace

}  // namespace worldmap

using namespace worldmap;

namespace {

std::optional<LatLng> _latLngOf(const QVariant& value) {
    QVariant plain = value;
    // QML hands JavaScript objects over as QJSValue; converting them first lets toMap read them
    // like a plain map.
    if (plain.metaType() == QMetaType::fromType<QJSValue>())
        plain = plain.value<QJSValue>().toVariant();
    const QVariantMap map = plain.toMap();
    bool latitudeOk = false, longitudeOk = false;
    const double latitude = map.value(QStringLiteral("latitude")).toDouble(&latitudeOk);
    const double longitude = map.value(QStringLiteral("longitude")).toDouble(&longitudeOk);
    // Both keys must convert to numbers. Anything else, including an invalid variant, means there
    // is no target.
    if (!latitudeOk || !longitudeOk)
        return std::nullopt;
    return LatLng{latitude, longitude};
}

bool _arcShown(const std::optional<QPointF>& node, bool connected, double line) {
    // The 0.01 threshold hides the arc while its draw-in animation has barely begun or has almost
    // shrunk away.
    return node && connected && line > 0.01;
}

}  // namespace

WorldMapView::WorldMapView(QQuickItem* parent)
    : QQuickItem(parent), _ticker(std::make_unique<MapTicker>([this](double ms) { _tick(ms); })) {
    setClip(true);
    // Later children paint above earlier ones, so the creation order stacks tags over dots, dots
    // over the comet and the comet over the land.
    _base = new MapLayer(this, [this](QPainter* p) { _paintBase(p); });
    _comet = new MapLayer(this, [this](QPainter* p) { _paintComet(p); });
    _nodeDot = new MapLayer(this, [this](QPainter* p) { _paintDot(p, false); });
    _homeDot = new MapLayer(this, [this](QPainter* p) { _paintDot(p, true); });
    _nodeTag = new MapLayer(this, [this](QPainter* p) { _paintTag(p, false); });
    _homeTag = new MapLayer(this, [this](QPainter* p) { _paintTag(p, true); });
    // Tests find the layers by name.
    _base->setObjectName(QStringLiteral("worldMapLand"));
    _comet->setObjectName(QStringLiteral("worldMapComet"));
    _nodeDot->setObjectName(QStringLiteral("worldMapNodeDot"));
    _homeDot->setObjectName(QStringLiteral("worldMapHomeDot"));
    _nodeTag->setObjectName(QStringLiteral("worldMapNodeTag"));
    _homeTag->setObjectName(QStringLiteral("worldMapHomeTag"));
    // Only the land and the home dot start visible; _render switches the others on when a frame
    // calls for them, and the home dot is never hidden.
    for (MapLayer* layer : {_comet, _nodeDot, _nodeTag, _homeTag})
        layer->setVisible(false);
}

WorldMapView::~WorldMapView() {
    _ticker->stop();
}

QVariant WorldMapView::target() const {
    // No target gives an invalid QVariant.
    if (!_target)
        return {};
    return QVariantMap{{QStringLiteral("latitude"), _target->latitude},
                       {QStringLiteral("longitude"), _target->longitude}};
}

void WorldMapView::setTarget(const QVariant& target) {
    const std::optional<LatLng> next = _latLngOf(target);
    // Targets compare as coordinates, so setting an equal position in another form changes
    // nothing.
    if (next == _target)
        return;
    const bool hadTarget = _target.has_value();
    _target = next;
    emit targetChanged();
    // The unchanged connection state is passed as the old one, so only a newly gained target while
    // connected starts the connect animation.
    _onConnectedOrTargetChange(_connected, hadTarget);
}

void WorldMapView::setConnected(bool connected) {
    if (connected == _connected)
        return;
    _connected = connected;
    emit connectedChanged();
    // The old state is the opposite of the new one, because equal values returned early.
    _onConnectedOrTargetChange(!connected, _target.has_value());
}

void WorldMapView::setLabel(const QString& label) {
    if (label == _label)
        return;
    _label = label;
    emit labelChanged();
    _render();
}

void WorldMapView::setBottomInset(qreal inset) {
    if (qFuzzyCompare(inset, _bottomInset))
        return;
    _bottomInset = inset;
    emit bottomInsetChanged();
    _render();
}

void WorldMapView::setHomeLabel(const QString& text) {
    _setPalette(_homeLabel, text);
}

void WorldMapView::setAccent(const QColor& color) {
    _setPalette(_accent, color);
}

void WorldMapView::setWarn(const QColor& color) {
    _setPalette(_warn, color);
}

void WorldMapView::setSurface(const QColor& color) {
    _setPalette(_surface, color);
}

void WorldMapView::setLine(const QColor& color) {
    _setPalette(_line, color);
}

void WorldMapView::setPage(const QColor& color) {
    _base->setFillColor(color);
    // Opaque painting is claimed only for a fully opaque page colour.
    _base->setOpaquePainting(color.alpha() == 255);
    _setPalette(_page, color);
}

template <typename T>
void WorldMapView::_setPalette(T& slot, const T& value) {
    if (slot == value)
        return;
    slot = value;
    emit paletteChanged();
    // Colours and the home label are not compared through Frame, so resetting _drawn makes the
    // next shown render repaint every layer.
    _drawn.reset();
    _render();
}

void WorldMapView::componentComplete() {
    QQuickItem::componentComplete();
    // The pulse always runs. A map created while already connected sets the arc, zoom and tags to
    // their end values, so it appears complete without animating in.
    _pulse.repeat();
    if (_connected) {
        _lineAnim.set(1);
        _zoom.set(1);
        _labelAnim.set(1);
        _flow.repeat();
    }
    _followVisibility();
    _render();
}

void WorldMapView::_loadLandOnce() {
    if (_landRequested)
        return;
    _landRequested = true;
    // The watcher is a child of the map, so a map destroyed before the load finishes takes the
    // watcher and its connection with it.
    auto* watcher = new QFutureWatcher<std::shared_ptr<const Land>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        _land = watcher->result();
        watcher->deleteLater();
        emit landReadyChanged();
        _render();
    });
    watcher->setFuture(_loadLand());
}

void WorldMapView::_onConnectedOrTargetChange(bool wasConnected, bool hadTarget) {
    // Before componentComplete nothing is animated; componentComplete sets the starting values
    // itself.
    if (!isComponentComplete())
        return;
    // The connect animation starts on a new connection, or when the first target arrives while
    // connected. The tags stay at 0 until the zoom has played (see _tick).
    if ((_connected && !wasConnected) || (_connected && !hadTarget && _target)) {
        _lineAnim.forward(0);
        _zoom.forward(0);
        _labelAnim.set(0);
        _flow.repeat();
    } else if (wasConnected && !_connected) {
        _labelAnim.reverse();
        _zoom.reverse();
        _lineAnim.reverse();
        _flow.stop();
    }
    _render();
}

void WorldMapView::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange || change == ItemVisibleHasChanged)
        _followVisibility();
}

void WorldMapView::_watchWindow() {
    if (window() == _window)
        return;
    // Disconnecting an empty or finished connection does nothing, so the first call needs no
    // guard. Until the land is requested, a window change moves the one-frame hook to the new
    // window.
    disconnect(_windowVisible);
    disconnect(_windowVisibility);
    disconnect(_windowFrame);
    _window = window();
    if (_window) {
        _windowVisible =
            connect(_window, &QWindow::visibleChanged, this, &WorldMapView::_followVisibility);
        _windowVisibility =
            connect(_window, &QWindow::visibilityChanged, this, &WorldMapView::_followVisibility);
        // The land loads once the window has drawn a frame: reading the
        // outlines and drawing them would only hold up the window's first one.
        if (!_landRequested)
            _windowFrame = connect(_window, &QQuickWindow::frameSwapped, this,
                                   &WorldMapView::_loadLandOnce, Qt::SingleShotConnection);
    }
}

void WorldMapView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Only a size change matters: it can make the item shown or hidden and changes the layout. A
    // pure move keeps every layer in place relative to the item.
    if (newGeometry.size() != oldGeometry.size()) {
        _followVisibility();
        _render();
    }
}

bool WorldMapView::_shown() const {
    // A map of zero size, a hidden item, or a hidden or minimised window all count as not shown.
    return isComponentComplete() && isVisible() && width() > 0 && height() > 0 && _window &&
           _window->isVisible() && _window->visibility() != QWindow::Minimized;
}

// The animations run only while somebody can see the map; hidden, they wait
// where they are and nothing is drawn.
void WorldMapView::_followVisibility() {
    _watchWindow();
    if (_shown() && !animating()) {
        _ticker->start();
        emit animatingChanged();
        // Changes made while hidden were never drawn, so the map renders at once when it becomes
        // visible.
        _render();
    } else if (!_shown() && animating()) {
        _ticker->stop();
        emit animatingChanged();
    }
}

bool WorldMapView::animating() const {
    return _ticker->state() == QAbstractAnimation::Running;
}

void WorldMapView::_tick(double elapsedMs) {
    _pulse.advance(elapsedMs);
    _lineAnim.advance(elapsedMs);
    _flow.advance(elapsedMs);
    _labelAnim.advance(elapsedMs);
    // The tags start fading in only when _zoom.advance returns true while connected to a target.
    if (_zoom.advance(elapsedMs) && _connected && _target)
        _labelAnim.forward();
    _render();
}

WorldMapView::Frame WorldMapView::_frame() const {
    Frame frame;
    frame.size = size();
    // The zoom is eased before it reaches the layout, so the view moves slowly, then quickly, then
    // slowly between the overview and the target.
    frame.layout = _setup(frame.size, _bottomInset, _target, easeInOutCubic(_zoom.value()));
    frame.land = _land.get();
    if (_target)
        frame.node = frame.layout.project(*_target);
    frame.home = frame.layout.project(kHome);
    frame.connected = _connected;
    frame.pulse = _pulse.value();
    frame.line = easeOutCubic(_lineAnim.value());
    frame.flow = _flow.value();
    frame.tags = _labelAnim.value();
    frame.label = _label;
    frame.homeLabel = _homeLabel;
    return frame;
}

// Compares the new frame with the one shown and draws again only the layers
// whose part of it differs; a layer that only moves is moved, not drawn.
void WorldMapView::_render() {
    if (!_shown())
        return;
    const Frame next = _frame();
    // No frame drawn yet, whether on the first render or after a palette change, forces every
    // layer.
    const bool all = !_drawn;
    const Frame previous = _drawn.value_or(Frame{});
    _drawn = next;

    const bool arc = _arcShown(next.node, next.connected, next.line);
    const bool arcBefore = _arcShown(previous.node, previous.connected, previous.line);
    if (all || next.size != previous.size || next.layout != previous.layout ||
        next.land != previous.land || arc != arcBefore || (arc && next.line != previous.line)) {
        _base->place(QRectF(QPointF(0, 0), next.size));
        _base->update();
    }

    // The comet runs only once the arc is fully drawn, with line above 0.99.
    const bool comet = arc && next.line > 0.99;
    _comet->setVisible(comet);
    if (comet) {
        QRectF area;
        // The layer covers the union of all dots' reach. With only the head at (200, 100), it
        // spans (172, 72) to (228, 128).
        for (const CometDot& dot : _cometDots(MapArc(*next.node, next.home), next.flow))
            area |= QRectF(dot.centre, QSizeF())
                        .adjusted(-kHeadReach, -kHeadReach, kHeadReach, kHeadReach);
        _comet->place(area);
        _comet->update();
    }

    const auto dotArea = [](QPointF centre) {
        return QRectF(centre, QSizeF()).adjusted(-kDotReach, -kDotReach, kDotReach, kDotReach);
    };
    _nodeDot->setVisible(next.node.has_value());
    // The pulse changes on every tick, so both dot layers repaint each tick while it runs; only
    // their small areas are redrawn.
    if (next.node && (all || next.node != previous.node || next.pulse != previous.pulse ||
                      next.connected != previous.connected)) {
        _nodeDot->place(dotArea(*next.node));
        _nodeDot->update();
    }
    if (all || next.home != previous.home || next.pulse != previous.pulse) {
        _homeDot->place(dotArea(next.home));
        _homeDot->update();
    }

    const bool tags = next.connected && next.tags > 0.01;
    const double opacity = std::clamp(next.tags, 0.0, 1.0);
    const bool nodeTag = tags && next.node && !next.label.isEmpty();
    for (bool home : {false, true}) {
        MapLayer* layer = home ? _homeTag : _nodeTag;
        const bool shown = home ? tags : nodeTag;
        // A tag that has just become visible is always repainted, because what its layer last held
        // may be out of date.
        const bool appears = shown && !layer->isVisible();
        layer->setVisible(shown);
        if (!shown)
            continue;
        layer->setOpacity(opacity);
        const QRectF area = _tagArea(next, home);
        if (all || appears || area != _tagArea(previous, home) || next.label != previous.label ||
            next.homeLabel != previous.homeLabel) {
            // A one-pixel margin keeps the pill's 1 px outline inside the layer.
            layer->place(area.adjusted(-1, -1, 1, 1));
            layer->update();
        }
    }
}

QRectF WorldMapView::_tagArea(const Frame& frame, bool home) const {
    if (!home && !frame.node)
        return {};
    // The pill is sized from the tag font's metrics of the frame's text and placed within the band
    // above the current bottom inset.
    const QFontMetricsF metrics(_tagFont());
    const QString& text = home ? frame.homeLabel : frame.label;
    return _tagRect(home ? frame.home : *frame.node,
                    QSizeF(metrics.horizontalAdvance(text), metrics.height()), frame.size,
                    visibleBand(frame.size.height(), _bottomInset));
}

void WorldMapView::_paintBase(QPainter* painter) const {
    if (!_drawn)
        return;
    const Frame& frame = *_drawn;
    if (frame.land && !frame.land->path.isEmpty()) {
        painter->save();
        // The land path is drawn through a scale by drawnW and drawnH and a shift by ox and oy.
        // The cosmetic pen keeps the outline at 0.6 px whatever that scale is.
        painter->setTransform(QTransform(frame.layout.drawnW, 0, 0, frame.layout.drawnH,
                                         frame.layout.ox, frame.layout.oy),
                              true);
        QPen outline(QColor(255, 255, 255, qRound(0.07 * 255)), 0.6);
        outline.setCosmetic(true);
        painter->setPen(outline);
        painter->setBrush(QColor(255, 255, 255, qRound(0.045 * 255)));
        painter->drawPath(frame.land->path);
        painter->restore();
    }
    if (!_arcShown(frame.node, frame.connected, frame.line))
        return;

    const MapArc arc(*frame.node, frame.home);
    // pathTo takes a length, so the line fraction times the arc's length gives the part drawn so
    // far.
    const QPainterPath part = arc.pathTo(frame.line * arc.length());
    // A 1.5 px half stroke, three sigmas of 4 and one pixel give 14.5 px, so the blur is not cut
    // at the image's edge.
    const double reach = 1.5 + 3 * kArcGlowSigma + 1;
    const QRect glowArea =
        part.boundingRect().adjusted(-reach, -reach, reach, reach).toAlignedRect();
    QImage glow(glowArea.size(), QImage::Format_ARGB32_Premultiplied);
    glow.fill(Qt::transparent);
    {
        QPainter glowPainter(&glow);
        glowPainter.setRenderHint(QPainter::Antialiasing);
        glowPainter.translate(-glowArea.topLeft());
        glowPainter.strokePath(
            part, QPen(_withAlpha(_accent, 0.28), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
    // The glow is blurred off screen on each repaint of the land layer and lies under the sharp
    // 1.6 px stroke drawn next.
    gaussianBlur(glow, kArcGlowSigma);
    painter->drawImage(glowArea.topLeft(), glow);
    painter->strokePath(
        part, QPen(_withAlpha(_accent, 0.9), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
}

void WorldMapView::_paintComet(QPainter* painter) const {
    if (!_drawn || !_drawn->node)
        return;
    const QList<CometDot> dots = _cometDots(MapArc(*_drawn->node, _drawn->home), _drawn->flow);
    for (const CometDot& dot : dots) {
        if (dot.tail > 0) {
            // The fade is squared. A tail dot with f = 0.5 gets radius 2.2 and alpha 0.65 × 0.25 ≈
            // 0.16 of the accent; the oldest, f = 1, has radius 1.2 and no alpha.
            const double fade = (1 - dot.tail) * (1 - dot.tail);
            _fillCircle(painter, dot.centre, (1 - dot.tail) * 2 + 1.2,
                        _withAlpha(_accent, 0.65 * fade));
            continue;
        }
        // The halo's radius 9 and sigma 6 are the values behind kHeadReach.
        _drawCentred(painter, dot.centre, _halo(_withAlpha(_accent, 0.3), 9, 6));
        _fillCircle(painter, dot.centre, 3, _accent);
        _fillCircle(painter, dot.centre, 1.4, QColor(255, 255, 255, qRound(0.92 * 255)));
    }
}

void WorldMapView::_paintDot(QPainter* painter, bool home) const {
    if (!_drawn)
        return;
    if (home) {
        _dot(painter, _drawn->home, _accent, 1.0, true, _drawn->pulse);
    } else if (_drawn->node) {
        // A node while disconnected is drawn in the warning colour at 0.55 strength.
        _dot(painter, *_drawn->node, _drawn->connected ? _accent : _warn,
             _drawn->connected ? 1.0 : 0.55, false, _drawn->pulse);
    }
}

void WorldMapView::_paintTag(QPainter* painter, bool home) const {
    if (!_drawn)
        return;
    const QRectF pill = _tagArea(*_drawn, home);
    // A node tag with no node has an empty area and draws nothing.
    if (pill.isEmpty())
        return;
    // The layer's opacity fades the whole tag, so the tag itself is drawn opaque.
    painter->setPen(QPen(_line, 1.0));
    painter->setBrush(_withAlpha(_surface, 0.8));
    painter->drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter->setFont(_tagFont());
    painter->setPen(home ? _accent : QColor(Qt::white));
    // The text sits 11 px in from the pill's left and 5 px down from its top.
    painter->drawText(pill.adjusted(11, 5, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                      home ? _drawn->homeLabel : _drawn->label);
}

}  // namespace kenvor
