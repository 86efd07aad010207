/*
 * Backs the account deletion page. canDelete() gates the button on the busy flag and, when Apple
 * renews the plan, on the user's acknowledgement. deleteAccount() clears the error, marks the page
 * busy, asks the service to delete the account, signs out on success and then emits finished(). A
 * failure becomes the error line and clears the busy flag.
 */
#include "app/screens/delete_account_logic.h"

#include "app/core/api_client.h"
#include "app/core/billing.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/window_shell.h"
#include "app/screens/app_context.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"

namespace kenvor {

bool appleAutoRenew(const std::optional<Entitlement>& entitlement) {
    return billingLockedProvider(entitlement) == QStringLiteral("apple");
}

DeleteAccountLogic::DeleteAccountLogic(QObject* parent) : QObject(parent) {}

AppContext* DeleteAccountLogic::app() const {
    return _app;
}

void DeleteAccountLogic::setApp(AppContext* app) {
    if (_app == app)
        return;
    // Passes the previous and the new app, with a callback that emits changed(), before _app is
    // replaced.
    followAccount(this, _app, app, [this] { emit changed(); });
    _app = app;
    emit changed();
}

bool DeleteAccountLogic::appleAutoRenew() const {
    return _app && kenvor::appleAutoRenew(_app->appState()->entitlement());
}

void DeleteAccountLogic::setAcknowledged(bool acknowledged) {
    if (_acknowledged == acknowledged)
        return;
    _acknowledged = acknowledged;
    emit changed();
}

bool DeleteAccountLogic::canDelete() const {
    // Example: with Apple renewal and no acknowledgement this is false; without Apple renewal the
    // acknowledgement does not matter.
    return !_busy && (_acknowledged || !appleAutoRenew());
}

void DeleteAccountLogic::submit() {
    // Runs on by itself; the page's state shows how it goes.
    detached(deleteAccount());
}

QCoro::Task<> DeleteAccountLogic::deleteAccount() {
    if (!_app || !canDelete())
        co_return;
    const QPointer<DeleteAccountLogic> alive(this);
    AppState& appState = *_app->appState();
    _error.clear();
    _busy = true;
    emit changed();
    QString failure;
    try {
        co_await appState.api().deleteAccount();
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (...) {
        failure = trg(QStringLiteral("delacc.failed"));
    }
    // Sign-out runs only after a successful deletion, and before the alive check, so it happens
    // even if the page is gone.
    if (failure.isEmpty()) {
        try {
            co_await appState.logout();
        } catch (...) {
            // Signed out here all the same; the account is gone at the service.
        }
    }
    if (!alive)
        co_return;
    if (failure.isEmpty()) {
        emit finished();
        co_return;
    }
    _error = failure;
    _busy = false;
    emit changed();
}

}  // namespace kenvor
