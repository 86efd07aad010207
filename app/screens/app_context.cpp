/*
 * Builds the application context that the screens share and publishes it to QML. The constructor
 * keeps guarded pointers to the state holders and a browser launcher. followAccount moves a
 * receiver's change notifications from one context to another, and installAppContext registers one
 * context as the App singleton.
 */
#include "app/screens/app_context.h"

#include <QDesktopServices>
#include <QQmlEngine>
#include <QUrl>

#include "app/core/config.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

AppContext::AppContext(LocaleController& locale, AppState& appState, TunnelController& tunnel,
                       WindowShell& shell, QObject* parent)
    : QObject(parent),
      _locale(&locale),
      _appState(&appState),
      _tunnel(&tunnel),
      _shell(&shell),
      _launchUrl([](const QString& address) {
          // StrictMode parsing does not repair a malformed address the way the tolerant default
          // would.
          return QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
      }) {}

QString AppContext::webOrigin() const {
    return AppConfig::webOrigin();
}

bool AppContext::openUrl(const QString& address) const {
    return _launchUrl(address);
}

void followAccount(QObject* receiver, AppContext* previous, AppContext* next,
                   std::function<void()> changed) {
    // Every connection from the old holders to the receiver is cut first. A call with the same
    // context as previous and next therefore leaves exactly one connection of each kind.
    if (previous) {
        QObject::disconnect(previous->appState(), nullptr, receiver, nullptr);
        QObject::disconnect(previous->locale(), nullptr, receiver, nullptr);
    }
    if (next) {
        QObject::connect(next->appState(), &AppState::changed, receiver, changed);
        QObject::connect(next->locale(), &LocaleController::localeChanged, receiver, changed);
    }
}

void installAppContext(AppContext& context) {
    static AppContext* installed = nullptr;
    if (installed)
        return;
    installed = &context;
    // C++ ownership keeps the QML engine from deleting these objects when no script refers to
    // them.
    QQmlEngine::setObjectOwnership(&context, QQmlEngine::CppOwnership);
    for (QObject* holder : std::initializer_list<QObject*>{context.locale(), context.appState(),
                                                           context.tunnel(), context.shell()})
        QQmlEngine::setObjectOwnership(holder, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Kenvor.State", 1, 0, "App", &context);
    // The tunnel's phases, compared as TunnelPhase.Connected and so on.
    qmlRegisterUncreatableMetaObject(TunnelController::staticMetaObject, "Kenvor.State", 1, 0,
                                     "TunnelPhase", QStringLiteral("only the tunnel's phases"));
}

}  // namespace kenvor
