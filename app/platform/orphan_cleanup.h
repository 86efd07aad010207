#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

#include "app/platform/process_runner.h"

namespace kenvor {

// The arguments of "taskkill" that forcibly end every process of an image name.
QStringList taskkillArguments(const QString& imageName);

// Ends every process of an image name with "taskkill", the Windows way of
// ending sidecars left behind.
QCoro::Task<> killByImageName(QString imageName, ExitCodeRunner run = runForExitCode);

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
