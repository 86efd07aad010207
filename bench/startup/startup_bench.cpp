// Start-up time and memory of the desktop client against a minimal Qt Quick
// window on the same machine (the floor):
//   - time from starting the process to the first frame of the sign-in
//     screen, against the minimal window's first frame (goal: at most 1.5 ×);
//   - resident memory once the home screen shows after a stored sign-in
//     (goal: under 150 MB), with the minimal window's as a reference.
// Every program runs on the platform given by QT_QPA_PLATFORM (scripts/bench
// uses Xvfb), against a reference service on an ephemeral port.
//
//     kenvor-bench-startup [ROUNDS]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "tests/support/devservice_process.h"

namespace {

constexpr int kWaitMs = 60000;

QString binary(const char* name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The process's resident set in MB, from /proc.
double residentMegabytes(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// A folder of its own for the client's preferences, tokens and data. The
// cache folder (compiled shaders of Qt and Mesa) is shared by every run, as on
// a user's machine after the first start.
QProcessEnvironment isolatedEnvironment(const QString& home, const QString& cache) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    env.insert(QStringLiteral("MESA_SHADER_CACHE_DIR"), cache + QStringLiteral("/mesa"));
    // No credential store: the sign-in lives in an owner-only file.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    return env;
}

struct Run {
    double milliseconds = 0;
    double residentMb = 0;
};

// Starts the program and waits for a line of its output that begins with
// `line`; answers the time that took and the memory at that moment.
std::optional<Run> runUntil(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& env, const QByteArray& line) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    QByteArray output;
    std::optional<Run> run;
    while (!run && clock.elapsed() < kWaitMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        output += process.readAllStandardOutput();
        for (const QByteArray& got : output.split('\n')) {
            if (got.startsWith(line)) {
                run = Run{double(clock.nsecsElapsed()) / 1e6, 0};
                break;
            }
        }
    }
    if (run)
        run->residentMb = residentMegabytes(process.processId());
    process.kill();
    process.waitForFinished();
    if (!run)
        std::fprintf(stderr, "%s never printed \"%s\"\n", qPrintable(program), line.constData());
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    kenvor::test::DevServiceProcess service({"--demo"});
    const QString origin = QString::fromStdString(service.origin());
    const QStringList clientArguments{QStringLiteral("--service-origin"), origin,
                                      QStringLiteral("--bench-milestones")};

    const QTemporaryDir cache;
    std::vector<double> floorMs, signInMs;
    double floorMb = 0;
    // Round 0 fills the shared caches and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        QTemporaryDir home;
        const QProcessEnvironment env = isolatedEnvironment(home.path(), cache.path());
        const auto floor = runUntil(binary("kenvor-bench-minimal-window"), {}, env, "first frame");
        const auto signIn =
            runUntil(binary("kenvor_app"), clientArguments, env, "[bench] first frame signedOut");
        if (!floor || !signIn)
            return 1;
        if (round == 0)
            continue;
        floorMs.push_back(floor->milliseconds);
        floorMb = floor->residentMb;
        signInMs.push_back(signIn->milliseconds);
    }

    // Memory with the home screen up: sign in once with the command-line
    // client, whose stored sign-in the desktop client then restores.
    QTemporaryDir home;
    const QProcessEnvironment env = isolatedEnvironment(home.path(), cache.path());
    QProcess login;
    login.setProcessEnvironment(env);
    login.start(binary("kenvor"), {QStringLiteral("--service-origin"), origin,
                                   QStringLiteral("login"), QStringLiteral("demo@kenvor.dev")});
    login.write("demo12345\n");
    login.closeWriteChannel();
    if (!login.waitForFinished(kWaitMs) || login.exitCode() != 0) {
        std::fprintf(stderr, "kenvor login failed: %s\n", login.readAll().constData());
        return 1;
    }
    const auto signedIn =
        runUntil(binary("kenvor_app"), clientArguments, env, "[bench] first frame signedIn");
    if (!signedIn)
        return 1;

    const double floor = median(floorMs), client = median(signInMs);
    std::printf("start-up to the first frame, median of %d (ms)\n", rounds);
    std::printf("  minimal Qt Quick window (floor)  %8.1f\n", floor);
    std::printf("  kenvor_app, sign-in screen        %8.1f   ratio %.2f (goal <= 1.5)\n", client,
                client / floor);
    std::printf("resident memory (MB)\n");
    std::printf("  minimal Qt Quick window           %8.1f\n", floorMb);
    std::printf("  kenvor_app, home screen signed in %8.1f   (goal < 150)\n", signedIn->residentMb);
    return 0;
}
