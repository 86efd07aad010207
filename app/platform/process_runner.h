#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>

namespace kenvor {

// Runs a program as a child process without a shell, waits for its end and
// gives only its exit code; -1 when it cannot be started or crashes.
using ExitCodeRunner = std::function<QCoro::Task<int>(QString program, QStringList arguments)>;

QCoro::Task<int> runForExitCode(QString program, QStringList arguments);

}  // namespace kenvor
