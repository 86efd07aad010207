/*
 * Shared by both desktop backends: finds files beside the executable, hands out the control client
 * only while ready, waits for the control API to answer, and runs a once-a-second traffic poll
 * that emits stats. The poll's timer lives inside a shared TrafficPoll, so dropping `_poll` stops
 * the ticks and also tells a tick still awaiting its request that it is stale.
 */
#include "app/tunnel/desktop_backend.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QPointer>
#include <chrono>
#include <utility>

namespace kenvor {

using namespace std::chrono_literals;

QString backendFilePath(const QString& folder, const QString& name) {
    const QDir home(folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder);
    return QDir::toNativeSeparators(home.filePath(name));
}

std::shared_ptr<ClashApiClient> DesktopTunnelBackend::control() const {
    return _ready ? _control : nullptr;
}

// The task that stop returns is not awaited; setting `_disposed` afterwards silences any fault or
// stats from the stop that is still running.
void DesktopTunnelBackend::dispose() {
    stop();
    _disposed = true;
}

QCoro::Task<bool> DesktopTunnelBackend::_awaitReady(std::shared_ptr<ClashApiClient> client,
                                                    std::function<bool()> keepTrying) {
    constexpr int attempts = 20;
    QPointer<DesktopTunnelBackend> self(this);
    // With 20 attempts the wait is at most 19 pauses of 300 ms, 5.7 s, plus the time of the
    // requests; the last failure breaks out without a final pause.
    for (int attempt = 1; self && keepTrying(); ++attempt) {
        if (co_await client->ready()) {
            co_return true;
        }
        if (attempt == attempts) {
            break;
        }
        co_await QCoro::sleepFor(300ms);
    }
    co_return false;
}

void DesktopTunnelBackend::_startPolling() {
    _meter.reset();
    _poll = std::make_shared<TrafficPoll>();
    _poll->timer.setInterval(1s);
    connect(&_poll->timer, &QTimer::timeout, this, [this] { _pollTick(_poll); });
    _poll->timer.start();
}

void DesktopTunnelBackend::_cancelPoll() {
    _poll.reset();
}

void DesktopTunnelBackend::_releaseControl() {
    if (_control) {
        _control->dispose();
        _control.reset();
    }
}

void DesktopTunnelBackend::_reportFault(const TunnelFault& fault) {
    if (!_disposed) {
        emit faults(fault);
    }
}

QCoro::Task<> DesktopTunnelBackend::_pollTick(std::shared_ptr<TrafficPoll> poll) {
    // `busy` keeps a slow request from overlapping the next tick, which then does nothing.
    if (poll->busy || !_control) {
        co_return;
    }
    poll->busy = true;
    // The local copy keeps the client alive if `_releaseControl` drops `_control` while the
    // request runs.
    const std::shared_ptr<ClashApiClient> client = _control;
    QPointer<DesktopTunnelBackend> self(this);
    std::optional<std::pair<qint64, qint64>> totals;
    try {
        totals = co_await client->proxiedTotals();
    } catch (...) {
        // A failed tick is skipped; the next one tries again.
    }
    poll->busy = false;
    // The poll may have been cancelled while the request ran.
    if (!self || _poll != poll || _disposed || !totals) {
        co_return;
    }
    emit stats(_meter.sample(totals->first, totals->second));
}

}  // namespace kenvor
