/*
 * Drives the sign-in gate from the application state and tunnel controller it is wired to.
 * initState, run once when QML completes the component, subscribes to their change signals;
 * dispose undoes that and gives the shell a plain quit again. Status changes update the page,
 * start or stop a periodic device check and session refresh, and try one automatic connection. A
 * sign-out reason from either holder becomes a single alert, sent on the next event-loop turn, and
 * alertClosed picks the follow-up from the kind of alert pending. Exit requests disconnect the
 * tunnel before the quit function runs.
 */
#include "app/main/gate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlEngine>
#include <utility>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/updater.h"

namespace kenvor {

namespace {

// Shared by every gate; only polls started after setEntitlementPollInterval read the new value.
std::chrono::milliseconds entitlementPollInterval = Gate::kEntitlementPollInterval;

const QColor kDangerAccent(0xE5, 0x20, 0x20);
const QColor kWarnAccent(0xEF, 0x91, 0x00);

// Compared with the normalised tunnel reason to offer renewal instead of signing in again.
const QString kReasonExpired = QStringLiteral("expired");

// The texts and icon that tell why the application state signed the user out.
struct SignOutAlert {
    const char* titleKey;
    const char* messageKey;
    const char* icon;
};

// Any other reason, "expired" included, gets the expired title with the signed-out message and the
// "logout" icon.
SignOutAlert signOutAlertFor(const QString& reason) {
    if (reason == QLatin1String("device_revoked"))
        return {"session.revokedTitle", "session.device_revoked", "phonelink_erase"};
    if (reason == QLatin1String("banned"))
        return {"session.bannedTitle", "session.banned", "block"};
    return {"session.expiredTitle", "session.signed_out", "logout"};
}

// The tunnel's reasons as the alert names them; unknown ones count as signed out.
QString normalisedTunnelReason(const QString& reason) {
    // Only these four pass unchanged, so "session." + reason is always one of four message keys;
    // an unknown "kicked" or an empty reason becomes "signed_out".
    for (const char* known : {"device_revoked", "signed_out", "expired", "banned"}) {
        if (reason == QLatin1String(known))
            return reason;
    }
    return QStringLiteral("signed_out");
}

// A missing entitlement counts as inactive.
bool entitlementActive(const AppState& state) {
    return state.entitlement() && state.entitlement()->isActive();
}

}  // namespace

// Defaults that quit the event loop directly and build the updater from the API's releases; tests
// may replace both after construction.
Gate::Gate(QObject* parent)
    : QObject(parent),
      quitApplication([] { QCoreApplication::quit(); }),
      makeUpdater([](Api& api) { return std::make_unique<Updater>(releasesOf(api)); }) {}

// dispose returns at once on a second call, so a dispose from QML before destruction is harmless.
Gate::~Gate() {
    dispose();
}

// The setters only record; nothing is connected until initState, so QML must assign all of them
// before the component completes.
void Gate::setAppState(AppState* state) {
    _appState = state;
    emit wiringChanged();
}

void Gate::setTunnel(TunnelController* tunnel) {
    _tunnel = tunnel;
    emit wiringChanged();
}

void Gate::setShell(WindowShell* shell) {
    _shell = shell;
    emit wiringChanged();
}

void Gate::setEntitlementPollInterval(std::chrono::milliseconds interval) {
    entitlementPollInterval = interval;
}

void Gate::initState() {
    // Both holders are required; the shell is optional.
    if (_initialized || !_appState || !_tunnel) {
        qWarning().noquote() << "[gate] started twice or without its state holders";
        return;
    }
    _initialized = true;
    // Only a GUI application reports lifecycle states; otherwise there is no refresh on resume.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        _lifecycleObserver = connect(application, &QGuiApplication::applicationStateChanged, this,
                                     &Gate::didChangeAppLifecycleState);
    }
    // The shell's exit goes through didRequestAppExit, so the tunnel comes down before the process
    // ends.
    if (_shell)
        _shell->exitApp = [this] { detached(didRequestAppExit()); };
    _appStateObserver = connect(_appState, &AppState::changed, this, &Gate::_onAuthChanged);
    _tunnelObserver =
        connect(_tunnel, &TunnelController::phaseChanged, this, &Gate::_onTunnelChanged);
    _updatePage();
    // The connections only see later changes, so a status or reason already present is handled
    // here.
    if (_appState->status() == AuthStatus::signedIn) {
        _startEntitlementPoll();
        detached(_maybeAutoConnect());
    }
    if (_appState->signOutReason())
        _handleSessionInvalid();
    detached(_tunnel->consumeNativeSessionNote());
}

void Gate::dispose() {
    if (_disposed)
        return;
    _disposed = true;
    _stopEntitlementPoll();
    for (QMetaObject::Connection* observer :
         {&_appStateObserver, &_tunnelObserver, &_lifecycleObserver})
        disconnect(*observer);
    // After dispose the shell's exit no longer reaches this gate, which may soon be destroyed.
    if (_shell)
        _shell->exitApp = [] { QCoreApplication::quit(); };
}

