#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

#include "app/platform/process_runner.h"

namespace kenvor {

// The task scheduler's task that starts the client at logon.
inline const QString kAutostartTaskName = QStringLiteral("KenvorAutostart");

// The arguments of "schtasks" that ask for, create (replacing one of the same
// name) and delete the logon task.
QStringList autostartQueryArguments();
QStringList autostartCreateArguments(const QString& executablePath);
QStringList autostartDeleteArguments();

// The "Exec" value of a desktop entry that runs `executablePath` with no
// arguments, quoted and escaped so that the path stays one argument.
QString desktopEntryExec(const QString& executablePath);
// The whole autostart desktop entry that starts `executablePath` at logon.
QByteArray autostartDesktopEntry(const QString& executablePath);
// Where the desktop environment looks for the client's autostart entry.
QString autostartDesktopEntryPath();
// Removes the client's autostart entry when the program it starts is gone (a
// removed package or build tree; the package cannot reach into users' homes).
// True when an entry was removed.
bool dropStaleAutostartEntry();

// Starting the client when the user logs on: a task of the Windows task
// scheduler, or an XDG autostart entry on Linux desktops. No failure is raised:
// every problem reads as false.
class Autostart {
public:
    enum class Mechanism { taskScheduler, desktopEntry };
#ifdef Q_OS_WIN
    static constexpr Mechanism kPlatformMechanism = Mechanism::taskScheduler;
#else
    static constexpr Mechanism kPlatformMechanism = Mechanism::desktopEntry;
#endif

    // Defaults to the running executable, the platform's mechanism and real
    // child processes.
    explicit Autostart(QString executablePath = {}, Mechanism mechanism = kPlatformMechanism,
                       ExitCodeRunner run = runForExitCode);

    // True when the client starts at logon (on Linux: our entry exists and runs
    // this executable).
    QCoro::Task<bool> isEnabled() const;
    // True when the change succeeded. Disabling when nothing is set up is false.
    QCoro::Task<bool> setEnabled(bool enabled) const;

private:
    QCoro::Task<bool> _runSchtasks(QStringList arguments) const;
    bool _desktopEntryEnabled() const;
    bool _writeDesktopEntry() const;

    QString _executablePath;
    Mechanism _mechanism;
    ExitCodeRunner _run;
};

}  // namespace kenvor
