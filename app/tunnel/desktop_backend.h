#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/connection_stats.h"
#include "app/tunnel/tunnel_backend.h"

namespace kenvor {

// The full path of the proxy core's file `name` in `folder`, or when `folder`
// is empty in the folder of the running executable; with the platform's
// separators.
QString backendFilePath(const QString& folder, const QString& name);

// What the core-library and the sidecar backend share: the control client of
// the current run, the readiness wait, the traffic poll and the final release.
class DesktopTunnelBackend : public NoNativeSessionGuard {
    Q_OBJECT

public:
    using NoNativeSessionGuard::NoNativeSessionGuard;

    std::shared_ptr<ClashApiClient> control() const override;
    void dispose() override;
    bool preflight() override { return true; }

protected:
    // Asks the control API whether it answers, up to 20 times 300 ms apart,
    // while `keepTrying` holds.
    QCoro::Task<bool> _awaitReady(std::shared_ptr<ClashApiClient> client,
                                  std::function<bool()> keepTrying);
    // Starts the once-a-second traffic poll of `_control`.
    void _startPolling();
    // Ends the traffic poll; a tick that is still running emits nothing.
    void _cancelPoll();
    // Closes the control client's connections and forgets it.
    void _releaseControl();
    // Reports a fault unless the backend was disposed.
    void _reportFault(const TunnelFault& fault);

    std::shared_ptr<ClashApiClient> _control;
    bool _ready = false;

private:
    struct TrafficPoll {
        QTimer timer;
        bool busy = false;
    };

    QCoro::Task<> _pollTick(std::shared_ptr<TrafficPoll> poll);

    RateMeter _meter;
    std::shared_ptr<TrafficPoll> _poll;
    bool _disposed = false;
};

}  // namespace kenvor
