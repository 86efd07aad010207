#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "app/tunnel/clash_api_client.h"
#include "app/tunnel/connection_stats.h"

namespace kenvor {

// A failure of a running tunnel, already worded for the user.
struct TunnelFault {
    QString message;
};

// What the controller hands to a backend with every start. The desktop
// backends read nothing from it.
struct TunnelSessionInfo {};

// Runs the proxy core for the tunnel controller and reports on it. The three
// streams are signals; after dispose none is emitted any more.
class TunnelBackend : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Starts the proxy core from the configuration file and waits until it is
    // usable; throws TunnelStartException with a user-facing message.
    virtual QCoro::Task<> start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                                TunnelSessionInfo connectionInfo) = 0;
    // Stops the proxy core and everything polling it; never throws.
    virtual QCoro::Task<> stop() = 0;
    // The control client while the backend is ready and has an endpoint.
    virtual std::shared_ptr<ClashApiClient> control() const = 0;
    // Final release: stops without waiting and closes the streams.
    virtual void dispose() = 0;
    virtual bool preflight() = 0;
    // A stop note left by a system-managed tunnel service at `notePath`.
    virtual QCoro::Task<std::optional<QString>> takeSessionNote(QString notePath) = 0;

signals:
    // One figure per second while running with a control endpoint.
    void stats(const kenvor::ConnectionStats& figure);
    // A failure after the tunnel had become usable.
    void faults(const kenvor::TunnelFault& fault);
    // Why a system-managed tunnel service ended the tunnel.
    void nativeStopReasons(const QString& reason);
};

// The base of backends without a system-managed tunnel service: no stop
// reasons, never a note.
class NoNativeSessionGuard : public TunnelBackend {
public:
    using TunnelBackend::TunnelBackend;

    QCoro::Task<std::optional<QString>> takeSessionNote(QString notePath) override;
};

// The core-library backend when the library lies in `folder` (by default the
// folder of the running executable), otherwise the sidecar backend. On Linux
// the core-library backend hands configurations with a virtual adapter to
// the sidecar backend (CaptureBackend).
std::unique_ptr<TunnelBackend> createTunnelBackend(const QString& folder = {});

}  // namespace kenvor
