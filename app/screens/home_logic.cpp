/*
 * Backs the home screen: reads the sidebar's badges and user texts from the application state
 * through the sidebar helpers, owns the messages view's logic, and starts the screen's background
 * work. setApp rewires the connections so that a change in the application state or the locale
 * re-emits changed, and every text property is then read again. startAfterFirstFrame waits for the
 * window's next swapped frame, or for the next event loop turn when there is no window, before
 * _startBackgroundWork runs. The _started flag lets that work run at most once per object.
 */
#include "app/screens/home_logic.h"

#include <QQuickWindow>
#include <QTimer>
#include <memory>
#include <utility>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/screens/app_context.h"
#include "app/screens/home_sidebar.h"
#include "app/screens/messages_logic.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

namespace {

// A missing context or application state gives an empty SidebarUser, so the helpers fall back to
// "?" and the fallback name.
SidebarUser sidebarUser(const AppContext* app) {
    return SidebarUser::from(app && app->appState() ? app->appState()->user() : std::nullopt);
}

}  // namespace

// The messages logic is created as a child and the pointer is const, so it is deleted with this
// object and never replaced.
HomeLogic::HomeLogic(QObject* parent) : QObject(parent), _messages(new MessagesLogic(this)) {}

AppContext* HomeLogic::app() const {
    return _app;
}

void HomeLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    // Only this object's connections to the old context's state and locale are cut, so other
    // receivers keep theirs; without this, the old context would keep refreshing this screen.
    if (_app) {
        disconnect(_app->appState(), nullptr, this, nullptr);
        disconnect(_app->locale(), nullptr, this, nullptr);
    }
    _app = app;
    // The messages logic follows the same application state, or none when the context is cleared.
    _messages->setAppState(app ? app->appState() : nullptr);
    if (app) {
        connect(app->appState(), &AppState::changed, this, &HomeLogic::changed);
        connect(app->locale(), &LocaleController::localeChanged, this, &HomeLogic::changed);
    }
    emit changed();
}

QString HomeLogic::expiryBadge() const {
    if (!_app || !_app->appState() || !_app->appState()->entitlement())
        return {};
    // No entitlement or no readable expiry both end as an empty string, which the view reads as no
    // badge.
    return kenvor::expiryBadge(_app->appState()->entitlement()->expiresAt).value_or(QString());
}

QString HomeLogic::unreadBadge() const {
    if (!_app || !_app->appState())
        return {};
    return kenvor::unreadBadge(_app->appState()->unreadCount()).value_or(QString());
}

QString HomeLogic::avatarLetter() const {
    return kenvor::avatarLetter(sidebarUser(_app));
}

QString HomeLogic::displayName() const {
    return kenvor::displayName(sidebarUser(_app));
}

QString HomeLogic::contactLine() const {
    return kenvor::contactLine(sidebarUser(_app));
}

void HomeLogic::startAfterFirstFrame(QQuickWindow* window) {
    if (!window) {
        // With no window, a zero-delay timer still runs the work on the next event loop turn
        // rather than inside the caller.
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
    // Requests a frame so that frameSwapped arrives even when nothing else would redraw.
    window->update();
}

void HomeLogic::_startBackgroundWork() {
    // Frames swapped before the first of them arrived here start nothing more.
    if (!_app || std::exchange(_started, true))
        return;
    // The node list and the unread refresh are started unawaited; this object does not wait for
    // their results.
    if (_app->tunnel())
        detached(_app->tunnel()->prepareNodesOnce());
    if (_app->appState())
        detached(_app->appState()->refreshUnread());
    _messages->load();
    // This is the only place startedChanged is emitted, after _started has turned true.
    emit startedChanged();
}

}  // namespace kenvor
