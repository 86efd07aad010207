/*
 * Runs the proxy core's executable as a child process. start stops any earlier child, clears
 * orphans, launches it with `run -c` and the configuration in its own folder, subscribes to its
 * exit and, with an endpoint, waits for the control API before starting the traffic poll. stop
 * undoes these steps in reverse. `_ready` and `_stopping` together decide whether an exit is
 * reported.
 */
#include "app/tunnel/sidecar_backend.h"

#include <QCoro/QCoroProcess>
#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <chrono>
#include <stdexcept>

#include "app/core/i18n.h"
#include "app/platform/orphan_cleanup.h"
#include "app/tunnel/tunnel_error.h"

namespace kenvor {

using namespace std::chrono_literals;

namespace {

// The child's output is read as it comes and dropped, so that it never fills
// a pipe and stalls the child.
void discardOutput(QProcess* child) {
    // The child is the context of both connections, so they end when the child is destroyed.
    QObject::connect(child, &QProcess::readyReadStandardOutput, child,
                     [child] { child->readAllStandardOutput(); });
    QObject::connect(child, &QProcess::readyReadStandardError, child,
                     [child] { child->readAllStandardError(); });
}

}  // namespace

WindowsSidecarBackend::WindowsSidecarBackend(const QString& folder, QObject* parent)
    : DesktopTunnelBackend(parent), _sidecarPath(backendFilePath(folder, kSidecarExecutableName)) {}

WindowsSidecarBackend::~WindowsSidecarBackend() {
    // The exit subscription is cut before the kill, so the child's end never reaches `_onExit` of
    // an object being destroyed; the wait blocks for up to 3 s.
    disconnect(_exitSub);
    if (_process) {
        _process->kill();
        _process->waitForFinished(3000);
    }
}

QCoro::Task<> WindowsSidecarBackend::start(QString configPath,
                                           std::optional<ClashApiEndpoint> endpoint,
                                           TunnelSessionInfo) {
    if (!QFileInfo::exists(_sidecarPath)) {
        throw TunnelStartException(trg("tunnel.kernelMissingSidecar"));
    }
    QPointer<WindowsSidecarBackend> self(this);
    const auto throwIfGone = [&self] {
        if (!self) {
            throw TunnelStartException(friendlyTunnelError(std::nullopt));
        }
    };
    // A child of an earlier start, running or dead after a fault.
    if (_process) {
        co_await stop();
        throwIfGone();
    }
    co_await _killOrphans();
    throwIfGone();
    // Cleared after the earlier stop set `_stopping`, so exits of the new child count again once
    // it is ready.
    _stopping = false;
    _ready = false;

    auto process = std::make_unique<QProcess>();
    process->setProgram(_sidecarPath);
    process->setArguments({"run", "-c", configPath});
    process->setWorkingDirectory(QFileInfo(_sidecarPath).absolutePath());
    discardOutput(process.get());
    process->start();
    const bool started = co_await qCoro(process.get()).waitForStarted();
    throwIfGone();
    if (!started) {
        throw std::runtime_error(
            QString("cannot run %1: %2").arg(_sidecarPath, process->errorString()).toStdString());
    }
    rememberSidecar(process->processId());
    _exitSub = connect(process.get(), &QProcess::finished, this,
                       [this](int exitCode) { _onExit(exitCode); });
    _process = std::move(process);

    // Without an endpoint the run is ready at once, with no control client and no traffic poll.
    if (!endpoint) {
        _ready = true;
        co_return;
    }
    auto client = std::make_shared<ClashApiClient>(*endpoint);
    // keepTrying turns false once a stop has taken `_process`, which ends the wait early.
    const bool ready = co_await _awaitReady(client, [this] { return _process != nullptr; });
    // The client is released here because it never became `_control`; stop then kills the child
    // before the generic message is thrown.
    if (!self || !ready) {
        client->dispose();
        throwIfGone();
        co_await stop();
        throw TunnelStartException(friendlyTunnelError(std::nullopt));
    }
    _control = client;
    _ready = true;
    _startPolling();
}

QCoro::Task<> WindowsSidecarBackend::stop() {
    // Set first, so the exit that the kill causes is not reported as a fault.
    _stopping = true;
    _cancelPoll();
    _releaseControl();
    disconnect(_exitSub);
    _exitSub = {};
    // Once moved out, a second stop finds no process and only repeats the orphan clean-up.
    std::unique_ptr<QProcess> process = std::move(_process);
    const QString sidecarPath = _sidecarPath;
    QPointer<WindowsSidecarBackend> self(this);
    if (process && process->state() != QProcess::NotRunning) {
        process->kill();
        co_await qCoro(process.get()).waitForFinished(3s);
        // Releasing keeps the unique_ptr from deleting a running QProcess; the object deletes
        // itself once finished arrives.
        if (process->state() != QProcess::NotRunning) {
            // Left to end on its own; the clean-up below tries once more.
            QProcess* unfinished = process.release();
            connect(unfinished, &QProcess::finished, unfinished, &QObject::deleteLater);
        }
    }
    co_await killOrphans(sidecarPath);
    if (self) {
        _ready = false;
    }
}

// Exits before the run is ready or during a stop are left to start and stop. Exit code 1 becomes
// the text "exited code 1", which classifies as crashed.
void WindowsSidecarBackend::_onExit(int exitCode) {
    if (!_ready || _stopping) {
        return;
    }
    const QString code = QString::number(exitCode);
    qDebug().noquote() << "[sidecar] kernel exited: code " + code;
    _reportFault({friendlyTunnelError("exited code " + code)});
}

QCoro::Task<> WindowsSidecarBackend::_killOrphans() {
    return killOrphans(_sidecarPath);
}

}  // namespace kenvor
