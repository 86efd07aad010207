// The `kenvor` command-line client, run as a user would against a reference
// service whose demo nodes are real proxy servers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/capture_network.h"
#include "tests/support/devservice_process.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_peer.h"

namespace {

using namespace std::chrono_literals;
using kenvor::test::DevServiceProcess;
using kenvor::test::TempDir;

// The demo account the tests sign in with. login feeds the password on standard input followed by
// a newline.
const QString kAccount = QStringLiteral("demo@kenvor.dev");
const QString kPassword = QStringLiteral("demo12345");

// Path of a built program. The folder comes from KENVOR_BIN_DIR in the test's environment, so the
// tests run whatever build that variable points at.
QString binary(const char* name) {
    return QString::fromLocal8Bit(std::getenv("KENVOR_BIN_DIR")) + QLatin1Char('/') +
           QLatin1String(name);
}

// Outcome of one client run. exitCode stays −1 when the process did not exit normally, so a crash
// never passes as a success code.
struct CliRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// One user's machine: a home of its own and no credential store (the sign-in
// goes to the owner-only file).
QProcessEnvironment userEnvironment(const TempDir& userHome) {
    // Starts from the test's own environment so PATH and the rest carry over, then points HOME and
    // the XDG config, data and cache folders into the temporary home. The preferences file the
    // device test reads therefore lies under that home's .config.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString(userHome.path().string());
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

// One user's machine and the reference service's origin.
class CliTest : public ::testing::Test {
protected:
    // Each test gets a fresh reference service with demo data and three nodes, and a fresh empty
    // home, so sign-ins and selections never carry over between tests.
    CliTest() : _service({"--demo", "--nodes", "3"}) {}

    QProcessEnvironment environment() const { return userEnvironment(_home); }

    // Every run goes to English and to this test's service origin, since the assertions compare
    // English texts against this service.
    QStringList withGlobals(const QStringList& args) const {
        return QStringList{QStringLiteral("--lang"), QStringLiteral("en"),
                           QStringLiteral("--service-origin"),
                           QString::fromStdString(_service.origin())} +
               args;
    }

    // An ASSERT inside a void helper returns only from the helper. The caller goes on with the
    // process, and the recorded failure still fails the test.
    void start(QProcess& process, const QStringList& args) const {
        process.setProcessEnvironment(environment());
        process.start(binary("kenvor"), withGlobals(args));
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Standard input is written and then closed, so a password prompt reads the given line and
    // then end of file. With no input the client sees end of file at once, which the usage-error
    // test relies on. The exit code counts only on a normal exit.
    CliRun run(const QStringList& args, const QString& input = {}) const {
        QProcess process;
        start(process, args);
        process.write(input.toUtf8());
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000)) << args.join(' ').toStdString();
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

    // Signs in without --no-remember, so later runs in the same home find the sign-in.
    void login() const {
        const CliRun result =
            run({QStringLiteral("login"), kAccount}, kPassword + QLatin1Char('\n'));
        ASSERT_EQ(result.exitCode, 0) << result.err.toStdString();
    }

    // Posts a JSON body to one of the service's test hooks.
    void hook(const QString& path, const QString& body) const {
        // curl's -s silences progress and -f turns an HTTP error status into a non-zero exit, so a
        // refused hook fails the assertion below with its path.
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sf"), QStringLiteral("-X"), QStringLiteral("POST"),
                    QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                    QStringLiteral("-d"), body, QString::fromStdString(_service.origin()) + path});
        ASSERT_TRUE(curl.waitForFinished(20000));
        ASSERT_EQ(curl.exitCode(), 0) << path.toStdString();
    }

    DevServiceProcess _service;
    TempDir _home;
};

// Reads the process's standard output until a line matches; the matching line.
QString waitForLine(QProcess& process, QString& seen, const QRegularExpression& pattern) {
    // Every line read, matching or not, is appended to seen. A caller can then print the whole
    // output on failure and look for earlier lines, and a second call continues just after the
    // last match.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).trimmed();
            seen += line + QLatin1Char('\n');
            if (pattern.match(line).hasMatch()) {
                return line;
            }
        }
        // A finished process can give no more lines; the ones it left were drained just above.
        if (process.state() == QProcess::NotRunning) {
            return {};
        }
        // Waits at most half a second for output, so the deadline and the process's end are
        // checked at least that often.
        process.waitForReadyRead(500);
    }
    return {};
}

