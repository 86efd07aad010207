#pragma once

#include <QQmlApplicationEngine>
#include <memory>

#include "app/components/ui_kit.h"
#include "app/core/i18n.h"
#include "app/screens/app_context.h"
#include "app/services/token_store.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

class QQuickWindow;

namespace kenvor {

// The three long-lived state holders and what the views read from them,
// published to QML (the singletons App and KitContext, the gate's type). One
// per process: the first one publishes.
class DesktopState {
public:
    explicit DesktopState(
        std::unique_ptr<SecretBackend> secrets = std::make_unique<CredentialStoreBackend>());

    LocaleController locale;
    AppState appState;
    TunnelController tunnel;
    AppContext context;
    UiKitContext kit;
};

// Loads the root view (the window with the title bar over the gate) into
// `engine`; the window, or null when it could not be created. Events are
// handled while the views' types load, so work started before (the stored
// sign-in) goes on meanwhile.
QQuickWindow* loadRootView(QQmlApplicationEngine& engine);

}  // namespace kenvor
