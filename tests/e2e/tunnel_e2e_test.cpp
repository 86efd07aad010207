// A signed-in user connects: the configuration is fetched and adapted, the
// proxy core runs in-process or as a child process, traffic leaves through a
// node of the reference service, and failures reach the user as their texts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <memory>

#include "app/core/i18n.h"
#include "app/state/tunnel_controller.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/dev_service.h"
#include "tests/app/wait_until.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCoreLibrary = "libcore.so";
constexpr const char* kSidecar = "kenvor-proxy";
const QString kTokyo = QStringLiteral("日本 Tokyo-01");

// Pids of this process's children that run `executable`.
QList<pid_t> childrenRunning(const QString& executable) {
    QList<pid_t> found;
    const QString self = QString::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // pid (comm) state ppid ...: the comm may hold blanks, so count from its end.
        const QString line = QString::fromUtf8(stat.readAll());
        const QStringList rest = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(' ');
        if (rest.size() > 1 && rest[1] == self &&
            QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")) ==
                executable) {
            found.append(entry.toInt());
        }
    }
    return found;
}

bool accepts(int port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(2000);
}

// The written configuration's "mixed" inbound port.
int mixedPort() {
    QFile file(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
               QStringLiteral("/config.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const Json config = Json::parse(file.readAll().toStdString());
    for (const Json& inbound : config["inbounds"]) {
        if (inbound.value("type", "") == "mixed") {
            return inbound["listen_port"].get<int>();
        }
    }
    return 0;
}

// GET through the local proxy by name, as a browser set to the proxy would.
// With `rate` (curl's --limit-rate) the download lasts, and curl prints only
// the number of bytes it received.
QProcess* fetchThroughProxy(int proxyPort, int servicePort, const QString& path,
                            const char* rate = nullptr) {
    auto* curl = new QProcess;
    QStringList args = {QStringLiteral("-sf"),
                        QStringLiteral("--max-time"),
                        QStringLiteral("40"),
                        QStringLiteral("-x"),
                        QStringLiteral("socks5h://127.0.0.1:%1").arg(proxyPort),
                        QStringLiteral("http://media.kenvor.test:%1%2").arg(servicePort).arg(path)};
    if (rate) {
        args << QStringLiteral("--limit-rate") << QLatin1String(rate) << QStringLiteral("-o")
             << QStringLiteral("/dev/null") << QStringLiteral("-w")
             << QStringLiteral("%{size_download}");
    }
    curl->start(QStringLiteral("curl"), args);
    return curl;
}

// Parameter: the file the backend is chosen by ("libcore.so": in-process core
// backend; "kenvor-proxy": sidecar backend).
class TunnelEndToEnd : public DevServiceTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::vector<std::string> serviceArguments() const override {
        return {"--demo", "--nodes", "3"};
    }

    void SetUp() override {
        DevServiceTest::SetUp();
        ASSERT_TRUE(_backendFolder.isValid());
        const QString source = QString::fromLocal8Bit(qgetenv("KENVOR_BIN_DIR")) +
                               QLatin1Char('/') + QLatin1String(GetParam());
        ASSERT_TRUE(QFile::copy(source, backendFile()));
        client = std::make_unique<ApiClient>(std::make_unique<TokenStore>(secrets()));
        api = std::make_unique<Api>(*client);
        createAccount(kEmail, kPassword);
        wait(api->login(kEmail, kPassword));
        makeController();
    }

    void TearDown() override {
        if (tunnel) {
            wait(tunnel->disconnect());
            tunnel.reset();
        }
        EXPECT_TRUE(childrenRunning(backendFile()).isEmpty());
    }

    void makeController() {
        tunnel =
            std::make_unique<TunnelController>(*api, createTunnelBackend(_backendFolder.path()));
        tunnel->setTiming({.heartbeat = 300ms, .selectionPollTick = 1000ms});
        // As the home screen does: the categories (the demo site's is on by
        // default) are known before connecting.
        wait(tunnel->loadCategories());
    }

    bool sidecar() const { return QLatin1String(GetParam()) == QLatin1String(kSidecar); }
    QString backendFile() const {
        return _backendFolder.path() + QLatin1Char('/') + QLatin1String(GetParam());
    }

    void connectAndExpectConnected() {
        wait(tunnel->connect());
        ASSERT_EQ(tunnel->phase(), TunnelPhase::Connected)
            << tunnel->errorMessage().value_or(QString()).toStdString();
    }

    std::unique_ptr<ApiClient> client;
    std::unique_ptr<Api> api;
    std::unique_ptr<TunnelController> tunnel;

private:
    QTemporaryDir _backendFolder;
};

TEST_P(TunnelEndToEnd, CarriesTrafficThroughANodeAndSwitchesNodesLive) {
    connectAndExpectConnected();
    if (sidecar()) {
        EXPECT_EQ(childrenRunning(backendFile()).size(), 1);
    }
    const int proxyPort = mixedPort();
    ASSERT_TRUE(accepts(proxyPort));

    std::unique_ptr<QProcess> page(
        fetchThroughProxy(proxyPort, service().port(), QStringLiteral("/demo/hello")));
    ASSERT_TRUE(page->waitForFinished(30000));
    EXPECT_EQ(page->exitCode(), 0) << page->readAllStandardError().toStdString();
    EXPECT_FALSE(page->readAllStandardOutput().isEmpty());
    // The meter counts connections that its once-a-second poll sees open: a
    // download that lasts a few seconds grows the proxied totals while it runs.
    // (Socket buffers on loopback hold megabytes, so the file is large.)
    std::unique_ptr<QProcess> download(fetchThroughProxy(
        proxyPort, service().port(), QStringLiteral("/demo/blob?size=64000000"), "16M"));
    EXPECT_TRUE(waitUntil([&] { return tunnel->stats().downTotal > 1000000; }));
    EXPECT_GT(tunnel->stats().upTotal, 0);
    ASSERT_TRUE(download->waitForFinished(60000));
    EXPECT_EQ(download->readAllStandardOutput(), QByteArray("64000000"));
    // The selection poll learns which node "auto" resolved to.
    EXPECT_TRUE(waitUntil([&] { return tunnel->currentNode().has_value(); }));

    EXPECT_TRUE(wait(tunnel->selectNode(kTokyo)));
    EXPECT_EQ(tunnel->preferredNode(), kTokyo);
    const std::shared_ptr<ClashApiClient> control = tunnel->backend().control();
    ASSERT_TRUE(control);
    const std::optional<ProxySelection> running = wait(control->selection());
    ASSERT_TRUE(running);
    EXPECT_EQ(running->selected, kTokyo);

    wait(tunnel->disconnect());
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Disconnected);
    EXPECT_FALSE(tunnel->backend().control());
    EXPECT_FALSE(accepts(proxyPort));
    EXPECT_TRUE(childrenRunning(backendFile()).isEmpty());
}

