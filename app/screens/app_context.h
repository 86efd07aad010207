#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

Q_MOC_INCLUDE("app/core/i18n.h")
Q_MOC_INCLUDE("app/core/window_shell.h")
Q_MOC_INCLUDE("app/state/app_state.h")
Q_MOC_INCLUDE("app/state/tunnel_controller.h")

namespace kenvor {

class AppState;
class LocaleController;
class TunnelController;
class WindowShell;

// Opens an address in the default browser; answers whether it could.
using UrlLauncher = std::function<bool(const QString& address)>;

// What every screen reads from the application: the three state holders, the
// window shell, the service's web origin and the browser. QML sees it as the
// singleton App of the module Kenvor.State.
class AppContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(kenvor::LocaleController* locale READ locale CONSTANT)
    Q_PROPERTY(kenvor::AppState* appState READ appState CONSTANT)
    Q_PROPERTY(kenvor::TunnelController* tunnel READ tunnel CONSTANT)
    Q_PROPERTY(kenvor::WindowShell* shell READ shell CONSTANT)
    // Without a trailing slash.
    Q_PROPERTY(QString webOrigin READ webOrigin CONSTANT)

public:
    AppContext(LocaleController& locale, AppState& appState, TunnelController& tunnel,
               WindowShell& shell, QObject* parent = nullptr);

    LocaleController* locale() const { return _locale; }
    AppState* appState() const { return _appState; }
    TunnelController* tunnel() const { return _tunnel; }
    WindowShell* shell() const { return _shell; }
    QString webOrigin() const;

    // The system's browser by default; tests record the addresses instead.
    void setUrlLauncher(UrlLauncher launcher) { _launchUrl = std::move(launcher); }
    Q_INVOKABLE bool openUrl(const QString& address) const;

private:
    QPointer<LocaleController> _locale;
    QPointer<AppState> _appState;
    QPointer<TunnelController> _tunnel;
    QPointer<WindowShell> _shell;
    UrlLauncher _launchUrl;
};

// Moves `receiver` from following `previous` to following `next`: `changed`
// runs after every change of the application state and of the language.
void followAccount(QObject* receiver, AppContext* previous, AppContext* next,
                   std::function<void()> changed);

// Publishes `context` as the QML singleton App (import Kenvor.State), and the
// tunnel's phases as TunnelPhase, before the first engine loads a screen. The
// first call counts.
void installAppContext(AppContext& context);

}  // namespace kenvor
