#pragma once

#include <functional>
#include <memory>

#include "app/platform/full_capture.h"
#include "app/tunnel/tunnel_backend.h"

namespace kenvor {

// The core-library backend, except for a configuration with a virtual
// adapter when the window's program cannot create one: that runs through the
// sidecar backend, whose program holds the capability. Chosen anew at every
// start from the configuration file.
class CaptureBackend : public NoNativeSessionGuard {
    Q_OBJECT

public:
    CaptureBackend(std::unique_ptr<TunnelBackend> inProcess, std::unique_ptr<TunnelBackend> sidecar,
                   std::function<CaptureSupport()> probe, QObject* parent = nullptr);

    QCoro::Task<> start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                        TunnelSessionInfo connectionInfo) override;
    QCoro::Task<> stop() override;
    std::shared_ptr<ClashApiClient> control() const override;
    void dispose() override;
    bool preflight() override { return true; }

    TunnelBackend* inProcess() const { return _inProcess.get(); }

private:
    std::unique_ptr<TunnelBackend> _inProcess;
    std::unique_ptr<TunnelBackend> _sidecar;
    std::function<CaptureSupport()> _probe;
    // The backend of the latest start.
    TunnelBackend* _active = nullptr;
};

}  // namespace kenvor
