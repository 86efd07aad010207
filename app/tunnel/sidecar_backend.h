#pragma once

#include <QMetaObject>
#include <QProcess>
#include <QString>
#include <memory>

#include "app/tunnel/desktop_backend.h"

namespace kenvor {

// The file name of the proxy core's command-line executable beside the app's.
#ifdef Q_OS_WIN
inline constexpr char kSidecarExecutableName[] = "kenvor-proxy.exe";
#else
inline constexpr char kSidecarExecutableName[] = "kenvor-proxy";
#endif

// Runs the proxy core's command-line executable as a child process.
class WindowsSidecarBackend : public DesktopTunnelBackend {
    Q_OBJECT

public:
    // `folder` holds the executable; by default the app's own folder.
    explicit WindowsSidecarBackend(const QString& folder = {}, QObject* parent = nullptr);
    ~WindowsSidecarBackend() override;

    QCoro::Task<> start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                        TunnelSessionInfo connectionInfo) override;
    QCoro::Task<> stop() override;

private:
    void _onExit(int exitCode);
    QCoro::Task<> _killOrphans();

    QString _sidecarPath;
    std::unique_ptr<QProcess> _process;
    QMetaObject::Connection _exitSub;
    bool _stopping = false;
};

}  // namespace kenvor
