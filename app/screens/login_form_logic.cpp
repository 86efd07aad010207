/*
 * Holds the sign-in form's fields and runs a sign-in. Every setter goes through _set, which emits
 * changed only when the value differs, and the application state's changed is forwarded so that
 * unified and canSubmit are read again when the form type flips. submit starts signIn without
 * awaiting it; signIn validates the fields, copies what it needs, awaits the service, and writes
 * the outcome back only if the form still exists.
 */
#include "app/screens/login_form_logic.h"

#include <QPointer>

#include "app/core/api_client.h"
#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/validators.h"
#include "app/state/app_state.h"

namespace kenvor {

LoginFormLogic::LoginFormLogic(AppState& appState, QObject* parent)
    : QObject(parent), _appState(appState) {
    connect(&appState, &AppState::changed, this, &LoginFormLogic::changed);
}

template <typename T>
void LoginFormLogic::_set(T& field, const T& value) {
    if (field != value) {
        field = value;
        emit changed();
    }
}

void LoginFormLogic::setAccount(const QString& text) {
    _set(_account, text);
}
void LoginFormLogic::setPassword(const QString& text) {
    _set(_password, text);
}
void LoginFormLogic::setInvite(const QString& text) {
    _set(_invite, text);
}
void LoginFormLogic::setPasswordHidden(bool hidden) {
    _set(_passwordHidden, hidden);
}
void LoginFormLogic::setRemember(bool remember) {
    _set(_remember, remember);
}
void LoginFormLogic::setAgreed(bool agreed) {
    _set(_agreed, agreed);
}
void LoginFormLogic::setInviteOpen(bool open) {
    _set(_inviteOpen, open);
}
void LoginFormLogic::_setError(const QString& text) {
    _set(_error, text);
}

bool LoginFormLogic::unified() const {
    return _appState.unifiedLogin();
}

bool LoginFormLogic::canSubmit() const {
    // The classic form needs no consent; the unified form keeps the button off until it is agreed.
    return !_busy && (!unified() || _agreed);
}

void LoginFormLogic::submit() {
    // Runs on by itself; the form's state shows how it goes.
    detached(signIn());
}

QCoro::Task<> LoginFormLogic::signIn() {
    // A second submit while one runs does nothing, so one form never has two requests in flight.
    if (_busy) {
        co_return;
    }
    const bool unifiedForm = unified();
    const QString account = _account.trimmed();
    if (account.isEmpty() || _password.isEmpty()) {
        _setError(
            trg(unifiedForm ? "login.enterEmailAndPassword" : "login.enterAccountAndPassword"));
        co_return;
    }
    // Returns without an error, matching canSubmit being false.
    if (unifiedForm && !_agreed) {
        co_return;
    }
    // An account without "@" (a phone number) signs in the classic way even
    // in the unified form.
    const bool unifiedPath = unifiedForm && account.contains(u'@');
    if (unifiedPath && !isValidEmail(account)) {
        _setError(trg("register.invalidEmail"));
        co_return;
    }
    emit focusReleaseRequested();
    // Everything used after the awaits is copied to locals before the first co_await, because the
    // form may be destroyed while the request runs; `alive` tells afterwards whether it still
    // exists.
    const MessageSink messages = _messageSink;
    const QString password = _password;
    const QString invite = _invite.trimmed();
    const bool remember = _remember;
    AppState& appState = _appState;
    const QPointer<LoginFormLogic> alive(this);
    // Busy and the cleared error are published before the request, so the view disables the button
    // at once.
    _busy = true;
    _error.clear();
    emit changed();

    QString failure;
    bool registrationOnly = false;
    try {
        if (unifiedPath) {
            const bool created =
                co_await appState.loginOrRegister(account, password, invite, remember);
            if (created && messages) {
                messages(trg("login.welcomeNew"));
            }
        } else {
            co_await appState.login(account, password, remember);
        }
    } catch (const ApiError& error) {
        // The code "unified_login_disabled" is not shown as an error: the form switches to
        // registration with the typed e-mail instead.
        registrationOnly = error.code() == u"unified_login_disabled";
        failure = registrationOnly ? QString() : error.message();
    } catch (...) {
        // Any other failure reads as a network error.
        failure = trg("login.networkError");
    }
    if (registrationOnly) {
        // This runs whether or not the form still exists, since it changes the application state
        // rather than the form.
        appState.disableUnifiedLogin();
        if (alive) {
            emit registrationRequested(account);
        }
    }
    // Only a living form resets busy; on success `failure` is empty, so the error clears.
    if (alive) {
        _busy = false;
        _error = failure;
        emit changed();
    }
}

}  // namespace kenvor
