#pragma once

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

#include "app/models/models.h"
#include "app/tunnel/nodes.h"

// AppContext needs its holders complete.
Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")
Q_MOC_INCLUDE("app/screens/app_context.h")

namespace kenvor {

class AppContext;
class TunnelController;

// A place on the world map, in degrees.
struct RegionCoordinate {
    double latitude = 0;
    double longitude = 0;

    bool operator==(const RegionCoordinate&) const = default;
};

// Where the map marks a node of the named region; none for an unknown region.
std::optional<RegionCoordinate> regionCoordinate(const QString& region);

// The map position of the node in use: the current node, else the preferred
// one unless it is the automatic choice; none when no node of `nodes` has
// that tag.
std::optional<RegionCoordinate> _activeNodeLatLng(const std::optional<QString>& currentTag,
                                                  const QString& preferredNode,
                                                  const QList<KnNode>& nodes);

// The routing mode's label in the current language.
QString _modeLabel(RoutingMode mode);

// The latency pill's text: "45ms", or "— ms" when unknown.
QString latencyPillText(std::optional<int> latencyMs);

// The plan row of the status card: "connect.planExpiryValue" with the plan's
// name and expiry.
QString planExpiryText(const std::optional<Entitlement>& entitlement);

// Decides when the failure dialog opens: once per distinct failure text, and
// again for the same text after the tunnel has left the error phase.
class FailureDialogGate {
public:
    // The text to show now, if any, after a change of the tunnel's phase or
    // failure text.
    std::optional<QString> onTunnelChanged(bool failed, const std::optional<QString>& message);

private:
    std::optional<QString> _lastError;
};

// The connect view's state and actions over the tunnel controller and the
// application state: the ring, the selectors, the telemetry's texts, the
// status card and when to show the failure dialog. Texts follow the language.
class ConnectLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The application (App).
    Q_PROPERTY(kenvor::AppContext* app READ app WRITE setApp NOTIFY changed)
    Q_PROPERTY(Ring ring READ ring NOTIFY changed)
    Q_PROPERTY(bool connected READ connected NOTIFY changed)
    // The plan is present and active: the ring connects instead of offering renewal.
    Q_PROPERTY(bool entitlementActive READ entitlementActive NOTIFY changed)
    Q_PROPERTY(QString modeLabel READ modeLabel NOTIFY changed)
    // The node selector's value.
    Q_PROPERTY(QString nodeLabel READ nodeLabel NOTIFY changed)
    // {latitude, longitude} of the node in use, or null.
    Q_PROPERTY(QVariant mapTarget READ mapTarget NOTIFY changed)
    // The node's name tag on the map: the current node while connected, else empty.
    Q_PROPERTY(QString mapLabel READ mapLabel NOTIFY changed)
    Q_PROPERTY(QString latencyText READ latencyText NOTIFY changed)
    Q_PROPERTY(QString currentNodeText READ currentNodeText NOTIFY changed)
    Q_PROPERTY(QString planExpiryText READ planExpiryText NOTIFY changed)
    // Traffic: rates in bytes per second and their texts, the data carried.
    Q_PROPERTY(double downRate READ downRate NOTIFY statsChanged)
    Q_PROPERTY(double upRate READ upRate NOTIFY statsChanged)
    Q_PROPERTY(QString downRateText READ downRateText NOTIFY statsChanged)
    Q_PROPERTY(QString upRateText READ upRateText NOTIFY statsChanged)
    Q_PROPERTY(QString dataUsedText READ dataUsedText NOTIFY statsChanged)

public:
    // What the connect ring shows: ready to connect, an attempt under way
    // (clicks ignored), or a failed attempt (a click retries).
    enum class Ring { Idle, Busy, Failed };
    Q_ENUM(Ring)

    explicit ConnectLogic(QObject* parent = nullptr);

    AppContext* app() const;
    void setApp(AppContext* app);

    Ring ring() const;
    bool connected() const;
    bool entitlementActive() const;
    QString modeLabel() const;
    QString nodeLabel() const;
    QVariant mapTarget() const;
    QString mapLabel() const;
    QString latencyText() const;
    QString currentNodeText() const;
    QString planExpiryText() const;
    double downRate() const;
    double upRate() const;
    QString downRateText() const;
    QString upRateText() const;
    QString dataUsedText() const;

    // The ring's click: nothing while an attempt runs, a retry after a
    // failure, else the primary action: connect with an active plan, or
    // renewalRequested.
    Q_INVOKABLE void ringClicked();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void disconnectTunnel();
    // The running time since `start` ("00:00:00" when it is invalid).
    Q_INVOKABLE QString elapsedText(const QDateTime& start) const;

signals:
    void changed();
    void statsChanged();
    // A connection attempt failed with a text not shown yet.
    void failed(const QString& message);
    // The plan is not active: the view offers renewal.
    void renewalRequested();

private:
    void _onTunnelChanged();
    TunnelController* _tunnel() const;

    QPointer<AppContext> _app;
    FailureDialogGate _failures;
};

}  // namespace kenvor
