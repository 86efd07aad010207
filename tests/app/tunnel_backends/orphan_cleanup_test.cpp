// Ending sidecars left behind: the recorded one on Linux, every process of the
// image name through "taskkill" on Windows.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <stdexcept>

#include "app/platform/orphan_cleanup.h"
#include "app/tunnel/sidecar_backend.h"
#include "tests/app/service/wait.h"
#include "tests/app/tunnel_backends/backend_support.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

class OrphanCleanup : public testing::Test {
protected:
    QString sidecar() const { return folder.filePath(kSidecarExecutableName); }
    // Writes content as the sidecar.pid record in the folder and returns its path.
    QString record(const QByteArray& content) const { return folder.write("sidecar.pid", content); }

    // A child that runs `program` until it is killed.
    void run(QProcess& child, const QString& program, const QStringList& arguments) {
        child.start(program, arguments);
        ASSERT_TRUE(child.waitForStarted());
    }

    AppFolder folder;
};

TEST_F(OrphanCleanup, EndsTheRecordedSidecar) {
    folder.add(kSidecarExecutableName);
    const CoreConfig config;
    QProcess child;
    // A real sidecar runs as this test's child, and its pid is recorded.
    run(child, sidecar(), {"run", "-c", folder.write("config.json", config.json())});
    const QString path = record(QByteArray::number(child.processId()));

    wait(killRecordedSidecar(path, sidecar()));
    // The child may already be reaped, hence the state check before waiting.
    EXPECT_TRUE(child.state() == QProcess::NotRunning || child.waitForFinished(5000));
    // CrashExit shows the child ended by a signal rather than by exiting on its own.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(OrphanCleanup, LeavesEveryOtherProcessAlone) {
    folder.add(kSidecarExecutableName);
    QProcess other;
    run(other, "sleep", {"60"});
    // A live process that is not the sidecar, text that is no number, a negative number and an
    // empty record. Each record is removed, and the sleep process still runs afterwards.
    const QByteArray records[] = {QByteArray::number(other.processId()), "not a pid", "-1", ""};
    for (const QByteArray& content : records) {
        const QString path = record(content);
        wait(killRecordedSidecar(path, sidecar()));
        EXPECT_FALSE(QFile::exists(path)) << content.constData();
    }
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();
}

TEST_F(OrphanCleanup, WithoutARecordNothingHappens) {
    folder.add(kSidecarExecutableName);
    // With no record file, both calls must finish within 5 seconds.
    wait(killRecordedSidecar(folder.filePath("sidecar.pid"), sidecar()), 5s);
    wait(killOrphans(sidecar()), 5s);
}

TEST(Taskkill, EndsEveryProcessOfTheImageNameForcibly) {
    EXPECT_EQ(taskkillArguments("kenvor-proxy.exe"),
              QStringList({"/IM", "kenvor-proxy.exe", "/F"}));

    QString program;
    QStringList arguments;
    // The injected runner captures the command instead of running taskkill.
    wait(killByImageName("kenvor-proxy.exe", [&](QString p, QStringList a) -> QCoro::Task<int> {
        program = p;
        arguments = a;
        co_return 0;
    }));
    EXPECT_EQ(program, "taskkill");
    EXPECT_EQ(arguments, QStringList({"/IM", "kenvor-proxy.exe", "/F"}));

    // A command that cannot run is as good as one that found nothing to end.
    wait(killByImageName("kenvor-proxy.exe", [](QString, QStringList) -> QCoro::Task<int> {
        throw std::runtime_error("taskkill: not found");
        co_return 0;
    }));
}

}  // namespace
}  // namespace kenvor::test
