/*
 * Drives the password change form: the view sets the code and the new password, and submit()
 * starts changePassword() without waiting for it. changePassword() validates the input, marks the
 * form busy around the service call, then posts a notice, emits finished() and signs out. Errors
 * and the busy state live in the CodeFormLogic base and reach the view through changed().
 */
#include "app/screens/change_password_logic.h"

#include <QPointer>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/validators.h"
#include "app/state/app_state.h"

namespace kenvor {

ChangePasswordLogic::ChangePasswordLogic(AppState& appState, QObject* parent)
    : CodeFormLogic(appState, parent) {
    // Re-emits every application state change, so hasEmail, which reads the signed-in user,
    // refreshes in the view.
    connect(&appState, &AppState::changed, this, &ChangePasswordLogic::changed);
}

void ChangePasswordLogic::setCode(const QString& text) {
    _set(_code, text);
}

void ChangePasswordLogic::setPassword(const QString& text) {
    _set(_password, text);
}

QString ChangePasswordLogic::_email() const {
    const std::optional<User>& user = _appState.user();
    return user ? user->email.value_or(QString()) : QString();
}

bool ChangePasswordLogic::hasEmail() const {
    return !_email().isEmpty();
}

void ChangePasswordLogic::submit() {
    // Runs on by itself; the form's state shows how it goes.
    detached(changePassword());
}

QCoro::Task<> ChangePasswordLogic::changePassword() {
    // Returns early while a call runs, so a second Enter press does nothing.
    if (busy()) {
        co_return;
    }
    const QString code = _code.trimmed();
    if (code.isEmpty()) {
        _setError(trg("auth.codeRequired"));
        co_return;
    }
    if (!isValidPassword(_password)) {
        _setError(trg("register.pwdRule"));
        co_return;
    }
    // Held in locals because finished() may destroy this form, and the sign-out after it must not
    // reach through this.
    AppState& appState = _appState;
    const QString password = _password;
    const QPointer<ChangePasswordLogic> alive(this);
    _beginBusy();
    const bool done = co_await _endBusy(appState.api().changePassword(code, password),
                                        QStringLiteral("login.networkError"));
    if (!done || !alive) {
        co_return;
    }
    emit notice(trg("changepwd.doneRelogin"));
    // The page closes here and this form with it.
    emit finished();
    try {
        co_await appState.logout();
    } catch (...) {
        // Signed out here all the same; the service ended the other sessions.
    }
}

QCoro::Task<bool> ChangePasswordLogic::sendCode() {
    const QString email = _email();
    if (email.isEmpty()) {
        _setError(trg("changepwd.noEmail"));
        co_return false;
    }
    co_return co_await _requestCode(QStringLiteral("change"), email);
}

}  // namespace kenvor
