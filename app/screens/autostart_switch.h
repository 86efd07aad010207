#pragma once

#include <QObject>
#include <QString>

#include "app/core/autostart.h"

namespace kenvor {

// The start-at-logon switch of the settings view: its position, a busy flag
// while a change runs, and the failure text when a change did not take.
class AutostartSwitch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool on READ on NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)

public:
    explicit AutostartSwitch(Autostart autostart = Autostart(), QObject* parent = nullptr);

    bool on() const { return _on; }
    bool busy() const { return _busy; }

    // Asks whether the client starts at logon; the switch moves when the
    // answer arrives, unless a change has started meanwhile.
    void load();
    // Changes the setting, one change at a time: the switch moves only when
    // the change succeeded, else `failed` carries "settings.autostart.fail".
    Q_INVOKABLE void toggle(bool value);

signals:
    void changed();
    void failed(const QString& text);

private:
    QCoro::Task<> _load();
    QCoro::Task<> _toggle(bool value);

    Autostart _autostart;
    bool _on = false;
    bool _busy = false;
    // Any change makes an answer of load() that is still on its way stale.
    int _generation = 0;
};

}  // namespace kenvor
