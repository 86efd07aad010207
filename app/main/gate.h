#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/detached.h"
#include "app/core/window_shell.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

class Updater;
class UpdateDialogModel;

// The sign-in gate's logic: which page the root view shows, the periodic
// refresh while signed in, the automatic connection, the alerts that tell why
// a signed-in period ended, the update check and the disconnect before the app
// exits. Gate.qml draws it (QML type GateLogic of Kenvor.State); tests drive it
// directly with initState() and dispose().
class Gate : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(kenvor::AppState* appState READ appState WRITE setAppState NOTIFY wiringChanged)
    Q_PROPERTY(kenvor::TunnelController* tunnel READ tunnel WRITE setTunnel NOTIFY wiringChanged)
    Q_PROPERTY(kenvor::WindowShell* shell READ shell WRITE setShell NOTIFY wiringChanged)
    // The page to show: "unknown", "signedOut" or "signedIn"; changes only with the status.
    Q_PROPERTY(QString page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool dialogShowing READ dialogShowing NOTIFY dialogShowingChanged)

public:
    // The refresh of user, subscription and usage while signed in.
    static constexpr std::chrono::milliseconds kEntitlementPollInterval{300000};

    explicit Gate(QObject* parent = nullptr);
    ~Gate() override;

    AppState* appState() const { return _appState; }
    void setAppState(AppState* state);
    TunnelController* tunnel() const { return _tunnel; }
    void setTunnel(TunnelController* tunnel);
    WindowShell* shell() const { return _shell; }
    void setShell(WindowShell* shell);
    QString page() const { return _page; }
    bool dialogShowing() const { return _dialogShowing; }

    // The interval of the refresh while signed in (tests and the development
    // option shorten it); applies to the next start of the poll.
    static void setEntitlementPollInterval(std::chrono::milliseconds interval);
    // How the process ends once the tunnel is down (tests record it).
    std::function<void()> quitApplication;
    // The release check of _checkUpdate (tests replace the running version).
    std::function<std::unique_ptr<Updater>(Api&)> makeUpdater;

    // Starts listening to the state holders; called once, when the gate is shown.
    void initState();
    // Stops listening; the gate counts as no longer shown.
    Q_INVOKABLE void dispose();

    // Runs once per process, after the first frame.
    Q_INVOKABLE void checkUpdate() { detached(_checkUpdate()); }
    // The application became active again (resumed) or left that state.
    void didChangeAppLifecycleState(Qt::ApplicationState state);
    // Disconnects the tunnel and waits for it, then lets the app end.
    QCoro::Task<> didRequestAppExit();
    Q_INVOKABLE void requestAppExit() { didRequestAppExit(); }
    // The view closed the alert that alertRequested asked for.
    Q_INVOKABLE void alertClosed();
    // Closes every open popup (dialog, menu) below `root`, e.g. the window.
    Q_INVOKABLE static void closePopupsIn(QObject* root);

    bool entitlementPollRunning() const { return _entitlementPoll != nullptr; }
    bool autoConnectTried() const { return _autoConnectTried; }
    bool updateChecked() const { return _updateChecked; }

    void classBegin() override {}
    void componentComplete() override { initState(); }

signals:
    void wiringChanged();
    void pageChanged();
    void dialogShowingChanged();
    // The view closes every page above the first and shows this alert
    // (Kit.showKAlert), then calls alertClosed().
    void alertRequested(const QString& title, const QString& message, const QString& icon,
                        const QColor& accent, const QString& confirmText);
    // A newer release: the view opens the update dialog over `dialog`, which
    // belongs to the gate.
    void updateAvailable(kenvor::UpdateDialogModel* dialog);
    // The subscription ran out during a connection and the user chose to renew:
    // the view hands the user to the purchase page; `failureKey` is the text
    // shown when no browser opens.
    void renewRequested(const QString& failureKey);

private:
    // The alert the view shows now.
    enum class PendingAlert { none, signedOut, tunnelInvalid, tunnelExpired };

    bool _shown() const { return _initialized && !_disposed; }
    void _onAuthChanged();
    void _onTunnelChanged();
    void _handleSessionInvalid();
    void _startEntitlementPoll();
    void _stopEntitlementPoll();
    QCoro::Task<> _maybeAutoConnect();
    QCoro::Task<> _checkUpdate();
    void _setDialogShowing(bool showing);
    void _updatePage();
    // The device check, then the refresh of user, subscription and usage;
    // failures are left to the next tick.
    static QCoro::Task<> _verifyAndRefresh(AppState& state);
    // The tunnel's reason after the current frame.
    void _showTunnelInvalid();

    QPointer<AppState> _appState;
    QPointer<TunnelController> _tunnel;
    QPointer<WindowShell> _shell;
    std::optional<AuthStatus> _lastStatus;
    bool _autoConnectTried = false;
    bool _updateChecked = false;
    bool _dialogShowing = false;
    std::unique_ptr<QTimer> _entitlementPoll;
    bool _initialized = false;
    bool _disposed = false;
    bool _exiting = false;
    QString _page = QStringLiteral("unknown");
    PendingAlert _pendingAlert = PendingAlert::none;
    std::optional<Qt::ApplicationState> _lifecycleState;
    std::unique_ptr<Updater> _updater;
    QPointer<UpdateDialogModel> _updateDialog;
    QMetaObject::Connection _appStateObserver;
    QMetaObject::Connection _tunnelObserver;
    QMetaObject::Connection _lifecycleObserver;
};

// Makes GateLogic known to QML (module Kenvor.State), before the root view loads.
void registerGateType();

}  // namespace kenvor
