/*
 * Wraps two backends and picks one of them afresh at every start. The pick comes from
 * decideCapture, given whether the configuration file has a TUN inbound and what the probe reports
 * about this machine. The stats and faults of both inner backends are forwarded as this object's
 * own. After a start, stop and control go to the backend chosen by that start, while dispose
 * reaches both.
 */
#include "app/tunnel/capture_backend.h"

#include <QDebug>

#include "app/tunnel/capture_mode.h"

namespace kenvor {

CaptureBackend::CaptureBackend(std::unique_ptr<TunnelBackend> inProcess,
                               std::unique_ptr<TunnelBackend> sidecar,
                               std::function<CaptureSupport()> probe, QObject* parent)
    : NoNativeSessionGuard(parent),
      _inProcess(std::move(inProcess)),
      _sidecar(std::move(sidecar)),
      _probe(std::move(probe)) {
    // Both inner backends stay connected for the object's whole life, so figures and faults from
    // the one not chosen now are forwarded too.
    for (TunnelBackend* inner : {_inProcess.get(), _sidecar.get()}) {
        connect(inner, &TunnelBackend::stats, this, &TunnelBackend::stats);
        connect(inner, &TunnelBackend::faults, this, &TunnelBackend::faults);
    }
}

QCoro::Task<> CaptureBackend::start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                                    TunnelSessionInfo connectionInfo) {
    // The probe is called on every start, so a change in what the machine allows is seen at the
    // next connection.
    const CaptureRun run = decideCapture(configFileHasTunInbound(configPath), true, _probe());
    TunnelBackend* next = run == CaptureRun::sidecar ? _sidecar.get() : _inProcess.get();
    // When this start switches to the other backend, the previous one is stopped before the new
    // one starts. Starting the same backend twice skips this stop.
    if (_active && _active != next) {
        co_await _active->stop();
    }
    _active = next;
    if (run == CaptureRun::sidecar) {
        qDebug().noquote() << "[tunnel] the configuration creates a virtual network adapter, "
                              "which this program may not: kenvor-proxy runs it as its own process";
    }
    co_await next->start(configPath, endpoint, connectionInfo);
}

// Before any start there is no active backend and nothing is stopped.
QCoro::Task<> CaptureBackend::stop() {
    if (_active) {
        co_await _active->stop();
    }
}

std::shared_ptr<ClashApiClient> CaptureBackend::control() const {
    // Null before the first start, because no backend has been chosen yet.
    return _active ? _active->control() : nullptr;
}

void CaptureBackend::dispose() {
    _inProcess->dispose();
    _sidecar->dispose();
}

}  // namespace kenvor
