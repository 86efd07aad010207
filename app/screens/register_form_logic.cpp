/*
 * Holds the registration form's fields and runs registration through the CodeFormLogic base.
 * submit starts registerAccount without waiting; it checks the fields, then awaits AppState's
 * registration between _beginBusy and _endBusy. sendCode requests a code only once the terms are
 * agreed.
 */
#include "app/screens/register_form_logic.h"

#include <QPointer>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/validators.h"
#include "app/state/app_state.h"

namespace kenvor {

RegisterFormLogic::RegisterFormLogic(AppState& appState, const QString& email, QObject* parent)
    : CodeFormLogic(appState, parent), _email(email) {}

void RegisterFormLogic::setEmail(const QString& text) {
    _set(_email, text);
}
void RegisterFormLogic::setPassword(const QString& text) {
    _set(_password, text);
}
void RegisterFormLogic::setNickname(const QString& text) {
    _set(_nickname, text);
}
void RegisterFormLogic::setInvite(const QString& text) {
    _set(_invite, text);
}
void RegisterFormLogic::setCode(const QString& text) {
    _set(_code, text);
}
void RegisterFormLogic::setAgreed(bool agreed) {
    _set(_agreed, agreed);
}

void RegisterFormLogic::submit() {
    // Runs on by itself; the form's state shows how it goes.
    detached(registerAccount());
}

// Checks run in a fixed order: e-mail, password, code, then consent. A missing consent returns
// without an error, since canSubmit already requires it. The inputs are copied to locals before
// the await. finished is emitted only if registration succeeded and the form still exists.
QCoro::Task<> RegisterFormLogic::registerAccount() {
    if (busy()) {
        co_return;
    }
    const QString email = _email.trimmed();
    const QString code = _code.trimmed();
    if (!isValidEmail(email)) {
        _setError(trg("register.invalidEmail"));
        co_return;
    }
    if (!isValidPassword(_password)) {
        _setError(trg("register.pwdRule"));
        co_return;
    }
    if (code.isEmpty()) {
        _setError(trg("auth.codeRequired"));
        co_return;
    }
    if (!_agreed) {
        co_return;
    }
    AppState& appState = _appState;
    const QString invite = _invite.trimmed();
    const QString nickname = _nickname.trimmed();
    const QString password = _password;
    const QPointer<RegisterFormLogic> alive(this);
    _beginBusy();
    const bool registered =
        co_await _endBusy(appState.registerAccount(code, email, invite, nickname, password),
                          QStringLiteral("register.networkError"));
    if (registered && alive) {
        emit finished();
    }
}

// Without consent it sets an error and reports false, sending nothing.
QCoro::Task<bool> RegisterFormLogic::sendCode() {
    if (!_agreed) {
        _setError(trg("auth.agreeBeforeCode"));
        co_return false;
    }
    co_return co_await _requestCode(QStringLiteral("register"), _email);
}

}  // namespace kenvor
