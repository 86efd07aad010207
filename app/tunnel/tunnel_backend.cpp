#include "app/tunnel/tunnel_backend.h"

#include <QFileInfo>

#include "app/tunnel/core_backend.h"
#include "app/tunnel/sidecar_backend.h"

namespace kenvor {

QCoro::Task<std::optional<QString>> NoNativeSessionGuard::takeSessionNote(QString) {
    co_return std::nullopt;
}

std::unique_ptr<TunnelBackend> createTunnelBackend(const QString& folder) {
    if (QFileInfo::exists(backendFilePath(folder, kCoreLibraryName))) {
        return std::make_unique<WindowsCoreBackend>(folder);
    }
    return std::make_unique<WindowsSidecarBackend>(folder);
}

}  // namespace kenvor