TEST_P(TunnelEndToEnd, ARevokedDeviceEndsTheConnectionThroughTheHeartbeat) {
    connectAndExpectConnected();
    hook("POST", "/dev/revoke-device",
         {{"email", kEmail.toStdString()}, {"deviceId", deviceId().value().toStdString()}});
    ASSERT_TRUE(waitUntil([&] { return tunnel->phase() == TunnelPhase::Disconnected; }));
    EXPECT_EQ(tunnel->sessionInvalid(), QStringLiteral("device_revoked"));
}

TEST_P(TunnelEndToEnd, AnInactivePlanGivesTheEntitlementText) {
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "none"}});
    wait(tunnel->connect());
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Error);
    EXPECT_EQ(tunnel->errorMessage(), trg(QStringLiteral("tunnel.entitlementInactive")));
}

TEST_P(TunnelEndToEnd, AMissingCoreGivesTheMissingCoreText) {
    // The backend was chosen when the controller was made; the file goes after.
    ASSERT_TRUE(QFile::remove(backendFile()));
    wait(tunnel->connect());
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Error);
    EXPECT_EQ(tunnel->errorMessage(), trg(sidecar() ? QStringLiteral("tunnel.kernelMissingSidecar")
                                                    : QStringLiteral("tunnel.kernelMissingCore")));
}

