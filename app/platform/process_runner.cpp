#include "app/platform/process_runner.h"

#include <QCoro/QCoroSignal>
#include <QProcess>

namespace kenvor {

QCoro::Task<int> runForExitCode(QString program, QStringList arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    // The state moves on to running, or back to not running when the program
    // cannot be started, and back again when it ends.
    while (process.state() != QProcess::NotRunning) {
        co_await qCoro(&process, &QProcess::stateChanged);
    }
    const bool ended = process.error() != QProcess::FailedToStart;
    co_return ended&& process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

}  // namespace kenvor
