// The core-library backend's own answers: the library's failures, a start that
// outlasts its limit, a control API that never answers, a library that cannot
// be loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "app/core/i18n.h"
#include "app/tunnel/core_backend.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/wait.h"
#include "tests/app/tunnel_backends/backend_support.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

// The message of the TunnelStartException that `start` throws.
QString startFailure(TunnelBackend& backend, const QString& configPath,
                     std::optional<ClashApiEndpoint> endpoint) {
    // Returns the message of a TunnelStartException, or the text "<started>" when the start
    // succeeds, so a comparison shows which happened. Any other exception passes through.
    try {
        wait(backend.start(configPath, std::move(endpoint), {}));
    } catch (const TunnelStartException& error) {
        return error.message();
    }
    return "<started>";
}

// An export of the library at `path`, loaded as the backend loads it (the
// same file gives the same module, so the same state).
template <typename Function>
Function libraryExport(const QString& path, const char* name) {
    // If the file cannot be loaded, dlerror's text becomes a runtime_error. Loading the same path
    // as the backend reaches the same module, which is why FakeCoreCalls sees the backend's calls.
    void* library = dlopen(path.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        throw std::runtime_error(dlerror());
    }
    return reinterpret_cast<Function>(dlsym(library, name));
}

// A control API on 127.0.0.1 that answers "/version" at once and
// "/connections" (with no connections) only after `delay`, and counts how many
// of the latter were waiting at the same time.
class SlowControlApi : public QObject {
public:
    explicit SlowControlApi(std::chrono::milliseconds delay) : _delay(delay) {
        // Port 0 lets the system pick a free port. endpoint() reads it back through serverPort.
        _server.listen(QHostAddress::LocalHost, 0);
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // Every pending connection is taken, because one signal can stand for several.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
                // Sockets delete themselves on disconnect. The QPointer in the delayed answer
                // covers that case.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    ClashApiEndpoint endpoint() const { return {"127.0.0.1", _server.serverPort(), "secret"}; }

    int connectionRequests = 0;
    int mostWaiting = 0;

private:
    void _read(QTcpSocket* socket) {
        // Bytes are buffered per socket because a request can arrive in pieces. The loop then
        // answers each complete header block, several if they came together.
        QByteArray& buffer = _buffers[socket];
        buffer += socket->readAll();
        for (qsizetype end = buffer.indexOf("\r\n\r\n"); end >= 0;
             end = buffer.indexOf("\r\n\r\n")) {
            const bool connections = buffer.startsWith("GET /connections");
            // end + 4 also removes the CRLFCRLF that ends the header block.
            buffer.remove(0, end + 4);
            // Any request other than GET /connections, such as /version, is answered at once.
            if (!connections) {
                _answer(socket, R"({"version": "slow"})");
                continue;
            }
            ++connectionRequests;
            // _waiting counts polls whose answer is still pending, and mostWaiting keeps the
            // highest count. Two overlapping polls would make it 2.
            mostWaiting = std::max(mostWaiting, ++_waiting);
            // _waiting is lowered even when the socket is gone by then, so the count stays right.
            QTimer::singleShot(_delay, this, [this, socket = QPointer<QTcpSocket>(socket)] {
                --_waiting;
                if (socket) {
                    _answer(socket, R"({"connections": []})");
                }
            });
        }
    }

    static void _answer(QTcpSocket* socket, const QByteArray& body) {
        // Content-Length lets the client find the end of the body on a connection that stays open.
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

    std::chrono::milliseconds _delay;
    QTcpServer _server;
    QMap<QTcpSocket*, QByteArray> _buffers;
    int _waiting = 0;
};

class CoreBackend : public testing::Test {
protected:
    // The real library is copied in; the fake is the one built at KENVOR_FAKE_CORE.
    void useRealLibrary() { folder.add(kCoreLibraryName); }
    void useFakeLibrary() { folder.add(kCoreLibraryName, KENVOR_FAKE_CORE); }
    // Reads the fake's call log through a separate dlopen of the same file.
    QString fakeCalls() const {
        return libraryExport<const char* (*)()>(folder.filePath(kCoreLibraryName),
                                                "FakeCoreCalls")();
    }

    AppFolder folder;
};

TEST_F(CoreBackend, AConfigurationTheCoreRejectsIsAConfigurationError) {
    useRealLibrary();
    WindowsCoreBackend backend(folder.path());
    // The rule's unknown field "colour" makes the real core reject the file. The expected message
    // is the configuration kind plus the code "(E-CFG)".
    const QString config = folder.write("config.json", R"({
      "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0}],
      "route": {"rules": [{"inbound": ["in"], "outbound": "direct", "colour": "blue"}]}
    })");
    const QString message = startFailure(backend, config, std::nullopt);
    EXPECT_EQ(message, tunnelErrorMessage(TunnelErrorKind::config) + "(E-CFG)");
    EXPECT_FALSE(backend.control());
}

// Code 2 with an empty text can only come from a library in a bad state; with
// the real library's text it is classified like any other failure.
TEST_F(CoreBackend, AlreadyRunningIsAnAbnormalStateOnlyWithoutAText) {
    {
        useFakeLibrary();
        WindowsCoreBackend backend(folder.path());
        const QString config = folder.write("config.json", "already-running");
        EXPECT_EQ(startFailure(backend, config, std::nullopt), trg("tunnel.kernelStateAbnormal"));
    }
    {
        // Here the real library is started directly through its exports, so the backend's start
        // meets a running core. The real error text then gives the unknown kind with "(E-UNK)",
        // and CoreStop leaves the library stopped afterwards.
        const AppFolder real;
        real.add(kCoreLibraryName);
        const QString library = real.filePath(kCoreLibraryName);
        const CoreConfig running;
        const QString runningConfig = real.write("running.json", running.json(false));
        const auto coreStart = libraryExport<int (*)(const char*)>(library, "CoreStart");
        const auto coreStop = libraryExport<int (*)()>(library, "CoreStop");
        ASSERT_EQ(coreStart(runningConfig.toUtf8().constData()), 0);

        WindowsCoreBackend backend(real.path());
        const CoreConfig second;
        const QString message =
            startFailure(backend, real.write("config.json", second.json(false)), std::nullopt);
        EXPECT_EQ(message, tunnelErrorMessage(TunnelErrorKind::unknown) + "(E-UNK)");
        EXPECT_EQ(coreStop(), 0);
    }
}

TEST_F(CoreBackend, AStartThatOutlastsItsLimitTimesOutAndIsStoppedWhenItEnds) {
    useFakeLibrary();
    // The start limit is 1 s while the fake sleeps 3 s, so the start times out. The 10 s stop
    // limit covers the rest of the fake's start.
    WindowsCoreBackend backend(folder.path(), CoreCallLimits{.start = 1s, .stop = 10s});
    const QString config = folder.write("config.json", "slow-start");
    EXPECT_EQ(startFailure(backend, config, std::nullopt), trg("tunnel.kernelStartTimeout"));
    EXPECT_FALSE(backend.control());
    // The stop waits for the start to finish and then stops what it started.
    EXPECT_TRUE(waitUntil([&] { return fakeCalls() == "start,stop"; }))
        << fakeCalls().toStdString();

    // Nothing counts as started: the next stop leaves the library alone.
    wait(backend.stop());
    // Gives any further library call time to show up in the log before it is checked.
    pump(200ms);
    EXPECT_EQ(fakeCalls(), "start,stop");
}

TEST_F(CoreBackend, AControlApiThatNeverAnswersStopsTheEngine) {
    useRealLibrary();
    WindowsCoreBackend backend(folder.path());
    const CoreConfig config;
    // The configuration has no control API while an endpoint is passed, so readiness never comes.
    // The start fails with kernelNotReady and the mixed port must be closed.
    const QString path = folder.write("config.json", config.json(false));
    EXPECT_EQ(startFailure(backend, path, config.endpoint()), trg("tunnel.kernelNotReady"));
    EXPECT_FALSE(backend.control());
    EXPECT_FALSE(connectTo(config.mixedPort).valid());

    // The library was stopped: it starts again.
    wait(backend.start(path, std::nullopt, {}));
    EXPECT_TRUE(connectTo(config.mixedPort).valid());
    wait(backend.stop());
}

// A file that is not a shared object fails in the loader. The loader's error must arrive as a
// std::runtime_error with text, not worded as a TunnelStartException.
TEST_F(CoreBackend, ALibraryThatCannotBeLoadedRaisesTheLoadersError) {
    folder.write(kCoreLibraryName, "not a library");
    WindowsCoreBackend backend(folder.path());
    const QString config = folder.write("config.json", CoreConfig().json(false));
    try {
        wait(backend.start(config, std::nullopt, {}));
        FAIL() << "started";
    } catch (const TunnelStartException& error) {
        FAIL() << "worded as a start failure: " << error.message().toStdString();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
    EXPECT_FALSE(backend.control());
}

// A stop before any start and a second stop after a stop must not call CoreStop: the fake would
// log "stop-idle" for them.
TEST_F(CoreBackend, StopOnAnIdleBackendLeavesTheLibraryAlone) {
    useFakeLibrary();
    WindowsCoreBackend backend(folder.path());
    wait(backend.stop());
    const QString config = folder.write("config.json", "{}");
    wait(backend.start(config, std::nullopt, {}));
    wait(backend.stop());
    wait(backend.stop());
    EXPECT_EQ(fakeCalls(), "start,stop");
}

// With /connections answered after 2 s and 6.5 s of pumping, polls must never overlap (mostWaiting
// 1). That allows 2 to 4 requests, and at most one figure per request.
TEST_F(CoreBackend, ASlowControlApiMakesTrafficPollsSkipRatherThanPileUp) {
    useFakeLibrary();
    SlowControlApi api(2s);
    WindowsCoreBackend backend(folder.path());
    StreamLog log(backend);
    wait(backend.start(folder.write("config.json", "{}"), api.endpoint(), {}));
    ASSERT_TRUE(backend.control());

    pump(6500ms);
    EXPECT_EQ(api.mostWaiting, 1);
    EXPECT_GE(api.connectionRequests, 2);
    EXPECT_LE(api.connectionRequests, 4);
    EXPECT_LE(log.stats.size(), api.connectionRequests);
    wait(backend.stop());
}

}  // namespace
}  // namespace kenvor::test