void Gate::_updatePage() {
    // The equality check keeps pageChanged to real changes of the status name.
    const QString page = _appState ? _appState->statusName() : QStringLiteral("unknown");
    if (page == _page)
        return;
    _page = page;
    qDebug().noquote() << "[gate] page:" << page;
    emit pageChanged();
}

void Gate::_setDialogShowing(bool showing) {
    if (showing == _dialogShowing)
        return;
    _dialogShowing = showing;
    emit dialogShowingChanged();
}

void Gate::_onAuthChanged() {
    const AuthStatus status = _appState->status();
    // A reason left over while a dialog was showing is picked up on a later change.
    if (_appState->signOutReason())
        _handleSessionInvalid();
    // Only a transition out of signedIn tears down; a first status of signedOut, with no last
    // status yet, does nothing here.
    if (status == AuthStatus::signedOut && _lastStatus == AuthStatus::signedIn) {
        detached(_tunnel->disconnect());
        _tunnel->resetNodePreparation();
        _autoConnectTried = false;
        _stopEntitlementPoll();
    }
    if (status == AuthStatus::signedIn) {
        // A repeated signedIn change keeps the running poll; the auto-connect attempt returns at
        // once once tried.
        if (_lastStatus != AuthStatus::signedIn)
            _startEntitlementPoll();
        detached(_maybeAutoConnect());
        // A plan that lapses while connected shows up as a state change and drops the connection
        // here.
        if (_tunnel->phase() == TunnelController::TunnelPhase::Connected &&
            !entitlementActive(*_appState)) {
            qDebug().noquote() << "[gate] the plan is no longer active: disconnecting";
            detached(_tunnel->disconnect());
        }
    }
    _lastStatus = status;
    _updatePage();
}

void Gate::_handleSessionInvalid() {
    // One alert at a time; the reason stays set until a later change.
    if (_dialogShowing)
        return;
    const std::optional<QString> reason = _appState->signOutReason();
    if (!reason)
        return;
    _setDialogShowing(true);
    // Cleared before the alert goes out, so the next changed signal does not raise it again.
    _appState->clearSignOutReason();
    const SignOutAlert alert = signOutAlertFor(*reason);
    // If the gate is disposed before the next turn, the dialog flag is released instead of
    // alerting.
    QTimer::singleShot(0, this, [this, alert] {
        if (!_shown()) {
            _setDialogShowing(false);
            return;
        }
        _pendingAlert = PendingAlert::signedOut;
        qDebug().noquote() << "[gate] alert:" << alert.titleKey;
        emit alertRequested(trg(QLatin1String(alert.titleKey)),
                            trg(QLatin1String(alert.messageKey)), QLatin1String(alert.icon),
                            kDangerAccent, trg(QStringLiteral("session.relogin")));
    });
}

void Gate::_onTunnelChanged() {
    // phaseChanged fires on every phase; only a set invalid reason with no dialog showing leads
    // on.
    if (!_tunnel->sessionInvalid() || _dialogShowing)
        return;
    _setDialogShowing(true);
    QTimer::singleShot(0, this, &Gate::_showTunnelInvalid);
}

void Gate::_showTunnelInvalid() {
    if (!_shown() || !_tunnel) {
        _setDialogShowing(false);
        return;
    }
    const QString reason = normalisedTunnelReason(_tunnel->sessionInvalid().value_or(QString()));
    _tunnel->clearSessionInvalid();
    // Only "expired" offers renewal, with the warn colour, "lock_clock" and "connect.renew"; every
    // other reason asks to sign in again.
    const bool expired = reason == kReasonExpired;
    _pendingAlert = expired ? PendingAlert::tunnelExpired : PendingAlert::tunnelInvalid;
    qDebug().noquote() << "[gate] alert: session.invalidTitle," << reason;
    emit alertRequested(
        trg(QStringLiteral("session.invalidTitle")), trg(QStringLiteral("session.") + reason),
        expired ? QStringLiteral("lock_clock") : QStringLiteral("logout"),
        expired ? kWarnAccent : kDangerAccent,
        trg(expired ? QStringLiteral("connect.renew") : QStringLiteral("session.relogin")));
}

void Gate::alertClosed() {
    // The exchange clears the pending alert first, so a second call does nothing.
    const PendingAlert closed = std::exchange(_pendingAlert, PendingAlert::none);
    if (closed == PendingAlert::none)
        return;
    if (!_shown()) {
        _setDialogShowing(false);
        return;
    }
    if (closed == PendingAlert::tunnelExpired) {
        emit renewRequested(QStringLiteral("connect.openBrowserFail"));
    } else if (closed == PendingAlert::tunnelInvalid) {
        // The gate and state are parameters, kept in the coroutine frame; the dialog flag is
        // released only after the sign-out ends, failed or not, and only if the gate still exists.
        [](QPointer<Gate> self, AppState& state) -> QCoro::Task<> {
            try {
                co_await state.logout();
            } catch (const std::exception& error) {
                qDebug().noquote() << "[gate] sign-out at the service failed:" << error.what();
            }
            if (self)
                self->_setDialogShowing(false);
        }(this, *_appState);
        return;
    }
    _setDialogShowing(false);
}

