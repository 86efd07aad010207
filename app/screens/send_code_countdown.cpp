/*
 * Tracks a send-code button's request and cooldown. tap runs the given send action only while
 * ready, marks sending around it, and after a successful send with a positive cooldown starts a
 * one-second ticker that counts secondsLeft down to zero. press wraps tap in a detached coroutine
 * that uses the form's own request and shows a generic failure on the form. Every state change
 * emits changed, which backs all four properties.
 */
#include "app/screens/send_code_countdown.h"

#include <QPointer>
#include <exception>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/screens/code_form_logic.h"

namespace kenvor {

SendCodeCountdown::SendCodeCountdown(QObject* parent) : QObject(parent) {
    _ticker.setInterval(1000);
    connect(&_ticker, &QTimer::timeout, this, &SendCodeCountdown::_tick);
}

void SendCodeCountdown::setCooldown(int seconds) {
    if (_cooldown != seconds) {
        _cooldown = seconds;
        emit changed();
    }
}

QCoro::Task<> SendCodeCountdown::tap(SendAction send) {
    if (!ready()) {
        co_return;
    }
    // The object may be destroyed while send is awaited; alive is null then, and no member is
    // touched after that.
    const QPointer<SendCodeCountdown> alive(this);
    _sending = true;
    emit changed();
    bool sent = false;
    try {
        sent = co_await send();
    } catch (...) {
        if (alive) {
            _sending = false;
            emit changed();
        }
        throw;
    }
    if (!alive) {
        co_return;
    }
    _sending = false;
    // With a cooldown of 60, secondsLeft starts at 60 and ready stays false until sixty ticks
    // bring it back to 0. A failed send or a cooldown of 0 leaves the button ready at once.
    if (sent && _cooldown > 0) {
        _secondsLeft = _cooldown;
        _ticker.start();
    }
    emit changed();
}

void SendCodeCountdown::press(CodeFormLogic* form) {
    if (form) {
        // Runs on by itself; the properties show how it goes.
        detached(_pressFor(form));
    }
}

QCoro::Task<> SendCodeCountdown::_pressFor(CodeFormLogic* target) {
    const QPointer<CodeFormLogic> form(target);
    // A named action: g++ 12 destroys a temporary made for a coroutine's
    // argument twice.
    const SendAction send = [form] { return form->sendCode(); };
    try {
        co_await tap(send);
    } catch (...) {
        if (form) {
            form->showSendFailure(trg("auth.sendCodeFailed"));
        }
    }
}

void SendCodeCountdown::_tick() {
    --_secondsLeft;
    // Clamping at zero and stopping the timer makes ready turn true on the last tick.
    if (_secondsLeft <= 0) {
        _secondsLeft = 0;
        _ticker.stop();
    }
    emit changed();
}

}  // namespace kenvor
