/*
 * Supplies the empty session note of backends without a system-managed service, and picks the
 * backend by which files lie in `folder`.
 */
#include "app/tunnel/tunnel_backend.h"

#include <QFileInfo>

#include "app/platform/full_capture.h"
#include "app/tunnel/capture_backend.h"
#include "app/tunnel/core_backend.h"
#include "app/tunnel/sidecar_backend.h"

namespace kenvor {

QCoro::Task<std::optional<QString>> NoNativeSessionGuard::takeSessionNote(QString) {
    co_return std::nullopt;
}

std::unique_ptr<TunnelBackend> createTunnelBackend(const QString& folder) {
    if (QFileInfo::exists(backendFilePath(folder, kCoreLibraryName))) {
#ifdef Q_OS_LINUX
        const QString coreProgram = backendFilePath(folder, kSidecarExecutableName);
        // The probe is a lambda, so capture support is checked only when CaptureBackend calls it,
        // with the sidecar executable's path.
        return std::make_unique<CaptureBackend>(
            std::make_unique<WindowsCoreBackend>(folder),
            std::make_unique<WindowsSidecarBackend>(folder),
            [coreProgram] { return probeCaptureSupport(coreProgram); });
#else
        return std::make_unique<WindowsCoreBackend>(folder);
#endif
    }
    return std::make_unique<WindowsSidecarBackend>(folder);
}

}  // namespace kenvor