// Exit code 3 marks a command that needs a sign-in. After logout, status gets it and says so on
// standard error.
TEST_F(CliTest, SignsInShowsTheAccountAndSignsOut) {
    login();
    const CliRun status = run({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 0) << status.err.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("Account: ")));
    EXPECT_TRUE(status.out.contains(kAccount)) << status.out.toStdString();
    EXPECT_TRUE(status.out.contains(QStringLiteral("Node: Auto (fastest)")));

    const CliRun logout = run({QStringLiteral("logout")});
    EXPECT_EQ(logout.exitCode, 0);
    EXPECT_EQ(logout.out.trimmed(), QStringLiteral("Signed out."));
    const CliRun after = run({QStringLiteral("status")});
    EXPECT_EQ(after.exitCode, 3);
    EXPECT_TRUE(after.err.contains(QStringLiteral("Not signed in.")));
}

// The service knows the sign-in as this installation's device: revoking the
// stored identifier ends it.
TEST_F(CliTest, SignsInAsThisInstallationsDevice) {
    login();
    const QSettings preferences(QString::fromStdString(_home.path().string()) +
                                    QStringLiteral("/.config/Kenvor/Kenvor.conf"),
                                QSettings::IniFormat);
    // The device identifier stored in the preferences must be 32 lowercase hex characters. The
    // hook then revokes it on the service side for the same account.
    const QString deviceId = preferences.value(QStringLiteral("kn_device_id")).toString();
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(deviceId).hasMatch())
        << deviceId.toStdString();

    hook(QStringLiteral("/dev/revoke-device"),
         QStringLiteral(R"({"email": "%1", "deviceId": "%2"})").arg(kAccount, deviceId));
    // With its device revoked, the stored sign-in no longer works, and status reports it as after
    // a logout.
    const CliRun status = run({QStringLiteral("status")});
    EXPECT_EQ(status.exitCode, 3) << status.out.toStdString();
    EXPECT_TRUE(status.err.contains(QStringLiteral("Not signed in."))) << status.err.toStdString();
}

TEST_F(CliTest, LoginFailuresAndUsageErrorsAreReported) {
    // A refused password gives exit code 1 with a message on standard error.
    const CliRun wrong =
        run({QStringLiteral("login"), kAccount}, QStringLiteral("not-the-password\n"));
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_FALSE(wrong.err.trimmed().isEmpty());

    // No input means no password, which is a usage error with exit code 2, like an unknown command
    // or language.
    const CliRun noPassword = run({QStringLiteral("login"), kAccount});
    EXPECT_EQ(noPassword.exitCode, 2);

    const CliRun unknown = run({QStringLiteral("fly")});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("Unknown command: fly")));

    // Started by hand without the global options, so the only language given is the unknown xx. It
    // must be rejected with code 2 and named in the message.
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(binary("kenvor"),
                  {QStringLiteral("--lang"), QStringLiteral("xx"), QStringLiteral("status")});
    ASSERT_TRUE(process.waitForFinished(20000));
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError()).contains(QStringLiteral("xx")));
}

// After a sign-in with --no-remember, a new process finds no sign-in.
TEST_F(CliTest, WithoutRememberTheSignInEndsWithTheProcess) {
    const CliRun result = run({QStringLiteral("login"), kAccount, QStringLiteral("--no-remember")},
                              kPassword + QLatin1Char('\n'));
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    EXPECT_EQ(run({QStringLiteral("status")}).exitCode, 3);
}

// Started by hand to pass zh-Hant instead of the English that withGlobals adds; the sign-in from
// login is reused.
TEST_F(CliTest, TextsFollowTheChosenLanguage) {
    login();
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(
        binary("kenvor"),
        {QStringLiteral("--lang"), QStringLiteral("zh-Hant"), QStringLiteral("--service-origin"),
         QString::fromStdString(_service.origin()), QStringLiteral("status")});
    ASSERT_TRUE(process.waitForFinished(20000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("帳號: "))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("自動(最快)")));
}

