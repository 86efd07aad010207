#include "app/tunnel/core_backend.h"

#include <QByteArray>
#include <QDebug>
#include <QFileInfo>
#include <QLibrary>
#include <QPointer>
#include <stdexcept>

#include "app/core/i18n.h"
#include "app/platform/worker_thread.h"
#include "app/tunnel/tunnel_error.h"

namespace kenvor {

namespace {

// Opens the library by its full path (a library that is already loaded yields
// the same module, so every thread shares its state) and looks up an export.
// The library stays loaded: the proxy core runs inside it.
QFunctionPointer coreExport(const QString& dllPath, const char* name) {
    QLibrary library(dllPath);
    if (!library.load()) {
        throw std::runtime_error(library.errorString().toStdString());
    }
    const QFunctionPointer function = library.resolve(name);
    if (!function) {
        throw std::runtime_error(library.errorString().toStdString());
    }
    return function;
}

int ffiStart(const QString& dllPath, const QString& configPath) {
    const auto start = reinterpret_cast<int (*)(const char*)>(coreExport(dllPath, "CoreStart"));
    const QByteArray nativePath = configPath.toUtf8();
    return start(nativePath.constData());
}

int ffiStop(const QString& dllPath) {
    return reinterpret_cast<int (*)()>(coreExport(dllPath, "CoreStop"))();
}

// The library's last error text; empty when there is none or it cannot be read.
QString ffiLastError(const QString& dllPath) {
    try {
        const auto lastError =
            reinterpret_cast<const char* (*)()>(coreExport(dllPath, "CoreLastError"));
        const char* text = lastError();
        return text ? QString::fromUtf8(text) : QString();
    } catch (const std::exception&) {
        return {};
    }
}

// Stops the library's proxy core from a worker thread, waiting at most `limit`;
// the result, a timeout and every error are ignored, as the library counts as
// stopped whatever the call reports.
QCoro::Task<> stopEngine(QString dllPath, std::chrono::milliseconds limit) {
    std::function<int()> stopCall = [dllPath] { return ffiStop(dllPath); };
    try {
        co_await runOnNewThread(std::move(stopCall), limit);
    } catch (...) {
    }
}

constexpr int kAlreadyRunning = 2;

}  // namespace

WindowsCoreBackend::WindowsCoreBackend(const QString& folder, CoreCallLimits limits,
                                       QObject* parent)
    : DesktopTunnelBackend(parent),
      _dllPath(backendFilePath(folder, kCoreLibraryName)),
      _limits(limits) {}

QCoro::Task<> WindowsCoreBackend::start(QString configPath,
                                        std::optional<ClashApiEndpoint> endpoint,
                                        TunnelSessionInfo) {
    if (!QFileInfo::exists(_dllPath)) {
        throw TunnelStartException(trg("tunnel.kernelMissingCore"));
    }
    QPointer<WindowsCoreBackend> self(this);
    if (_engineStarted) {
        co_await stop();
    }

    const QString dllPath = _dllPath;
    const std::chrono::milliseconds stopLimit = _limits.stop;
    std::function<int()> startCall = [dllPath, configPath] {
        return ffiStart(dllPath, configPath);
    };
    const std::optional<int> result = co_await runOnNewThread(std::move(startCall), _limits.start);
    if (!self) {
        // The backend went away meanwhile; the engine must not outlive it.
        if (result == 0) {
            stopEngine(dllPath, stopLimit);
        }
        throw TunnelStartException(trg("tunnel.kernelStartFailed"));
    }
    if (!result) {
        // The library finishes the start before it takes the stop, which then
        // stops what the start began.
        _stopEngine();
        throw TunnelStartException(trg("tunnel.kernelStartTimeout"));
    }
    if (*result != 0) {
        throw TunnelStartException(_friendlyStartError(*result));
    }
    _engineStarted = true;

    if (!endpoint) {
        _ready = true;
        co_return;
    }
    auto client = std::make_shared<ClashApiClient>(*endpoint);
    const bool ready = co_await _awaitReady(client, [this] { return _engineStarted; });
    if (!self) {
        client->dispose();
        stopEngine(dllPath, stopLimit);
        throw TunnelStartException(trg("tunnel.kernelNotReady"));
    }
    if (ready) {
        _control = client;
        _ready = true;
        _startPolling();
        co_return;
    }
    client->dispose();
    co_await stop();
    throw TunnelStartException(trg("tunnel.kernelNotReady"));
}

QCoro::Task<> WindowsCoreBackend::stop() {
    _cancelPoll();
    _releaseControl();
    _ready = false;
    if (_engineStarted) {
        _engineStarted = false;
        co_await _stopEngine();
    }
}

QString WindowsCoreBackend::_friendlyStartError(int code) const {
    const QString text = ffiLastError(_dllPath);
    if (!text.isEmpty()) {
        qDebug().noquote()
            << QString("[core] start failed (code %1): %2").arg(QString::number(code), text);
        return friendlyTunnelError(text);
    }
    if (code == kAlreadyRunning) {
        return trg("tunnel.kernelStateAbnormal");
    }
    return friendlyTunnelError(std::nullopt);
}

QCoro::Task<> WindowsCoreBackend::_stopEngine() {
    return stopEngine(_dllPath, _limits.stop);
}

}  // namespace kenvor
