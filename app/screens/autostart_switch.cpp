/*
 * Drives the start-at-logon switch from asynchronous Autostart calls. Every toggle bumps a
 * generation counter, which lets _load drop an answer that a change has overtaken. Both coroutines
 * check a QPointer to themselves after each await, because the object may be destroyed meanwhile.
 */
#include "app/screens/autostart_switch.h"

#include <QPointer>

#include "app/core/detached.h"
#include "app/core/i18n.h"

namespace kenvor {

AutostartSwitch::AutostartSwitch(Autostart autostart, QObject* parent)
    : QObject(parent), _autostart(std::move(autostart)) {}

void AutostartSwitch::load() {
    detached(_load());
}

QCoro::Task<> AutostartSwitch::_load() {
    const QPointer<AutostartSwitch> self(this);
    const int generation = _generation;
    const bool enabled = co_await _autostart.isEnabled();
    if (!self || generation != _generation)
        co_return;
    _on = enabled;
    emit changed();
}

void AutostartSwitch::toggle(bool value) {
    if (!_busy)
        detached(_toggle(value));
}

QCoro::Task<> AutostartSwitch::_toggle(bool value) {
    const QPointer<AutostartSwitch> self(this);
    ++_generation;
    _busy = true;
    emit changed();
    const bool succeeded = co_await _autostart.setEnabled(value);
    if (!self)
        co_return;
    _busy = false;
    if (succeeded)
        _on = value;
    // Emitted on failure too, so the view rereads on and busy even when _on kept its old value.
    emit changed();
    if (!succeeded)
        emit failed(trg(QStringLiteral("settings.autostart.fail")));
}

}  // namespace kenvor
