#include "app/main/desktop_state.h"

#include <QCoreApplication>
#include <QQmlComponent>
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
    const QUrl rootView(QStringLiteral("qrc:/Kenvor/App/KenvorApp.qml"));
    {
        // The views' types load on the engine's loader thread while this
        // thread goes on with the start: the fonts, the stored sign-in and
        // its first requests to the service. Loading again below then finds
        // them ready.
        QQmlComponent types(&engine, rootView, QQmlComponent::Asynchronous);
        openUiKitFonts();
        while (types.isLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    engine.load(rootView);
    return engine.rootObjects().isEmpty()
               ? nullptr
               : qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
}

}  // namespace kenvor
