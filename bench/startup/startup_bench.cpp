// Start-up time, memory and CPU use of the desktop client against a minimal
// Qt Quick window on the same machine, drawn by the renderer the client picks
// (the floor):
//   - time from starting the process to the first frame of the sign-in
//     screen and of the signed-in connect view, against the minimal window's
//     first frame (goal: at most 1.5 × for both);
//   - resident memory once the home screen shows after a stored sign-in
//     (goal: under 150 MB), with the minimal window's as a reference;
//   - CPU use while connected with the connect view shown (goal: at most 25 %
//     of one core), against the minimal window running one endless animation.
// Every program runs on the platform given by QT_QPA_PLATFORM (scripts/bench
// uses Xvfb), against a reference service with node servers on ephemeral
// ports; the client connects through its in-process proxy core.
//
//     kenvor-bench-startup [ROUNDS] [CPU_SECONDS]
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/platform/render_node.h"
#include "tests/support/devservice_process.h"

namespace {

constexpr int kWaitMs = 60000;
// Time for a start, a view change or the hiding to settle before measuring.
constexpr unsigned long kSettleMs = 2000;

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
    // The floor draws with the renderer the client picks: Qt Quick's software
    // renderer when the machine has no GPU.
    if (!kenvor::hasGpuRenderNode())
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    return env;
}

struct Run {
    double milliseconds = 0;
    double residentMb = 0;
};

// Starts the program and waits for a line of its output (standard output and
// errors) that begins with `line`; answers the time that took, or nothing.
std::optional<double> startUntil(QProcess& process, const QString& program,
                                 const QStringList& arguments, const QProcessEnvironment& env,
                                 const QByteArray& line) {
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    QByteArray output;
    while (clock.elapsed() < kWaitMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        output += process.readAll();
        for (const QByteArray& got : output.split('\n')) {
            if (got.contains(line))
                return double(clock.nsecsElapsed()) / 1e6;
        }
    }
    std::fprintf(stderr, "%s never printed \"%s\"\n", qPrintable(program), line.constData());
    return std::nullopt;
}

void stop(QProcess& process) {
    process.kill();
    process.waitForFinished();
}

// Starts the program, waits for `line`, answers the time and the memory at
// that moment, and ends the program.
std::optional<Run> runUntil(const QString& program, const QStringList& arguments,
                            const QProcessEnvironment& env, const QByteArray& line) {
    QProcess process;
    std::optional<Run> run;
    if (const auto ms = startUntil(process, program, arguments, env, line))
        run = Run{*ms, residentMegabytes(process.processId())};
    stop(process);
    return run;
}

// The process's CPU time so far (user and system) in seconds, from /proc.
double cpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command name, which may hold spaces: state is field 3,
    // utime and stime are fields 14 and 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
           double(sysconf(_SC_CLK_TCK));
}

// The share of one core the process uses over `seconds`, in percent, once
// the work of the last step has settled.
double cpuPercent(const QProcess& process, int seconds) {
    QThread::msleep(kSettleMs);
    const double before = cpuSeconds(process.processId());
    QElapsedTimer clock;
    clock.start();
    QThread::sleep(seconds);
    const double after = cpuSeconds(process.processId());
    return 100.0 * (after - before) / (double(clock.nsecsElapsed()) / 1e9);
}

// Signs the demo account in with the command-line client, whose stored
// sign-in the desktop client then restores.
bool signIn(const QString& origin, const QProcessEnvironment& env) {
    QProcess login;
    login.setProcessEnvironment(env);
    login.setProcessChannelMode(QProcess::MergedChannels);
    login.start(binary("kenvor"), {QStringLiteral("--service-origin"), origin,
                                   QStringLiteral("login"), QStringLiteral("demo@kenvor.dev")});
    login.write("demo12345\n");
    login.closeWriteChannel();
    if (!login.waitForFinished(kWaitMs) || login.exitCode() != 0) {
        std::fprintf(stderr, "kenvor login failed: %s\n", login.readAll().constData());
        return false;
    }
    return true;
}

// Lets the client connect on launch and hide to the tray on close, as a user
// who chose both.
bool connectOnLaunchCloseToTray(const QString& home) {
    QDir(home).mkpath(QStringLiteral(".config/Kenvor"));
    QFile prefs(home + QStringLiteral("/.config/Kenvor/Kenvor.conf"));
    return prefs.open(QIODevice::WriteOnly) &&
           prefs.write("[General]\nkenvor.connectOnLaunch=true\nkenvor.closeAction=tray\n") > 0;
}