TEST_F(CliTest, ListsTestsAndSelectsNodes) {
    login();
    // With --test, each node line ends with a latency figure in milliseconds.
    const CliRun nodes = run({QStringLiteral("nodes"), QStringLiteral("--test")});
    ASSERT_EQ(nodes.exitCode, 0) << nodes.err.toStdString();
    const QStringList lines = nodes.out.trimmed().split(QLatin1Char('\n'));
    // The first line is the auto choice, marked with the arrow as the current one after sign-in.
    ASSERT_EQ(lines.size(), 4) << nodes.out.toStdString();  // auto and the three nodes
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("→ auto")));
    for (const QString& line : lines.mid(1)) {
        // Every demo node listens, so every test gives a figure.
        EXPECT_TRUE(line.contains(QRegularExpression(QStringLiteral("\\d+ ms$"))))
            << line.toStdString();
    }
    const QString tag = QStringLiteral("日本 Tokyo-01");
    EXPECT_TRUE(nodes.out.contains(QStringLiteral("🇯🇵 ") + tag + QStringLiteral("  Japan")))
        << nodes.out.toStdString();

    // A name that matches no node fails with code 1, and the message echoes the name.
    const CliRun missing = run({QStringLiteral("select"), QStringLiteral("Atlantis-01")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(missing.err.contains(QStringLiteral("Atlantis-01")));

    // Selecting by the full tag shown in the list changes both the status line and where the arrow
    // sits in the list.
    EXPECT_EQ(run({QStringLiteral("select"), tag}).exitCode, 0);
    EXPECT_TRUE(run({QStringLiteral("status")}).out.contains(QStringLiteral("Node: ") + tag));
    EXPECT_TRUE(run({QStringLiteral("nodes")}).out.contains(QStringLiteral("→ 🇯🇵 ") + tag));
}

TEST_F(CliTest, SwitchesCategoriesOnAndOff) {
    login();
    const CliRun listed = run({QStringLiteral("categories")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    // A default category is on after the first load; a locked one cannot be switched on.
    const QRegularExpression on(QStringLiteral("^  \\[x\\] (\\S+)"),
                                QRegularExpression::MultilineOption);
    // The first line of the form "  [x] key" gives a category that is on; its key is the first run
    // of non-space characters after the box.
    const QRegularExpressionMatch firstOn = on.match(listed.out);
    ASSERT_TRUE(firstOn.hasMatch()) << listed.out.toStdString();
    const QString key = firstOn.captured(1);

    // --off prints the updated list, and a fresh listing shows the same, so the change is stored
    // and not only printed.
    const CliRun off = run({QStringLiteral("categories"), QStringLiteral("--off"), key});
    EXPECT_EQ(off.exitCode, 0);
    EXPECT_TRUE(off.out.contains(QStringLiteral("  [ ] ") + key + QStringLiteral("  ")));
    EXPECT_TRUE(run({QStringLiteral("categories")})
                    .out.contains(QStringLiteral("  [ ] ") + key + QStringLiteral("  ")));

    // A locked category is listed unchecked with the upgrade note at the line's end. Switching it
    // on fails with code 1, as does an unknown key.
    const QRegularExpression locked(QStringLiteral("^  \\[ \\] (\\S+).*\\(Upgrade to unlock\\)$"),
                                    QRegularExpression::MultilineOption);
    const QRegularExpressionMatch lockedMatch = locked.match(listed.out);
    ASSERT_TRUE(lockedMatch.hasMatch()) << listed.out.toStdString();
    EXPECT_EQ(run({QStringLiteral("categories"), QStringLiteral("--on"), lockedMatch.captured(1)})
                  .exitCode,
              1);
    EXPECT_EQ(run({QStringLiteral("categories"), QStringLiteral("--on"), QStringLiteral("nope")})
                  .exitCode,
              1);
    // --defaults brings back the category switched off above.
    const CliRun defaults = run({QStringLiteral("categories"), QStringLiteral("--defaults")});
    EXPECT_TRUE(defaults.out.contains(QStringLiteral("  [x] ") + key + QStringLiteral("  ")));
}

TEST_F(CliTest, ConnectsFetchesAPageThroughANodeAndDisconnectsOnSigterm) {
    login();
    QProcess connect;
    // connect keeps running and prints its progress. The text after ": " on the proxy line is the
    // local address that curl then uses.
    start(connect, {QStringLiteral("connect")});
    QString seen;
    const QString proxyLine =
        waitForLine(connect, seen, QRegularExpression(QStringLiteral("^Local proxy")));
    ASSERT_FALSE(proxyLine.isEmpty())
        << seen.toStdString() << connect.readAllStandardError().toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("Fetching the configuration…\n")));
    EXPECT_TRUE(seen.contains(QStringLiteral("Connected\n")));
    const QString address = proxyLine.section(QStringLiteral(": "), 1);

    // The demo site's name is routed through the node by a default category.
    QProcess curl;
    // socks5h makes curl pass the host name to the proxy instead of resolving it itself, so the
    // name reaches the node.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sf"), QStringLiteral("--max-time"), QStringLiteral("20"),
                QStringLiteral("-x"), QStringLiteral("socks5h://") + address,
                QStringLiteral("http://media.kenvor.test:%1/demo/hello").arg(_service.port())});
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    EXPECT_FALSE(curl.readAllStandardOutput().isEmpty());

    // Once a second: the node, its latency and the traffic, which counts what
    // went through the node while the poll saw it (a download that lasts).
    QProcess download;
    // 64,000,000 bytes limited to 16M per second take about four seconds. That is long enough for
    // a once-a-second statistics line to show at least 1 MB received, which the pattern's leading
    // non-zero digit requires.
    download.start(QStringLiteral("curl"),
                   {QStringLiteral("-sf"), QStringLiteral("--limit-rate"), QStringLiteral("16M"),
                    QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-x"),
                    QStringLiteral("socks5h://") + address,
                    QStringLiteral("http://media.kenvor.test:%1/demo/blob?size=64000000")
                        .arg(_service.port())});
    const QString stats = waitForLine(
        connect, seen, QRegularExpression(QStringLiteral("total ↑ .* ↓ [1-9][0-9.]* MB$")));
    EXPECT_FALSE(stats.isEmpty()) << seen.toStdString();
    EXPECT_TRUE(download.waitForFinished(60000));

    // terminate sends SIGTERM. The client must treat it as a disconnect, exit normally with code 0
    // and print the disconnect lines, which are read after it ends.
    connect.terminate();
    ASSERT_TRUE(connect.waitForFinished(30000));
    seen += QString::fromUtf8(connect.readAllStandardOutput());
    EXPECT_EQ(connect.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(connect.exitCode(), 0);
    EXPECT_TRUE(seen.contains(QStringLiteral("Disconnecting…\nNot connected\n")))
        << seen.toStdString();
}

