/*
 * Ends sidecar processes left behind by an earlier run of the client. On Linux the sidecar's
 * process id is written to a record file when it starts. The next clean-up reads that id, checks
 * that the process still runs the sidecar's executable, kills it through a pidfd and waits for it
 * to go. On other systems, every process of the executable's image name is ended with taskkill.
 */
#include "app/platform/orphan_cleanup.h"

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <chrono>

#ifdef Q_OS_LINUX
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#endif

namespace kenvor {

QStringList taskkillArguments(const QString& imageName) {
    return {"/IM", imageName, "/F"};
}

QCoro::Task<> killByImageName(QString imageName, ExitCodeRunner run) {
    try {
        co_await run("taskkill", taskkillArguments(imageName));
    } catch (...) {
        // Nothing left to end is as good as everything ended.
    }
}

QString sidecarPidRecordPath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/sidecar.pid";
}

#ifdef Q_OS_LINUX

namespace {

bool runsExecutable(qint64 pid, const QString& executablePath) {
    // The /proc link names the running binary. An empty expected path, as when the executable is
    // missing, never matches.
    const QString running = QFileInfo(QString("/proc/%1/exe").arg(pid)).symLinkTarget();
    const QString expected = QFileInfo(executablePath).canonicalFilePath();
    return !expected.isEmpty() && running == expected;
}

bool hasEnded(int pidfd) {
    pollfd watch{.fd = pidfd, .events = POLLIN, .revents = 0};
    // A zero timeout only peeks; the pidfd becomes readable once the process has exited.
    return ::poll(&watch, 1, 0) != 0;
}

// The pidfd calls through syscall(): this C library's header for them is not
// usable from C++.
int pidfdOpen(qint64 pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
}

bool pidfdKill(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U) == 0;
}

// The pidfd pins the process, so the signal reaches the process that was
// checked even if its id is reused meanwhile.
QCoro::Task<> endIfRunning(qint64 pid, QString executablePath) {
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        co_return;
    }
    const auto closePidfd = qScopeGuard([pidfd] { ::close(pidfd); });
    if (!runsExecutable(pid, executablePath) || !pidfdKill(pidfd)) {
        co_return;
    }
    using namespace std::chrono_literals;
    // At most 150 polls 20 ms apart, about three seconds, before the wait gives up on seeing it
    // end.
    for (int attempt = 0; attempt < 150 && !hasEnded(pidfd); ++attempt) {
        co_await QCoro::sleepFor(20ms);
    }
}

}  // namespace

void rememberSidecar(qint64 pid) {
    const QString path = sidecarPidRecordPath();
    QDir().mkpath(QFileInfo(path).path());
    // QSaveFile writes to a temporary file and replaces the record only on commit, so a reader
    // never sees half a number.
    QSaveFile record(path);
    if (record.open(QIODevice::WriteOnly)) {
        record.write(QByteArray::number(pid));
        record.commit();
    }
}

QCoro::Task<> killRecordedSidecar(QString recordPath, QString executablePath) {
    QFile record(recordPath);
    if (!record.open(QIODevice::ReadOnly)) {
        co_return;
    }
    bool isNumber = false;
    const qint64 pid = record.readAll().trimmed().toLongLong(&isNumber);
    record.close();
    if (isNumber && pid > 0) {
        co_await endIfRunning(pid, executablePath);
    }
    // Once the record has been opened, it is removed whether or not it held a number and whether
    // or not the process was ended.
    QFile::remove(recordPath);
}

QCoro::Task<> killOrphans(QString executablePath) {
    co_await killRecordedSidecar(sidecarPidRecordPath(), executablePath);
}

#else

void rememberSidecar(qint64) {}

QCoro::Task<> killOrphans(QString executablePath) {
    co_await killByImageName(QFileInfo(executablePath).fileName());
}

#endif

}  // namespace kenvor
