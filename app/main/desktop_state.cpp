#include "app/main/desktop_state.h"

#include <QQuickWindow>

#include "app/core/window_shell.h"
#include "app/main/gate.h"
#include "app/tunnel/tunnel_backend.h"

namespace kenvor {

DesktopState::DesktopState(std::unique_ptr<SecretBackend> secrets)
    : appState(std::move(secrets)),
      tunnel(appState.api(), createTunnelBackend()),
      context(locale, appState, tunnel, WindowShell::instance()),
      kit(locale) {
    installUiKit(kit);
    installAppContext(context);
    registerGateType();
}

QQuickWindow* loadRootView(QQmlApplicationEngine& engine) {
    addUiKitImportPath(engine);
    engine.load(QUrl(QStringLiteral("qrc:/Kenvor/App/KenvorApp.qml")));
    return engine.rootObjects().isEmpty()
               ? nullptr
               : qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

}  // namespace kenvor