TEST_F(CliTest, ConnectFailsWithTheClassifiedMessageWhenThePlanIsInactive) {
    login();
    // The hook sets the account's plan state to none. connect must then stop before connecting,
    // exit with code 1 and print the classified message alone.
    hook(QStringLiteral("/dev/plan"),
         QStringLiteral(R"({"email": "demo@kenvor.dev", "state": "none"})"));
    const CliRun result = run({QStringLiteral("connect")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.trimmed(),
              QStringLiteral("Subscription inactive or expired; please renew"));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Connected")));
}

// --- full capture that this machine cannot give ---------------------------------
// The client, run as the unprivileged user nobody with a proxy core that holds no
// capability, connects a full-capture document (the reference service with --tun)
// in system-proxy mode. The desktop's proxy is a real gsettings with dconf on a
// private session bus of that user, in a temporary home; nothing creates an adapter.

namespace fs = std::filesystem;
// The user and group id that setpriv switches to. Every file in the home is handed to it, so the
// unprivileged client can write there.
constexpr uid_t kNobody = 65534;

// A home of "nobody" with its own session bus, and the client's programs
// copied into it (a copy carries no file capability).
class NobodysDesktop {
public:
    // Creates the folders for the XDG variables below, and app for the copied programs.
    NobodysDesktop() {
        const fs::path home = _dir.path();
        for (const char* folder :
             {".config", ".local/share", ".local/state", ".cache", "run", "app"}) {
            fs::create_directories(home / folder);
        }
        const QString bin = QString::fromLocal8Bit(std::getenv("KENVOR_BIN_DIR"));
        for (const char* program : {"kenvor", "kenvor-proxy", "libcore.so"}) {
            const QString copy = QString::fromStdString((home / "app" / program).string());
            QFile::copy(bin + QLatin1Char('/') + QLatin1String(program), copy);
        }
        // Ownership goes to nobody once all files exist. The recursive walk does not visit the
        // home itself, so it is changed separately. run is then made owner-only, as a runtime
        // folder is expected to be.
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            ::chown(entry.path().c_str(), kNobody, kNobody);
        }
        ::chown(home.c_str(), kNobody, kNobody);
        ::chmod((home / "run").c_str(), 0700);

        // _env starts empty, so nobody's processes see only PATH and the variables set here, not
        // the test's environment.
        const QString root = QString::fromStdString(home.string());
        _env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
        _env.insert(QStringLiteral("HOME"), root);
        _env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/.config"));
        _env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/.local/share"));
        _env.insert(QStringLiteral("XDG_STATE_HOME"), root + QStringLiteral("/.local/state"));
        _env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/.cache"));
        _env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
        _env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                    QStringLiteral("unix:path=") + root + QStringLiteral("/bus"));
        // gsettings uses dconf, so the proxy settings the client writes go through the private
        // bus, and gsettingsGet reads them back the same way.
        _env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("dconf"));
        // The bus runs as nobody through start, on a socket in the home; its --address matches
        // DBUS_SESSION_BUS_ADDRESS above.
        start(_bus, QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--address=unix:path=") + root + QStringLiteral("/bus")});
        // Waits up to 20 s for the socket file to appear. busReady reports whether it did, and the
        // test stops early if not.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(home / "bus") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
    }

    // The bus is killed in the destructor's body, before the members are destroyed, so the
    // temporary home is removed only after its daemon has stopped.
    ~NobodysDesktop() {
        _bus.kill();
        _bus.waitForFinished(10000);
    }

    bool busReady() const { return fs::exists(_dir.path() / "bus"); }

    // Starts `program` as nobody, in this home.
    void start(QProcess& process, const QString& program, const QStringList& args) const {
        process.setProcessEnvironment(_env);
        // setpriv sets the real and effective user and group to nobody and drops supplementary
        // groups before running the program. This needs root.
        process.start(QStringLiteral("setpriv"),
                      QStringList{QStringLiteral("--reuid=%1").arg(kNobody),
                                  QStringLiteral("--regid=%1").arg(kNobody),
                                  QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
                          args);
    }

    QString kenvor() const {
        return QString::fromStdString((_dir.path() / "app" / "kenvor").string());
    }

    // Reads one key as nobody on the private bus. gsettings prints GVariant text, so a string
    // comes back quoted, like 'none', and a number bare, like 0.
    QString gsettingsGet(const QString& schema, const QString& key) const {
        QProcess process;
        start(process, QStringLiteral("gsettings"), {QStringLiteral("get"), schema, key});
        process.waitForFinished(20000);
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

private:
    TempDir _dir;
    QProcessEnvironment _env;
    QProcess _bus;
};

TEST(CaptureFallback, WithoutTheCapabilityTheClientConnectsWithTheSystemProxy) {
    // Switching to nobody and handing files to it need root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the client runs as the unprivileged user nobody";
    }
    NobodysDesktop desktop;
    ASSERT_TRUE(desktop.busReady()) << "the private session bus did not start";
    // Records the mode before connecting; the last checks compare against this value.
    const QString modeBefore = desktop.gsettingsGet("org.gnome.system.proxy", "mode");
    ASSERT_EQ(modeBefore, "'none'");

    // A service of this test's own, with two demo nodes.
    DevServiceProcess service({"--demo", "--nodes", "2", "--tun"});
    const QStringList globals{QStringLiteral("--lang"), QStringLiteral("en"),
                              QStringLiteral("--service-origin"),
                              QString::fromStdString(service.origin())};
    // Login runs as nobody too, so the sign-in lands in nobody's home, where the connect below
    // finds it.
    QProcess login;
    desktop.start(login, desktop.kenvor(), globals + QStringList{"login", "demo@kenvor.dev"});
    login.write("demo12345\n");
    login.closeWriteChannel();
    ASSERT_TRUE(login.waitForFinished(60000));
    ASSERT_EQ(login.exitCode(), 0) << login.readAllStandardError().toStdString();

    QProcess connect;
    desktop.start(connect, desktop.kenvor(), globals + QStringList{"connect"});
    QString seen;
    const QString proxyLine =
        waitForLine(connect, seen, QRegularExpression(QStringLiteral("^Local proxy")));
    ASSERT_FALSE(proxyLine.isEmpty())
        << seen.toStdString() << connect.readAllStandardError().toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("connected in system-proxy mode")))
        << seen.toStdString();
    const QString address = proxyLine.section(QStringLiteral(": "), 1);
    // The port is whatever follows the last colon of the local address. gsettings prints ports
    // bare, so the strings compare directly.
    const QString port = address.section(QLatin1Char(':'), -1);

    // The desktop's proxy points at the local port while connected.
    EXPECT_EQ(desktop.gsettingsGet("org.gnome.system.proxy", "mode"), "'manual'");
    // Both the SOCKS and the HTTP port point at the same local port.
    EXPECT_EQ(desktop.gsettingsGet("org.gnome.system.proxy.socks", "port"), port);
    EXPECT_EQ(desktop.gsettingsGet("org.gnome.system.proxy.http", "port"), port);

    // And the port carries the demo site through the node.
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sf"), QStringLiteral("--max-time"), QStringLiteral("20"),
                QStringLiteral("-x"), QStringLiteral("socks5h://") + address,
                QStringLiteral("http://media.kenvor.test:%1/demo/hello").arg(service.port())});
    ASSERT_TRUE(curl.waitForFinished(30000));
    EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
    EXPECT_EQ(curl.readAllStandardOutput(), "Hello from the Kenvor demo site.\n");

    connect.terminate();
    ASSERT_TRUE(connect.waitForFinished(30000));
    EXPECT_EQ(connect.exitCode(), 0);
    // After SIGTERM the mode is back to its earlier value, and the SOCKS port is reset to 0.
    EXPECT_EQ(desktop.gsettingsGet("org.gnome.system.proxy", "mode"), modeBefore);
    EXPECT_EQ(desktop.gsettingsGet("org.gnome.system.proxy.socks", "port"), "0");
}

