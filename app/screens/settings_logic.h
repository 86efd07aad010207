#pragma once

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/screens/autostart_switch.h"
#include "app/screens/component_check.h"

Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")

namespace kenvor {

class AppState;
class TunnelController;
class WindowShell;

// The settings view's state and actions: the close action it shows, the
// start-at-logon switch, the component check, signing out and reconnecting.
// It lives as long as its view, so an answer that arrives after the view has
// gone is dropped.
class SettingsLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kenvor::WindowShell* shell READ shell WRITE setShell NOTIFY changed)
    Q_PROPERTY(kenvor::AppState* appState READ appState WRITE setAppState NOTIFY changed)
    Q_PROPERTY(kenvor::TunnelController* tunnel READ tunnel WRITE setTunnel NOTIFY changed)
    // "ask", "tray" or "exit": the shell's choice when the view was created or
    // last changed it.
    Q_PROPERTY(QString closeActionKey READ closeActionKey NOTIFY changed)
    Q_PROPERTY(bool autostartOn READ autostartOn NOTIFY changed)
    Q_PROPERTY(bool autostartBusy READ autostartBusy NOTIFY changed)
    // Whether the tunnel driver is in place (checked at creation and by verifyCore).
    Q_PROPERTY(bool driverPresent READ driverPresent NOTIFY changed)
    // On Linux, when full capture is not available: connections use the
    // desktop's proxy instead.
    Q_PROPERTY(bool systemProxyOnly READ systemProxyOnly NOTIFY changed)
    // Where the core library is looked for: the executable's folder unless set.
    Q_PROPERTY(QString componentFolder READ componentFolder WRITE setComponentFolder NOTIFY changed)

public:
    explicit SettingsLogic(QObject* parent = nullptr);

    WindowShell* shell() const;
    void setShell(WindowShell* shell);
    AppState* appState() const;
    void setAppState(AppState* appState);
    TunnelController* tunnel() const;
    void setTunnel(TunnelController* tunnel);

    QString closeActionKey() const { return _closeActionKey; }
    bool autostartOn() const { return _autostart.on(); }
    bool autostartBusy() const { return _autostart.busy(); }
    bool driverPresent() const { return _driverPresent; }
    bool systemProxyOnly() const;
    QString componentFolder() const { return _componentFolder; }
    void setComponentFolder(const QString& folder);

    // Starts the start-at-logon query; its answer moves the switch.
    Q_INVOKABLE void loadAutostart() { _autostart.load(); }
    // One start-at-logon change at a time; a failure emits autostartFailed.
    Q_INVOKABLE void toggleAutostart(bool value) { _autostart.toggle(value); }
    // "tray" and "exit" store that choice (again when it is the current one);
    // anything else removes it, so every close asks.
    Q_INVOKABLE void pickCloseAction(const QString& key);
    // Whether the named component exists; any error reads as absent.
    Q_INVOKABLE bool hasFile(const QString& name) const;
    // Checks every component, updates driverPresent and logs what is missing;
    // true when all are present.
    Q_INVOKABLE bool verifyCore();
    // Signs out; a failed service call is only logged (the sign-out itself
    // always happens).
    Q_INVOKABLE void logout();
    // The tunnel's reconnect (nothing while one runs); the tunnel's phase
    // tells when it has ended.
    Q_INVOKABLE void reconnect();

signals:
    void changed();
    void autostartFailed(const QString& text);

private:
    QCoro::Task<> _logout();
    QList<RequiredComponent> _components() const;

    QPointer<WindowShell> _shell;
    QPointer<AppState> _appState;
    QPointer<TunnelController> _tunnel;
    AutostartSwitch _autostart;
    QString _closeActionKey = QStringLiteral("ask");
    QString _componentFolder;
    bool _driverPresent = false;
};

}  // namespace kenvor
