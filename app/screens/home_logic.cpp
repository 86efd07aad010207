#include "app/screens/home_logic.h"

#include <QQuickWindow>
#include <QTimer>
#include <memory>

#include "app/core/i18n.h"
#include "app/state/app_state.h"
#include "app/state/home_sidebar.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

AppState* HomeLogic::appState() const {
    return _appState;
}

TunnelController* HomeLogic::tunnel() const {
    return _tunnel;
}

LocaleController* HomeLogic::locale() const {
    return _locale;
}

HomeLogic::HomeLogic(QObject* parent) : QObject(parent) {}

template <typename T>
void HomeLogic::_follow(QPointer<T>& field, T* holder, void (T::*signal)()) {
    if (field == holder)
        return;
    if (field)
        disconnect(field, nullptr, this, nullptr);
    field = holder;
    if (holder)
        connect(holder, signal, this, &HomeLogic::changed);
    emit changed();
}

void HomeLogic::setAppState(AppState* appState) {
    _follow(_appState, appState, &AppState::changed);
}

void HomeLogic::setTunnel(TunnelController* tunnel) {
    // Only its operations are used here; nothing shown follows it.
    if (_tunnel == tunnel)
        return;
    _tunnel = tunnel;
    emit changed();
}

void HomeLogic::setLocale(LocaleController* locale) {
    _follow(_locale, locale, &LocaleController::localeChanged);
}

QString HomeLogic::expiryBadge() const {
    if (!_appState || !_appState->entitlement())
        return {};
    return kenvor::expiryBadge(_appState->entitlement()->expiresAt).value_or(QString());
}

QString HomeLogic::unreadBadge() const {
    return _appState ? kenvor::unreadBadge(_appState->unreadCount()).value_or(QString())
                     : QString();
}

QString HomeLogic::avatarLetter() const {
    return kenvor::avatarLetter(SidebarUser::from(_appState ? _appState->user() : std::nullopt));
}

QString HomeLogic::displayName() const {
    return kenvor::displayName(SidebarUser::from(_appState ? _appState->user() : std::nullopt));
}

QString HomeLogic::contactLine() const {
    return kenvor::contactLine(SidebarUser::from(_appState ? _appState->user() : std::nullopt));
}

void HomeLogic::startAfterFirstFrame(QQuickWindow* window) {
    if (!window) {
        QTimer::singleShot(0, this, &HomeLogic::_startBackgroundWork);
        return;
    }
    // frameSwapped may come from the render thread: queued, and only once.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, once] {
            disconnect(*once);
            _startBackgroundWork();
        },
        Qt::QueuedConnection);
    window->update();
}

void HomeLogic::_startBackgroundWork() {
    if (_tunnel)
        _tunnel->prepareNodesOnce();
    if (_appState)
        _appState->refreshUnread();
    emit backgroundWorkStarted();
}

}  // namespace kenvor
