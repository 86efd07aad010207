#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QStandardPaths>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/prefs.h"
#include "app/state/tunnel_controller.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/dev_service.h"
#include "tests/app/wait_until.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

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
        if (onStart) {
            onStart(starts.back());
        }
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
    // Runs as each start begins, before it is held or fails.
    std::function<void(const Start&)> onStart;
    std::optional<ClashApiEndpoint> controlEndpoint;
    std::optional<QString> note;
    std::vector<QString> notePaths;

private:
    std::shared_ptr<ClashApiClient> _control;
};

// The controller's change signals emitted since the last take, by name; only
// those emitted at least once appear.
class SignalCounter {
public:
    using Counts = std::map<std::string, int>;

    explicit SignalCounter(TunnelController& controller) {
        const QMetaObject& meta = TunnelController::staticMetaObject;
        for (int index = meta.methodOffset(); index < meta.methodCount(); ++index) {
            const QMetaMethod method = meta.method(index);
            if (method.methodType() == QMetaMethod::Signal) {
                _spies.emplace(method.name().toStdString(),
                               std::make_unique<QSignalSpy>(&controller, method));
            }
        }
    }

    Counts take() {
        Counts counts;
        for (const auto& [name, spy] : _spies) {
            if (!spy->isEmpty()) {
                counts[name] = static_cast<int>(spy->size());
                spy->clear();
            }
        }
        return counts;
    }

private:
    std::map<std::string, std::unique_ptr<QSignalSpy>> _spies;
};

// Collects the "[tunnel] phase:" lines written while it lives.
class PhaseLines {
public:
    PhaseLines() {
        collected().clear();
        _previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
                if (text.startsWith(QStringLiteral("[tunnel] phase:"))) {
                    collected() << text;
                }
            });
    }
    ~PhaseLines() { qInstallMessageHandler(_previous); }
    PhaseLines(const PhaseLines&) = delete;
    PhaseLines& operator=(const PhaseLines&) = delete;

    QStringList lines() const { return collected(); }

private:
    static QStringList& collected() {
        static QStringList lines;
        return lines;
    }

    QtMessageHandler _previous;
};

// One way for a request to the service to fail and the text the user then
// reads; an empty text stands for one whose start the test checks itself.
struct FailureCase {
    std::function<void()> arrange;
    QString message;
};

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
        QObject::connect(_controller.get(), &TunnelController::phaseChanged, [this] {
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

    // The phases in the order they were announced.
    std::vector<TunnelPhase> phases;

private:
    std::unique_ptr<TunnelController> _controller;
    ScriptedBackend* _backend = nullptr;
};

}  // namespace kenvor::test