void Gate::closePopupsIn(QObject* root) {
    if (!root)
        return;
    const auto isPopup = [](const QObject* object) {
        // Walks the class chain by name, so QML popup subtypes such as dialogs and menus match
        // too.
        for (const QMetaObject* type = object->metaObject(); type; type = type->superClass()) {
            if (qstrcmp(type->className(), "QQuickPopup") == 0)
                return true;
        }
        return false;
    };
    for (QObject* object : root->findChildren<QObject*>()) {
        // Visible from the start of its opening transition.
        if (isPopup(object) && object->property("visible").toBool())
            QMetaObject::invokeMethod(object, "close");
    }
}

void Gate::_startEntitlementPoll() {
    _stopEntitlementPoll();
    // A fresh timer on each start; the reset destroys the old one and its connection.
    _entitlementPoll = std::make_unique<QTimer>();
    _entitlementPoll->setInterval(entitlementPollInterval);
    connect(_entitlementPoll.get(), &QTimer::timeout, this, [this] {
        // A tick after sign-out does nothing; that transition also stops the timer.
        if (_appState->status() != AuthStatus::signedIn)
            return;
        detached(_verifyAndRefresh(*_appState));
    });
    _entitlementPoll->start();
}

void Gate::_stopEntitlementPoll() {
    _entitlementPoll.reset();
}

QCoro::Task<> Gate::_verifyAndRefresh(AppState& state) {
    // The device check goes first: a device signed out elsewhere would fail the
    // refresh as well, and then the user would read a plain "session expired".
    co_await state.verifyDevice();
    // The device check may sign the user out, and then there is nothing to refresh.
    if (state.status() != AuthStatus::signedIn)
        co_return;
    try {
        co_await state.refreshSession();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[gate] refresh failed:" << error.what();
    }
}

QCoro::Task<> Gate::_maybeAutoConnect() {
    if (_autoConnectTried)
        co_return;
    // The gate or tunnel may be destroyed while the preferences load.
    QPointer<Gate> self(this);
    QPointer<TunnelController> tunnel = _tunnel;
    co_await tunnel->prefsLoaded();
    // Checked again after the wait, since another call may have tried meanwhile.
    if (!self || !self->_shown() || self->_autoConnectTried || !tunnel || !self->_appState)
        co_return;
    if (_appState->status() != AuthStatus::signedIn || !tunnel->connectOnLaunch() ||
        !entitlementActive(*_appState))
        co_return;
    // Set before connecting, so concurrent calls cannot connect twice.
    _autoConnectTried = true;
    qDebug().noquote() << "[gate] connecting on launch";
    co_await tunnel->connect();
}

QCoro::Task<> Gate::_checkUpdate() {
    if (_updateChecked || !_appState)
        co_return;
    // Set before the check, so an empty or failed check is not retried in this process.
    _updateChecked = true;
    QPointer<Gate> self(this);
    _updater = makeUpdater(_appState->api());
    const std::optional<AppVersionInfo> release = co_await _updater->check();
    if (!release || !self || !_shown())
        co_return;
    const QString running = _updater->runningVersion();
    if (!_shown())
        co_return;
    qDebug().noquote() << "[gate] update available:" << release->version;
    // Owned by the gate and deleted with it; the QPointer then reads null.
    _updateDialog = new UpdateDialogModel(*_updater, *release, running, this);
    // The installer runs once the app has ended, tunnel down first.
    _updateDialog->quitApplication = [self] {
        if (self)
            detached(self->didRequestAppExit());
    };
    emit updateAvailable(_updateDialog);
}

void Gate::didChangeAppLifecycleState(Qt::ApplicationState state) {
    const std::optional<Qt::ApplicationState> previous = std::exchange(_lifecycleState, state);
    // The first activation is the start, not a resume.
    if (state != Qt::ApplicationActive || !previous || *previous == Qt::ApplicationActive)
        return;
    if (!_appState || _appState->status() != AuthStatus::signedIn)
        return;
    detached(_verifyAndRefresh(*_appState));
}

QCoro::Task<> Gate::didRequestAppExit() {
    // Later requests are ignored for the life of the gate; the flag never resets.
    if (_exiting)
        co_return;
    _exiting = true;
    QPointer<Gate> self(this);
    if (QPointer<TunnelController> tunnel = _tunnel) {
        try {
            co_await tunnel->disconnect();
        } catch (const std::exception& error) {
            qDebug().noquote() << "[gate] disconnect before exit failed:" << error.what();
        }
    }
    // A gate destroyed during the disconnect falls back to a plain quit.
    if (self && self->quitApplication)
        self->quitApplication();
    else
        QCoreApplication::quit();
}

void registerGateType() {
    // Known to QML as GateLogic 1.0 of Kenvor.State.
    qmlRegisterType<Gate>("Kenvor.State", 1, 0, "GateLogic");
}

}  // namespace kenvor
