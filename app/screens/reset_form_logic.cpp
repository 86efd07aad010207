/*
 * Holds the password-reset form and runs the reset through the CodeFormLogic base. submit starts
 * resetPassword without waiting, and sendCode asks for a "reset" code for the account address.
 */
#include "app/screens/reset_form_logic.h"

#include <QPointer>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/validators.h"
#include "app/state/app_state.h"

namespace kenvor {

ResetFormLogic::ResetFormLogic(AppState& appState, QObject* parent)
    : CodeFormLogic(appState, parent) {}

void ResetFormLogic::setAccount(const QString& text) {
    _set(_account, text);
}
void ResetFormLogic::setCode(const QString& text) {
    _set(_code, text);
}
void ResetFormLogic::setPassword(const QString& text) {
    _set(_password, text);
}

void ResetFormLogic::submit() {
    // Runs on by itself; the form's state shows how it goes.
    detached(resetPassword());
}

// Checks account, then code, then password, stopping at the first failure with its error. The
// request is awaited between _beginBusy and _endBusy. On success, while the form still exists, the
// notice is emitted before finished.
QCoro::Task<> ResetFormLogic::resetPassword() {
    if (busy()) {
        co_return;
    }
    const QString account = _account.trimmed();
    const QString code = _code.trimmed();
    if (!isValidEmail(account)) {
        _setError(trg("register.invalidEmail"));
        co_return;
    }
    if (code.isEmpty()) {
        _setError(trg("auth.codeRequired"));
        co_return;
    }
    if (!isValidPassword(_password)) {
        _setError(trg("register.pwdRule"));
        co_return;
    }
    Api& api = _appState.api();
    const QString password = _password;
    const QPointer<ResetFormLogic> alive(this);
    _beginBusy();
    const bool reset = co_await _endBusy(api.resetPassword(account, code, password),
                                         QStringLiteral("login.networkError"));
    if (reset && alive) {
        emit notice(trg("reset.success"));
        emit finished();
    }
}

QCoro::Task<bool> ResetFormLogic::sendCode() {
    co_return co_await _requestCode(QStringLiteral("reset"), _account);
}

}  // namespace kenvor
