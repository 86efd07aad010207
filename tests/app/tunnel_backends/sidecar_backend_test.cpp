// The sidecar backend's own answers: a child that dies, before or after the
// tunnel became usable, and sidecars left behind by an earlier run.
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <memory>

#include "app/platform/orphan_cleanup.h"
#include "app/tunnel/sidecar_backend.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/wait.h"
#include "tests/app/tunnel_backends/backend_support.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

class SidecarBackend : public testing::Test {
protected:
    void SetUp() override { folder.add(kSidecarExecutableName); }

    // Stops the backend even after a failed start, then requires that no sidecar child remains.
    void TearDown() override {
        wait(backend.stop());
        EXPECT_TRUE(children().isEmpty());
    }

    QList<qint64> children() const { return runningChildren(sidecar()); }
    QString sidecar() const { return folder.filePath(kSidecarExecutableName); }

    AppFolder folder;
    // Built from folder.path(), so folder must stay declared before backend.
    WindowsSidecarBackend backend{folder.path()};
};

TEST_F(SidecarBackend, AChildKilledAfterReadinessIsOneCrashFault) {
    const CoreConfig config;
    StreamLog log(backend);
    wait(backend.start(folder.write("config.json", config.json()), config.endpoint(), {}));
    const QList<qint64> running = children();
    ASSERT_EQ(running.size(), 1);

    ::kill(static_cast<pid_t>(running.first()), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !log.faults.isEmpty(); }));
    pump(1500ms);
    ASSERT_EQ(log.faults.size(), 1);
    EXPECT_EQ(log.faults.first(), tunnelErrorMessage(TunnelErrorKind::crashed) + "(E-EXIT)");
}

TEST_F(SidecarBackend, AChildThatDiesDuringTheReadinessWaitFailsTheStartWithoutAFault) {
    const CoreConfig config;
    StreamLog log(backend);
    // The unknown outbound type makes the child exit while the start still waits for readiness.
    // The start fails with the generic message and no fault reaches the stream.
    const QString path =
        folder.write("config.json", R"({"outbounds": [{"type": "carrier-pigeon", "tag": "coo"}]})");
    try {
        wait(backend.start(path, config.endpoint(), {}));
        FAIL() << "started";
    } catch (const TunnelStartException& error) {
        EXPECT_EQ(error.message(), friendlyTunnelError(std::nullopt));
    }
    EXPECT_FALSE(backend.control());
    EXPECT_TRUE(log.faults.isEmpty());
}

TEST_F(SidecarBackend, ItsChildIsRecordedWhileItRuns) {
    const CoreConfig config;
    wait(backend.start(folder.write("config.json", config.json()), config.endpoint(), {}));
    const QList<qint64> running = children();
    ASSERT_EQ(running.size(), 1);
    // The record lives in the app's local data folder, holds the running child's pid and is
    // removed on stop.
    EXPECT_TRUE(sidecarPidRecordPath().startsWith(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/"));
    QFile record(sidecarPidRecordPath());
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_EQ(record.readAll().toLongLong(), running.first());
    record.close();

    wait(backend.stop());
    EXPECT_FALSE(QFile::exists(sidecarPidRecordPath()));
}

// A sidecar whose client was killed keeps running with its ports; the next
// start ends it.
TEST_F(SidecarBackend, ASidecarLeftByAnEarlierRunIsEndedAtStart) {
    const CoreConfig stray;
    qint64 strayPid = 0;
    // Started detached, so the stray is not a child of this test. The guard kills it if the test
    // ends with it still running.
    ASSERT_TRUE(QProcess::startDetached(sidecar(),
                                        {"run", "-c", folder.write("stray.json", stray.json())},
                                        folder.path(), &strayPid));
    const auto endStray = qScopeGuard([&] {
        if (runs(strayPid, sidecar())) {
            ::kill(static_cast<pid_t>(strayPid), SIGKILL);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return connectTo(stray.apiPort).valid(); }));
    // Records the stray's pid, so the next start can find and end it.
    rememberSidecar(strayPid);

    const CoreConfig config;
    wait(backend.start(folder.write("config.json", config.json()), config.endpoint(), {}));
    // The start ended the stray, closed its control port and brought up its own engine.
    EXPECT_FALSE(runs(strayPid, sidecar()));
    EXPECT_FALSE(connectTo(stray.apiPort).valid());
    ASSERT_TRUE(backend.control());
    EXPECT_TRUE(wait(backend.control()->ready()));
}

}  // namespace
}  // namespace kenvor::test
