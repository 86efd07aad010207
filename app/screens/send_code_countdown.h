#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <functional>

namespace kenvor {

class CodeFormLogic;

// What the "send code" button of a code form knows: whether a request is
// running and how many seconds are left before another code may be asked for.
// The countdown belongs to its button and stops with it.
class SendCodeCountdown : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    // 0 while no cooldown runs.
    Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
    // Seconds to wait after a code was sent.
    Q_PROPERTY(int cooldown READ cooldown WRITE setCooldown NOTIFY changed)
    // Neither sending nor cooling down: a tap would ask for a code.
    Q_PROPERTY(bool ready READ ready NOTIFY changed)

public:
    // Answers whether a code was sent.
    using SendAction = std::function<QCoro::Task<bool>()>;

    explicit SendCodeCountdown(QObject* parent = nullptr);

    bool sending() const { return _sending; }
    int secondsLeft() const { return _secondsLeft; }
    int cooldown() const { return _cooldown; }
    void setCooldown(int seconds);
    bool ready() const { return !_sending && _secondsLeft == 0; }

    // Runs `send` unless a request or a cooldown is running; a sent code
    // starts the cooldown. A failure of `send` is raised after `sending` is cleared.
    QCoro::Task<> tap(SendAction send);
    // The button's press: taps with the form's code request and shows a
    // failure that the request did not explain on the form.
    Q_INVOKABLE void press(kenvor::CodeFormLogic* form);

signals:
    void changed();

private:
    QCoro::Task<> _pressFor(CodeFormLogic* target);
    void _tick();

    bool _sending = false;
    int _secondsLeft = 0;
    int _cooldown = 60;
    QTimer _ticker;
};

}  // namespace kenvor