TEST_P(TunnelEndToEnd, AConfigurationTheCoreRejectsIsReported) {
    const Json rejected = {{"outbounds", Json::array({{{"type", "teleport"}, {"tag", "x"}}})}};
    fault(QStringLiteral("/api/v1/config"), 200, rejected.dump());
    wait(tunnel->connect());
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Error);
    // The library reports why; a sidecar that exits before it is ready only
    // shows that it never became ready.
    const QString code = sidecar() ? QStringLiteral("(E-UNK)") : QStringLiteral("(E-CFG)");
    EXPECT_TRUE(tunnel->errorMessage().value_or(QString()).endsWith(code))
        << tunnel->errorMessage().value_or(QString()).toStdString();
}

TEST_P(TunnelEndToEnd, DisconnectWhileFetchingTheConfigurationAbandonsTheAttempt) {
    hook("POST", "/dev/faults", {{"path", "/api/v1/config"}, {"delayMs", 1500}});
    bool everConnected = false;
    QObject::connect(tunnel.get(), &TunnelController::phaseChanged, [&] {
        everConnected = everConnected || tunnel->phase() == TunnelPhase::Connected;
    });
    QCoro::Task<> attempt = tunnel->connect();
    ASSERT_TRUE(waitUntil([&] { return tunnel->phase() == TunnelPhase::FetchingConfig; }));
    wait(tunnel->disconnect());
    wait(attempt);
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Disconnected);
    EXPECT_FALSE(everConnected);
    EXPECT_FALSE(tunnel->backend().control());
    EXPECT_TRUE(childrenRunning(backendFile()).isEmpty());
}

TEST_P(TunnelEndToEnd, DisconnectWhileStartingStopsWhatTheAttemptStarted) {
    bool everConnected = false;
    std::optional<QCoro::Task<>> disconnecting;
    QObject::connect(tunnel.get(), &TunnelController::phaseChanged, [&] {
        everConnected = everConnected || tunnel->phase() == TunnelPhase::Connected;
        if (tunnel->phase() == TunnelPhase::Starting && !disconnecting) {
            disconnecting.emplace(tunnel->disconnect());
        }
    });
    wait(tunnel->connect());
    ASSERT_TRUE(disconnecting);
    wait(*disconnecting);
    // Whatever the attempt still did after the disconnect has been undone.
    EXPECT_TRUE(waitUntil([&] { return !accepts(mixedPort()); }, 10s));
    EXPECT_EQ(tunnel->phase(), TunnelPhase::Disconnected);
    EXPECT_FALSE(everConnected);
    EXPECT_FALSE(tunnel->backend().control());
    EXPECT_TRUE(childrenRunning(backendFile()).isEmpty());
}

TEST_P(TunnelEndToEnd, AKilledSidecarGivesTheCrashedText) {
    if (!sidecar()) {
        GTEST_SKIP() << "only the sidecar backend runs the core as a child process";
    }
    connectAndExpectConnected();
    const QList<pid_t> children = childrenRunning(backendFile());
    ASSERT_EQ(children.size(), 1);
    ::kill(children.first(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return tunnel->phase() == TunnelPhase::Error; }));
    const QString message = tunnel->errorMessage().value_or(QString());
    EXPECT_TRUE(message.startsWith(trg(QStringLiteral("tunnelErr.crashed"))));
    EXPECT_TRUE(message.endsWith(QStringLiteral("(E-EXIT)"))) << message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Backends, TunnelEndToEnd, ::testing::Values(kCoreLibrary, kSidecar),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == kCoreLibrary ? "Core" : "Sidecar");
                         });

}  // namespace
}  // namespace kenvor::test