// Clicks the client's window at a point of its own, as a user would (xdotool).
bool click(const QProcess& client, int x, int y) {
    QProcess search;
    search.start(
        QStringLiteral("xdotool"),
        {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
         QStringLiteral("--pid"), QString::number(client.processId())});
    if (!search.waitForFinished(kWaitMs))
        return false;
    const QByteArray window = search.readAllStandardOutput().split('\n').first().trimmed();
    return !window.isEmpty() &&
           QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--window"),
                              QString::fromLatin1(window), QString::number(x), QString::number(y),
                              QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

// Points of the 1160 × 720 window: the sidebar's row of the nodes view and
// the title bar's close button.
constexpr int kNodesRowX = 120, kNodesRowY = 221;
constexpr int kCloseButtonX = 1137, kCloseButtonY = 17;

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int cpuWindow = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;

    kenvor::test::DevServiceProcess service({"--demo", "--nodes", "4"});
    const QString origin = QString::fromStdString(service.origin());
    const QStringList clientArguments{QStringLiteral("--service-origin"), origin,
                                      QStringLiteral("--bench-milestones")};

    const QTemporaryDir cache;
    // One signed-in home for every start of the signed-in client (the plan
    // allows few devices): the command-line client signs in once, the
    // desktop client restores that sign-in.
    const QTemporaryDir signedInHome;
    const QProcessEnvironment signedInEnv = isolatedEnvironment(signedInHome.path(), cache.path());
    if (!signIn(origin, signedInEnv))
        return 1;
    std::vector<double> floorMs, signInMs, connectViewMs;
    double floorMb = 0, homeMb = 0;
    // Round 0 fills the shared caches and is not counted.
    for (int round = 0; round <= rounds; ++round) {
        QTemporaryDir home;
        const QProcessEnvironment env = isolatedEnvironment(home.path(), cache.path());
        const auto floor = runUntil(binary("kenvor-bench-minimal-window"), {}, env, "first frame");
        const auto signInScreen =
            runUntil(binary("kenvor_app"), clientArguments, env, "[bench] first frame signedOut");
        // The stored sign-in opens the home screen on the connect view.
        const auto connectView = runUntil(binary("kenvor_app"), clientArguments, signedInEnv,
                                          "[bench] first frame signedIn");
        if (!floor || !signInScreen || !connectView)
            return 1;
        if (round == 0)
            continue;
        floorMs.push_back(floor->milliseconds);
        floorMb = floor->residentMb;
        signInMs.push_back(signInScreen->milliseconds);
        connectViewMs.push_back(connectView->milliseconds);
        homeMb = connectView->residentMb;
    }

    // CPU while connected in three states of the window, against the minimal
    // window static and running one endless animation.
    if (!connectOnLaunchCloseToTray(signedInHome.path()))
        return 1;
    double staticCpu = 0, animatedCpu = 0;
    for (auto [arguments, cpu] :
         {std::pair{QStringList{}, &staticCpu},
          std::pair{QStringList{QStringLiteral("--animate")}, &animatedCpu}}) {
        QProcess minimal;
        if (!startUntil(minimal, binary("kenvor-bench-minimal-window"), arguments, signedInEnv,
                        "first frame"))
            return 1;
        *cpu = cpuPercent(minimal, cpuWindow);
        stop(minimal);
    }
    QProcess client;
    if (!startUntil(client, binary("kenvor_app"), clientArguments, signedInEnv, "→ Connected"))
        return 1;
    const double connectViewCpu = cpuPercent(client, cpuWindow);
    if (!click(client, kNodesRowX, kNodesRowY))
        return 1;
    const double otherViewCpu = cpuPercent(client, cpuWindow);
    if (!click(client, kCloseButtonX, kCloseButtonY))
        return 1;
    const double hiddenCpu = cpuPercent(client, cpuWindow);
    stop(client);

    const char* renderer = kenvor::hasGpuRenderNode() ? "default" : "software";
    const double floor = median(floorMs), signInScreen = median(signInMs),
                 connectView = median(connectViewMs);
    std::printf("renderer of the client and the floor: %s\n", renderer);
    std::printf("start-up to the first frame, median of %d (ms)\n", rounds);
    std::printf("  minimal Qt Quick window (floor)     %8.1f\n", floor);
    std::printf("  kenvor_app, sign-in screen           %8.1f   ratio %.2f (goal <= 1.5)\n",
                signInScreen, signInScreen / floor);
    std::printf("  kenvor_app, connect view signed in   %8.1f   ratio %.2f (goal <= 1.5)\n",
                connectView, connectView / floor);
    std::printf("resident memory (MB)\n");
    std::printf("  minimal Qt Quick window              %8.1f\n", floorMb);
    std::printf("  kenvor_app, home screen signed in    %8.1f   (goal < 150)\n", homeMb);
    std::printf("CPU over %d s while connected, %% of one core (ratio to the animated window)\n",
                cpuWindow);
    std::printf("  minimal window, static               %8.1f\n", staticCpu);
    std::printf("  minimal window, one endless animation %7.1f\n", animatedCpu);
    const auto clientCpu = [animatedCpu](const char* state, double cpu, const char* goal) {
        std::printf("  kenvor_app, %-24s %8.1f   ratio %.2f (goal: %s)\n", state, cpu,
                    cpu / animatedCpu, goal);
    };
    clientCpu("connect view shown", connectViewCpu, "<= 25 %");
    clientCpu("nodes view shown", otherViewCpu, "about the static window, the map stopped");
    clientCpu("hidden to the tray", hiddenCpu, "<= 1 %");
    return 0;
}
