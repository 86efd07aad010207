#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/dev_service.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kenvor {

// Reaches the controller's private steps for the tests of each step.
struct TunnelControllerProbe {
    static void setNodes(TunnelController& controller, QList<KnNode> nodes) {
        controller._setNodes(std::move(nodes));
    }
    static void setCategories(TunnelController& controller, QList<RouteCategory> categories) {
        controller._categories = std::move(categories);
    }
    static QHash<QString, std::optional<int>>& latencies(TunnelController& controller) {
        return controller._latencies;
    }
    static void applyPreferredNode(const TunnelController& controller, Json& config) {
        controller._applyPreferredNode(config);
    }
    static void applyMode(const TunnelController& controller, Json& config) {
        controller._applyMode(config);
    }
    static void applyConnSettings(const TunnelController& controller, Json& config) {
        controller._applyConnSettings(config);
    }
    static QCoro::Task<ClashApiEndpoint> pickClashEndpoint() {
        return TunnelController::_pickClashEndpoint();
    }
    static void injectClashApi(Json& config, const ClashApiEndpoint& endpoint) {
        TunnelController::_injectClashApi(config, endpoint);
    }
    static void injectCacheFile(Json& config, const QString& directory) {
        TunnelController::_injectCacheFile(config, directory);
    }
    static void injectLogFile(Json& config, const QString& directory) {
        TunnelController::_injectLogFile(config, directory);
    }
    static QCoro::Task<std::optional<int>> tcpPing(std::optional<QString> host,
                                                   std::optional<qint64> port) {
        return TunnelController::_tcpPing(std::move(host), port);
    }
    static std::optional<QString> fastestNodeTag(const TunnelController& controller) {
        return controller._fastestNodeTag();
    }
    static quint64 pollTicks(const TunnelController& controller) { return controller._pollTicks; }
};

}  // namespace kenvor

namespace kenvor::test {

// A backend that only records what the controller asks of it. Starts can be
// held until the test releases them, or fail; a control endpoint, when set,
// gives the running tunnel a control client.
class ScriptedBackend : public TunnelBackend {
public:
    struct Start {
        QString configPath;
        std::optional<ClashApiEndpoint> endpoint;
    };

    QCoro::Task<> start(QString configPath, std::optional<ClashApiEndpoint> endpoint,
                        TunnelSessionInfo) override {
        starts.push_back({configPath, endpoint});
        if (holdStarts) {
            released.reset();
            co_await released.wait();
        }
        if (failStartWith) {
            throw TunnelStartException(*failStartWith);
        }
        running = true;
        if (controlEndpoint) {
            _control = std::make_shared<ClashApiClient>(*controlEndpoint);
        }
    }
    QCoro::Task<> stop() override {
        ++stops;
        running = false;
        _control.reset();
        co_return;
    }
    std::shared_ptr<ClashApiClient> control() const override {
        return running ? _control : nullptr;
    }
    void dispose() override { ++disposals; }
    bool preflight() override {
        ++preflights;
        return true;
    }
    QCoro::Task<std::optional<QString>> takeSessionNote(QString notePath) override {
        notePaths.push_back(notePath);
        co_return std::optional<QString>(note);
    }

    std::vector<Start> starts;
    int stops = 0;
    int preflights = 0;
    int disposals = 0;
    bool running = false;
    bool holdStarts = false;
    SharedCompletion released;
    std::optional<QString> failStartWith;
    std::optional<ClashApiEndpoint> controlEndpoint;
    std::optional<QString> note;
    std::vector<QString> notePaths;

private:
    std::shared_ptr<ClashApiClient> _control;
};

// One way for a request to the service to fail and the text the user then
// reads; an empty text stands for one whose start the test checks itself.
struct FailureCase {
    std::function<void()> arrange;
    QString message;
};

// Runs the event loop until `condition` holds; false after `limit`.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Runs the event loop for a while.
inline void spin(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

// A signed-in client against its own reference service, and a controller over
// a scripted backend built on demand (after the test stored its preferences).
class ControllerTest : public ApiServiceTest {
protected:
    void SetUp() override {
        ApiServiceTest::SetUp();
        signIn();
    }

    void TearDown() override {
        if (_controller) {
            wait(_controller->disconnect());
        }
        _controller.reset();
    }

    TunnelController& controller() {
        if (!_controller) {
            auto backend = std::make_unique<ScriptedBackend>();
            _backend = backend.get();
            makeController(std::move(backend));
        }
        return *_controller;
    }
    // A controller over another backend.
    void makeController(std::unique_ptr<TunnelBackend> backend) {
        _controller = std::make_unique<TunnelController>(*api, std::move(backend));
        QObject::connect(_controller.get(), &TunnelController::changed, [this] {
            ++notifications;
            if (phases.empty() || phases.back() != _controller->phase()) {
                phases.push_back(_controller->phase());
            }
        });
    }
    ScriptedBackend& backend() {
        controller();
        return *_backend;
    }
    // Throws the controller away, as a restart of the client does.
    void restart() { TearDown(); }

    // The next `count` configuration requests get `document`.
    void serveConfig(const Json& document, int count = 1) {
        fault("/api/v1/config", 200, document.dump(), count);
    }

    static QString supportDirectory() {
        return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    }

    // The file the last start was given.
    QByteArray writtenConfig() {
        EXPECT_FALSE(backend().starts.empty());
        QFile file(backend().starts.back().configPath);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }

    void connectAndExpect(TunnelPhase phase) {
        wait(controller().connect());
        ASSERT_EQ(controller().phase(), phase)
            << controller().errorMessage().value_or("").toStdString();
    }

    int notifications = 0;
    std::vector<TunnelPhase> phases;

private:
    std::unique_ptr<TunnelController> _controller;
    ScriptedBackend* _backend = nullptr;
};

}  // namespace kenvor::test
