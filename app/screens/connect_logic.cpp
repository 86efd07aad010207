/*
 * Turns the tunnel controller and the application state into the connect view's properties and
 * actions. setApp() wires the controller's phase, node and stats signals, and the state and locale
 * signals, to changed() or statsChanged(). Every getter then reads live from the controller and
 * falls back to idle or empty values while no app is set. Phase changes also pass through a
 * FailureDialogGate, which decides whether failed() opens the dialog. Actions run the controller's
 * coroutines detached, without waiting for them.
 */
#include "app/screens/connect_logic.h"

#include <QHash>
#include <chrono>

#include "app/core/detached.h"
#include "app/core/format.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/models/selector_tags.h"
#include "app/screens/app_context.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

std::optional<RegionCoordinate> regionCoordinate(const QString& region) {
    // Built once, on the first call; the keys are the region names that nodes report, and a name
    // not in the table yields no coordinate.
    static const QHash<QString, RegionCoordinate> table{
        {QStringLiteral("香港"), {22.32, 114.17}}, {QStringLiteral("台湾"), {25.03, 121.56}},
        {QStringLiteral("日本"), {35.68, 139.76}}, {QStringLiteral("新加坡"), {1.35, 103.82}},
        {QStringLiteral("韩国"), {37.55, 126.99}}, {QStringLiteral("美国"), {37.36, -122.0}},
        {QStringLiteral("英国"), {51.5, -0.12}},   {QStringLiteral("德国"), {50.11, 8.68}},
        {QStringLiteral("其他"), {1.35, 103.82}},
    };
    const auto found = table.constFind(region);
    if (found == table.constEnd())
        return std::nullopt;
    return *found;
}

std::optional<RegionCoordinate> _activeNodeLatLng(const std::optional<QString>& currentTag,
                                                  const QString& preferredNode,
                                                  const QList<KnNode>& nodes) {
    // The current node wins; without one the preferred node stands in, unless it is the automatic
    // tag, which names no single node and so gives no position.
    const std::optional<QString> tag =
        currentTag ? currentTag
                   : (preferredNode == kAutoNodeTag ? std::nullopt
                                                    : std::optional<QString>(preferredNode));
    if (!tag)
        return std::nullopt;
    // The first node with the tag decides; a matched node of an unknown region still yields none.
    for (const KnNode& node : nodes) {
        if (node.tag() == *tag)
            return regionCoordinate(node.region());
    }
    return std::nullopt;
}

QString _modeLabel(RoutingMode mode) {
    switch (mode) {
        case RoutingMode::smart:
            return trg(QStringLiteral("connect.modeSmart"));
        case RoutingMode::global:
            return trg(QStringLiteral("connect.modeGlobal"));
        // app breaks out of the switch, so it and any value outside the enum get the app-mode
        // label.
        case RoutingMode::app:
            break;
    }
    return trg(QStringLiteral("connect.modeApp"));
}

QString latencyPillText(std::optional<int> latencyMs) {
    // For example, 45 gives 45ms; no value gives the dash text.
    return latencyMs ? QString::number(*latencyMs) + QStringLiteral("ms") : QStringLiteral("— ms");
}

QString planExpiryText(const std::optional<Entitlement>& entitlement) {
    // Falls back to the not-activated text when there is no entitlement, no plan name or an empty
    // one; the expiry is a dash only when there is no entitlement.
    const QString planName =
        entitlement && entitlement->planName && !entitlement->planName->isEmpty()
            ? *entitlement->planName
            : trg(QStringLiteral("connect.notActivated"));
    const QString expiry = entitlement ? entitlement->expiresText() : QStringLiteral("—");
    return trg(QStringLiteral("connect.planExpiryValue"),
               {{QStringLiteral("planName"), planName}, {QStringLiteral("expiry"), expiry}});
}

std::optional<QString> FailureDialogGate::onTunnelChanged(bool failed,
                                                          const std::optional<QString>& message) {
    // Example: failure X shows X; X again shows nothing; a non-failed phase forgets X, so a later
    // X shows again. A failure without text shows nothing and keeps the remembered text.
    if (!failed) {
        _lastError.reset();
        return std::nullopt;
    }
    if (!message || message == _lastError)
        return std::nullopt;
    _lastError = message;
    return message;
}

ConnectLogic::ConnectLogic(QObject* parent) : QObject(parent) {}

AppContext* ConnectLogic::app() const {
    return _app;
}

void ConnectLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    // Drops every connection from the old app's holders to this object before wiring the new ones,
    // so signals from a replaced app no longer reach the view.
    if (_app) {
        QObject::disconnect(_app->tunnel(), nullptr, this, nullptr);
        QObject::disconnect(_app->appState(), nullptr, this, nullptr);
        QObject::disconnect(_app->locale(), nullptr, this, nullptr);
    }
    _app = app;
    if (app) {
        TunnelController* tunnel = app->tunnel();
        connect(tunnel, &TunnelController::phaseChanged, this, &ConnectLogic::_onTunnelChanged);
        connect(tunnel, &TunnelController::nodesChanged, this, &ConnectLogic::changed);
        connect(tunnel, &TunnelController::statsChanged, this, &ConnectLogic::statsChanged);
        connect(app->appState(), &AppState::changed, this, &ConnectLogic::changed);
        connect(app->locale(), &LocaleController::localeChanged, this, [this] {
            emit changed();
            emit statsChanged();
        });
    }
    // Emitted even when app becomes null, so every property rereads its fallback.
    emit changed();
    emit statsChanged();
}

TunnelController* ConnectLogic::_tunnel() const {
    return _app ? _app->tunnel() : nullptr;
}

