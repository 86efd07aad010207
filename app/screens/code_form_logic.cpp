/*
 * Shared base for forms that use an e-mail code. Subclasses store their fields through _set(),
 * which emits changed() only on a real change. They request codes through _requestCode() and wrap
 * a service call as _beginBusy(), then co_await _endBusy(call, key). The alive pointers let a form
 * destroyed mid-call skip touching its state.
 */
#include "app/screens/code_form_logic.h"

#include <QPointer>

#include "app/core/api_client.h"
#include "app/core/i18n.h"
#include "app/core/validators.h"
#include "app/state/app_state.h"

namespace kenvor {

CodeFormLogic::CodeFormLogic(AppState& appState, QObject* parent)
    : QObject(parent), _appState(appState) {}

void CodeFormLogic::setPasswordHidden(bool hidden) {
    _set(_passwordHidden, hidden);
}

QCoro::Task<bool> CodeFormLogic::_requestCode(QString purpose, QString email) {
    const QString address = email.trimmed();
    if (!isValidEmail(address)) {
        _setError(trg("register.invalidEmail"));
        co_return false;
    }
    const QPointer<CodeFormLogic> alive(this);
    Api& api = _appState.api();
    QString failure;
    bool sent = false;
    try {
        co_await api.sendCode(purpose, address);
        sent = true;
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (...) {
        failure = trg("auth.sendCodeFailed");
    }
    if (alive) {
        // A stale complaint (no consent, bad address) would contradict the toast.
        _setError(failure);
        if (sent) {
            emit notice(trg("auth.codeSent"));
        }
    }
    // Reports the outcome even when the form was destroyed meanwhile.
    co_return sent;
}

void CodeFormLogic::_beginBusy() {
    // Sets the fields directly rather than through _set(), so changed() is emitted even when busy
    // was already set and the error already empty.
    _busy = true;
    _error.clear();
    emit changed();
}

QCoro::Task<bool> CodeFormLogic::_endBusy(QCoro::Task<> call, QString networkErrorKey) {
    const QPointer<CodeFormLogic> alive(this);
    QString failure;
    bool done = false;
    try {
        co_await call;
        done = true;
    } catch (const ApiError& error) {
        failure = error.message();
    } catch (...) {
        failure = trg(networkErrorKey);
    }
    if (alive) {
        _busy = false;
        _error = failure;
        emit changed();
    }
    co_return done;
}

}  // namespace kenvor