// --- full capture in network namespaces of the test's own ----------------------
// The reference service with --tun runs in the "server" namespace on a test
// address outside the private ranges, as a real service does on the internet
// (the LAN bypass keeps private addresses off the node), and the client runs as
// root in the "app" namespace, whose default route out of a veth would carry
// any leak. curl there, with no proxy setting, must reach the demo site through
// the node by name and by address, and so must a UDP echo beside the site.

using kenvor::test::CaptureNetwork;
using kenvor::test::DevServicePlace;
constexpr const char* kServiceAddress = "203.0.113.2";

TEST(FullCapture, TheClientCapturesAnApplicationsTrafficThroughTheNode) {
    // Network namespaces and the tun adapter need root.
    if (!kenvor::test::runningAsRoot()) {
        GTEST_SKIP() << "needs root to make network namespaces and a tun adapter";
    }
    CaptureNetwork net;
    // The network namespace takes .1 in the service's /24 on n1, so the server's address is on a
    // link it owns.
    net.net.run("ip addr add 203.0.113.1/24 dev n1");
    net.server.run(std::string("ip addr add ") + kServiceAddress + "/24 dev s0");
    // The application namespace's resolver is on the network; it must never be asked.
    net.app.setResolver(CaptureNetwork::kRouter4);
    // A UDP socket on the router's port 53 catches any DNS query that leaves the app namespace. It
    // is read without waiting near the end and must be empty.
    const kenvor::test::Socket resolver = net.net.bindUdp(CaptureNetwork::kRouter4, 53);
    // The service runs inside the server namespace and listens on kServiceAddress.
    DevServiceProcess service({"--demo", "--nodes", "1", "--tun"},
                              DevServicePlace{kServiceAddress, net.server.command({})});
    TempDir home;
    // Each client command is wrapped as ip netns exec into the app namespace, with English and
    // this service's origin, and runs with the temporary home's environment. The test runs as
    // root, so the client does too.
    const QStringList inApp{QStringLiteral("netns"),
                            QStringLiteral("exec"),
                            QString::fromStdString(net.app.name()),
                            binary("kenvor"),
                            QStringLiteral("--lang"),
                            QStringLiteral("en"),
                            QStringLiteral("--service-origin"),
                            QString::fromStdString(service.origin())};
    const auto startClient = [&](QProcess& process, const QStringList& args) {
        process.setProcessEnvironment(userEnvironment(home));
        process.start(QStringLiteral("ip"), inApp + args);
    };

    QProcess login;
    startClient(login, {QStringLiteral("login"), kAccount});
    login.write((kPassword + QLatin1Char('\n')).toUtf8());
    login.closeWriteChannel();
    ASSERT_TRUE(login.waitForFinished(60000));
    ASSERT_EQ(login.exitCode(), 0) << login.readAllStandardError().toStdString();

    QProcess connect;
    startClient(connect, {QStringLiteral("connect")});
    QString seen;
    // Full capture must not fall back: there is no system-proxy line, and the tun link must exist
    // in the app namespace.
    ASSERT_FALSE(
        waitForLine(connect, seen, QRegularExpression(QStringLiteral("^Local proxy"))).isEmpty())
        << seen.toStdString() << connect.readAllStandardError().toStdString();
    EXPECT_FALSE(seen.contains(QStringLiteral("system-proxy mode"))) << seen.toStdString();
    ASSERT_EQ(net.app.tryRun("ip link show kenvor-tun").exitCode, 0) << seen.toStdString();
    // Leak counting starts here, once the adapter is up; leakedPackets is checked near the end.
    net.countLeaks();

    const std::string port = std::to_string(service.port());
    const std::string byName = "http://media.kenvor.test:" + port + "/demo/";
    // --noproxy '*' keeps curl from using any proxy variable, so traffic reaches the node only if
    // the capture takes it. tryRun gets 90 s, more than curl's own 60 s, so curl reports its own
    // timeout.
    const auto fetch = [&](const std::string& url, const std::filesystem::path& into) {
        return net.app.tryRun(
            "curl -sS --noproxy '*' --max-time 60 -o " + into.string() + " " + url, 90);
    };
    const auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::filesystem::path body = home.path() / "body";
    kenvor::test::CommandResult fetched;
    // The same two requests go first by name and then by the service's raw address. Each fetches
    // the greeting and then the /ip echo.
    for (const std::string& site :
         {byName, std::string("http://") + kServiceAddress + ":" + port + "/demo/"}) {
        SCOPED_TRACE(site);
        fetched = fetch(site + "hello", body);
        ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
        EXPECT_EQ(read(body), "Hello from the Kenvor demo site.\n");
        // The site sees the node, which runs beside it, never the application's address.
        fetched = fetch(site + "ip", body);
        ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
        EXPECT_EQ(read(body), std::string(kServiceAddress) + "\n");
    }
    // 16u << 20 is 16,777,216 bytes. Each byte must equal its offset modulo 251, so a lost or
    // misplaced stretch of the body will usually show up as wrong bytes.
    constexpr std::size_t kBlobSize = 16u << 20;
    fetched = fetch(byName + "blob?size=" + std::to_string(kBlobSize), body);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.output;
    const std::string blob = read(body);
    ASSERT_EQ(blob.size(), kBlobSize);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < blob.size(); ++i) {
        wrong += static_cast<unsigned char>(blob[i]) != i % 251;
    }
    EXPECT_EQ(wrong, 0u);
    // UDP carries no name: the demo site's address sends it through the node
    // too, and the reply names the echo server as its source.
    const kenvor::test::UdpPeer echo(net.server.bindUdp(kServiceAddress, 7007));
    // Port 0 lets the kernel choose the client's source port.
    const kenvor::test::Socket client = net.app.bindUdp("0.0.0.0", 0);
    const std::string message = "echo through the adapter";
    // Sends the message and waits for the reply; an empty result fails the test here.
    const auto echoed = kenvor::test::exchangeDatagram(client, kServiceAddress, 7007, message);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, message);
    EXPECT_EQ(echoed->from, std::string(kServiceAddress) + ":7007");
    // The echo server saw only the service's own address as a peer, never the app namespace's.
    EXPECT_EQ(echo.peers(), std::set<std::string>{kServiceAddress});

    char datagram[512];
    // A negative return means the resolver socket had nothing queued, so no DNS query reached it
    // during the run.
    EXPECT_LT(::recv(resolver.fd(), datagram, sizeof(datagram), MSG_DONTWAIT), 0);
    EXPECT_EQ(net.leakedPackets(), 0u);

    connect.terminate();
    ASSERT_TRUE(connect.waitForFinished(30000));
    seen += QString::fromUtf8(connect.readAllStandardOutput());
    EXPECT_EQ(connect.exitCode(), 0);
    // The shutdown output ends with the disconnected state.
    EXPECT_TRUE(seen.contains(QStringLiteral("Not connected\n"))) << seen.toStdString();
    // Nothing of the capture is left behind.
    EXPECT_NE(net.app.tryRun("ip link show kenvor-tun").exitCode, 0);
    // Routing rules the capture added must be gone, so no IPv4 or IPv6 rule may still look up
    // table 2022.
    const std::string rules = net.app.run("ip rule; ip -6 rule");
    EXPECT_EQ(rules.find("lookup 2022"), std::string::npos) << rules;
}

}  // namespace