void ConnectLogic::_onTunnelChanged() {
    emit changed();
    const TunnelController* tunnel = _tunnel();
    if (!tunnel)
        return;
    // The failure flag and its text are read together on every phase change, so leaving the error
    // phase resets the gate.
    const std::optional<QString> show =
        _failures.onTunnelChanged(tunnel->phase() == TunnelPhase::Error, tunnel->errorMessage());
    if (show)
        emit failed(*show);
}

ConnectLogic::Ring ConnectLogic::ring() const {
    const TunnelController* tunnel = _tunnel();
    // Without a tunnel the ring reads as disconnected; connected and disconnected both show Idle.
    switch (tunnel ? tunnel->phase() : TunnelPhase::Disconnected) {
        case TunnelPhase::FetchingConfig:
        case TunnelPhase::Starting:
        case TunnelPhase::Reconnecting:
            return Ring::Busy;
        case TunnelPhase::Error:
            return Ring::Failed;
        case TunnelPhase::Disconnected:
        case TunnelPhase::Connected:
            break;
    }
    return Ring::Idle;
}

bool ConnectLogic::connected() const {
    const TunnelController* tunnel = _tunnel();
    return tunnel && tunnel->phase() == TunnelPhase::Connected;
}

bool ConnectLogic::entitlementActive() const {
    if (!_app || !_app->appState())
        return false;
    const std::optional<Entitlement>& entitlement = _app->appState()->entitlement();
    return entitlement && entitlement->isActive();
}

QString ConnectLogic::modeLabel() const {
    const TunnelController* tunnel = _tunnel();
    // Without a tunnel the mode falls back to the app label.
    return _modeLabel(tunnel ? tunnel->mode() : RoutingMode::app);
}

QString ConnectLogic::nodeLabel() const {
    const TunnelController* tunnel = _tunnel();
    if (tunnel && tunnel->currentNode())
        return tunnel->currentNode()->tag;
    return trg(QStringLiteral("connect.autoSelect"));
}

QVariant ConnectLogic::mapTarget() const {
    const TunnelController* tunnel = _tunnel();
    if (!tunnel)
        return {};
    const std::optional<QString> current =
        tunnel->currentNode() ? std::optional<QString>(tunnel->currentNode()->tag) : std::nullopt;
    const std::optional<RegionCoordinate> target =
        _activeNodeLatLng(current, tunnel->preferredNode(), tunnel->nodes());
    if (!target)
        return {};
    return QVariantMap{{QStringLiteral("latitude"), target->latitude},
                       {QStringLiteral("longitude"), target->longitude}};
}

QString ConnectLogic::mapLabel() const {
    const TunnelController* tunnel = _tunnel();
    // connected() is false without a tunnel, so the dereference after it only runs when there is
    // one.
    if (!connected() || !tunnel->currentNode())
        return {};
    return tunnel->currentNode()->tag;
}

QString ConnectLogic::latencyText() const {
    const TunnelController* tunnel = _tunnel();
    return latencyPillText(tunnel && tunnel->currentNode() ? tunnel->currentNode()->latencyMs
                                                           : std::nullopt);
}

QString ConnectLogic::currentNodeText() const {
    const TunnelController* tunnel = _tunnel();
    if (tunnel && tunnel->currentNode())
        return tunnel->currentNode()->tag;
    // Without a current node, the text depends only on whether the tunnel is connected.
    return trg(connected() ? QStringLiteral("connect.auto")
                           : QStringLiteral("connect.notConnected"));
}

QString ConnectLogic::planExpiryText() const {
    return kenvor::planExpiryText(_app && _app->appState() ? _app->appState()->entitlement()
                                                           : std::nullopt);
}

double ConnectLogic::downRate() const {
    const TunnelController* tunnel = _tunnel();
    // Cast to double for the view; 0 without a tunnel.
    return tunnel ? static_cast<double>(tunnel->stats().downRate) : 0;
}

double ConnectLogic::upRate() const {
    const TunnelController* tunnel = _tunnel();
    return tunnel ? static_cast<double>(tunnel->stats().upRate) : 0;
}

QString ConnectLogic::downRateText() const {
    const TunnelController* tunnel = _tunnel();
    return _fmtRate(tunnel ? tunnel->stats().downRate : 0);
}

QString ConnectLogic::upRateText() const {
    const TunnelController* tunnel = _tunnel();
    return _fmtRate(tunnel ? tunnel->stats().upRate : 0);
}

QString ConnectLogic::dataUsedText() const {
    const TunnelController* tunnel = _tunnel();
    // The data used is the sum of the upload and download totals.
    return formatBytes(tunnel ? tunnel->stats().upTotal + tunnel->stats().downTotal : 0);
}

void ConnectLogic::ringClicked() {
    TunnelController* tunnel = _tunnel();
    if (!tunnel)
        return;
    // The ring state gates the click: a running attempt swallows it, a failure retries, and only
    // Idle reaches the connect-or-renew choice.
    switch (ring()) {
        case Ring::Busy:
            return;
        case Ring::Failed:
            detached(tunnel->retry());
            return;
        case Ring::Idle:
            break;
    }
    if (entitlementActive())
        detached(tunnel->connect());
    else
        emit renewalRequested();
}

void ConnectLogic::retry() {
    if (TunnelController* tunnel = _tunnel())
        detached(tunnel->retry());
}

void ConnectLogic::disconnectTunnel() {
    if (TunnelController* tunnel = _tunnel())
        detached(tunnel->disconnect());
}

QString ConnectLogic::elapsedText(const QDateTime& start) const {
    // A start in the future gives a negative difference, which is clamped to zero; an invalid
    // start also counts as zero.
    const qint64 ms = start.isValid() ? start.msecsTo(QDateTime::currentDateTimeUtc()) : 0;
    return _fmtDuration(std::chrono::milliseconds(std::max<qint64>(ms, 0)));
}

}  // namespace kenvor
