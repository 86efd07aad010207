/*
 * Holds the settings view's state over a window shell, the application state and the tunnel. Each
 * is held as a guarded pointer and can be replaced. The autostart switch's signals are forwarded.
 * Component checks look in componentFolder. The last required component counts as the driver: its
 * presence sets driverPresent and, on Linux, systemProxyOnly. Sign-out and reconnect are started
 * detached and not awaited.
 */
#include "app/screens/settings_logic.h"

#include <QDebug>

#include "app/core/detached.h"
#include "app/core/window_shell.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

WindowShell* SettingsLogic::shell() const {
    return _shell;
}

AppState* SettingsLogic::appState() const {
    return _appState;
}

TunnelController* SettingsLogic::tunnel() const {
    return _tunnel;
}

SettingsLogic::SettingsLogic(QObject* parent)
    : QObject(parent), _componentFolder(executableFolder()) {
    connect(&_autostart, &AutostartSwitch::changed, this, &SettingsLogic::changed);
    connect(&_autostart, &AutostartSwitch::failed, this, &SettingsLogic::autostartFailed);
    // Only the last entry of the component list decides driverPresent; the same check runs again
    // whenever componentFolder changes.
    _driverPresent = hasComponent(_components().constLast());
}

void SettingsLogic::setShell(WindowShell* shell) {
    if (_shell == shell)
        return;
    _shell = shell;
    // A copy taken now; the view redraws from it after its own changes.
    _closeActionKey = shell ? shell->closeActionKey() : QStringLiteral("ask");
    emit changed();
}

void SettingsLogic::setAppState(AppState* appState) {
    if (_appState == appState)
        return;
    _appState = appState;
    emit changed();
}

void SettingsLogic::setTunnel(TunnelController* tunnel) {
    if (_tunnel == tunnel)
        return;
    _tunnel = tunnel;
    emit changed();
}

void SettingsLogic::setComponentFolder(const QString& folder) {
    if (_componentFolder == folder)
        return;
    _componentFolder = folder;
    _driverPresent = hasComponent(_components().constLast());
    emit changed();
}

QList<RequiredComponent> SettingsLogic::_components() const {
    return requiredComponents(_componentFolder);
}

bool SettingsLogic::systemProxyOnly() const {
#ifdef Q_OS_LINUX
    return !_driverPresent;
#else
    return false;
#endif
}

void SettingsLogic::pickCloseAction(const QString& key) {
    if (!_shell)
        return;
    // closeActionFromName gives a value only for names it knows; any other key clears the stored
    // choice.
    if (const std::optional<CloseAction> action = closeActionFromName(key))
        _shell->setCloseAction(*action);
    else
        _shell->clearCloseAction();
    // The key is read back from the shell, so the view shows what the shell now holds rather than
    // the key that was passed.
    _closeActionKey = _shell->closeActionKey();
    emit changed();
}

bool SettingsLogic::hasFile(const QString& name) const {
    // A name not in the component list reads as absent without looking at the folder.
    for (const RequiredComponent& component : _components()) {
        if (component.name == name)
            return hasComponent(component);
    }
    return false;
}

bool SettingsLogic::verifyCore() {
    const ComponentReport report = verifyComponents(_components());
    _driverPresent = report.driverPresent;
    emit changed();
    return report.allPresent();
}

void SettingsLogic::logout() {
    detached(_logout());
}

QCoro::Task<> SettingsLogic::_logout() {
    // The pointer is copied before the await, and nothing of this object is used after it, so the
    // view may go while the call runs.
    const QPointer<AppState> appState = _appState;
    if (!appState)
        co_return;
    try {
        co_await appState->logout();
    } catch (const std::exception& error) {
        // Only std::exception is caught; its message goes to the debug log.
        qDebug().noquote() << "[settings] sign-out call failed:" << error.what();
    }
}

void SettingsLogic::reconnect() {
    if (_tunnel)
        detached(_tunnel->reconnect());
}

}  // namespace kenvor
