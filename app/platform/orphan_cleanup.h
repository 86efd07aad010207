#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

namespace kenvor {

// Runs a command to its end. Errors and the exit code are the caller's to ignore.
using CommandRunner = std::function<QCoro::Task<>(QString program, QStringList arguments)>;

// Runs the command as a child process, without a shell, and waits until it ends.
QCoro::Task<> runCommand(QString program, QStringList arguments);

// The arguments of "taskkill" that forcibly end every process of an image name.
QStringList taskkillArguments(const QString& imageName);

// Ends every process of an image name with "taskkill", the Windows way of
// ending sidecars left behind.
QCoro::Task<> killByImageName(QString imageName, CommandRunner run = runCommand);

// Where the process id of the sidecar this client started is kept.
QString sidecarPidRecordPath();

// Notes a sidecar that this client just started, so that a later clean-up
// finds it even after the client itself was killed. Nothing on Windows.
void rememberSidecar(qint64 pid);

#ifdef Q_OS_LINUX
// Ends the one sidecar recorded at `recordPath` when its process still runs
// the executable at `executablePath`, waits until it is gone, and forgets the
// record. A process that runs anything else is left alone.
QCoro::Task<> killRecordedSidecar(QString recordPath, QString executablePath);
#endif

// Ends copies of the sidecar at `executablePath` that are left behind. On
// Windows every process of its image name; elsewhere only the one this client
// recorded. Never fails.
QCoro::Task<> killOrphans(QString executablePath);

}  // namespace kenvor
