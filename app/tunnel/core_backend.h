#pragma once

#include <QString>
#include <chrono>

#include "app/tunnel/desktop_backend.h"

namespace kenvor {

// The file name of the core library beside the app's executable.
#ifdef Q_OS_WIN
inline constexpr char kCoreLibraryName[] = "core.dll";
#else
inline constexpr char kCoreLibraryName[] = "libcore.so";
#endif

// How long the core library's start and stop calls may take before the
// backend stops waiting for them.
struct CoreCallLimits {
    std::chrono::milliseconds start = std::chrono::seconds(45);
    std::chrono::milliseconds stop = std::chrono::seconds(10);
};

// Runs the proxy core inside the app's process through the core library,
// calling its start and stop exports on worker threads of their own.
class WindowsCoreBackend : public DesktopTunnelBackend {
    Q_OBJECT

public:
    // `folder` holds the core library; by default the app's own folder.
    explicit WindowsCoreBackend(const QString& folder = {}, CoreCallLimits limits = {},
                                QObject* parent = nullptr);

    QCoro::Task<> start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                        TunnelSessionInfo connectionInfo) override;
    QCoro::Task<> stop() override;

private:
    QString _friendlyStartError(int code) const;
    QCoro::Task<> _stopEngine();

    QString _dllPath;
    CoreCallLimits _limits;
    bool _engineStarted = false;
};

}  // namespace kenvor
