// The program end to end: kenvor_app processes against a reference service,
// offscreen or on a virtual X display, observed through their diagnostic
// lines and exit codes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <memory>

#include "app/core/i18n.h"
#include "app/core/prefs.h"
#include "tests/support/devservice_process.h"

namespace kenvor::test {
namespace {

const QString kDemoEmail = QStringLiteral("demo@kenvor.dev");
const QByteArray kDemoPassword = "demo12345";

bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString binary(const QString& name) {
    return qEnvironmentVariable("KENVOR_BIN_DIR") + QLatin1Char('/') + name;
}

// A kenvor_app process whose diagnostic output is collected.
class AppProcess {
public:
    AppProcess(const QString& origin, const QStringList& extra = {},
               const QProcessEnvironment& environment = baseEnvironment()) {
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&_process, &QProcess::readyRead,
                         [this] { _output += QString::fromUtf8(_process.readAll()); });
        _process.start(binary("kenvor_app"), QStringList{"--service-origin", origin} + extra);
    }
    ~AppProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(10000);
        }
    }

    // Offscreen, in English, with the sign-in kept in a file (no keyring).
    static QProcessEnvironment baseEnvironment() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        environment.insert("LANG", "en_US.UTF-8");
        environment.insert("LANGUAGE", "en");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        // The single-instance socket lives in this test's own folder.
        environment.insert("TMPDIR", QDir::homePath());
        return environment;
    }

    bool waitForOutput(const QString& text) {
        return waitUntil([&] { return _output.contains(text) || finished(); }) &&
               _output.contains(text);
    }
    bool waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return waitUntil([&] { return finished(); }, limit);
    }
    bool finished() const { return _process.state() == QProcess::NotRunning; }
    int exitCode() const { return _process.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return _process.exitStatus(); }
    const QString& output() const { return _output; }

private:
    QProcess _process;
    QString _output;
};

// A POST to the service's test hooks.
void postHook(const std::string& origin, const QString& path, const QByteArray& body) {
    QNetworkAccessManager http;
    QNetworkRequest request(QUrl(QString::fromStdString(origin) + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    std::unique_ptr<QNetworkReply> reply(http.post(request, body));
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    ASSERT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << reply->readAll().toStdString();
}

// Signs the demo account in with the command-line client, which keeps its
// sign-in where the desktop client finds it.
void signInWithCli(const std::string& origin) {
    QProcess cli;
    cli.setProcessEnvironment(AppProcess::baseEnvironment());
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(binary("kenvor"),
              {"--service-origin", QString::fromStdString(origin), "login", kDemoEmail});
    cli.write(kDemoPassword + "\n");
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAll().toStdString();
}

QString english(const char* key) {
    return renderText(QLatin1String(key), AppLocale::en);
}

TEST(AppProcessTest, SecondInstanceHandsOverAndLeaves) {
    DevServiceProcess service;
    const QString origin = QString::fromStdString(service.origin());
    AppProcess first(origin);
    ASSERT_TRUE(first.waitForOutput("[gate] page: signedOut")) << first.output().toStdString();

    AppProcess second(origin, {"--from", "the second"});
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(second.output().contains("[gate]")) << second.output().toStdString();
    EXPECT_TRUE(first.waitForOutput("[shell] raised by a second instance"))
        << first.output().toStdString();
    EXPECT_FALSE(first.finished());
}

TEST(AppProcessTest, RevokedDeviceShowsItsAlertOverTheSignInScreen) {
    DevServiceProcess service({"--demo"});
    signInWithCli(service.origin());
    AppProcess app(QString::fromStdString(service.origin()), {"--session-poll-ms", "500"});
    ASSERT_TRUE(app.waitForOutput("[gate] page: signedIn")) << app.output().toStdString();

    const QString device = Prefs().getString("kn_device_id").value_or(QString());
    ASSERT_FALSE(device.isEmpty());
    postHook(service.origin(), "/dev/revoke-device",
             QStringLiteral(R"({"email":"%1","deviceId":"%2"})").arg(kDemoEmail, device).toUtf8());
    ASSERT_TRUE(app.waitForOutput(QStringLiteral("[gate] alert shown: %1, over signedOut")
                                      .arg(english("session.revokedTitle"))))
        << app.output().toStdString();
}

// A virtual X display of its own for a test that clicks in the window.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int number = 90 + int(QCoreApplication::applicationPid() % 100); number < 400;
             number += 7) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            _server.start("Xvfb", {QStringLiteral(":%1").arg(number), "-nolisten", "tcp", "-screen",
                                   "0", "1600x900x24"});
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (waitUntil([&] {
                    return QFile::exists(socket) || _server.state() == QProcess::NotRunning;
                }) &&
                _server.state() == QProcess::Running) {
                _name = QStringLiteral(":%1").arg(number);
                return;
            }
        }
    }
    ~VirtualDisplay() {
        _server.terminate();
        if (!_server.waitForFinished(5000))
            _server.kill();
    }
    const QString& name() const { return _name; }

    // Runs xdotool on this display; its output.
    QString xdotool(const QStringList& arguments) const {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", _name);
        tool.setProcessEnvironment(environment);
        tool.start("xdotool", arguments);
        tool.waitForFinished(20000);
        return QString::fromUtf8(tool.readAllStandardOutput());
    }

private:
    QProcess _server;
    QString _name;
};

TEST(AppProcessTest, StoredExitQuitsOnTheCloseButton) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().isEmpty()) << "no X display could be started";
    Prefs().setString("kenvor.closeAction", "exit");
    DevServiceProcess service;
    QProcessEnvironment environment = AppProcess::baseEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", display.name());
    AppProcess app(QString::fromStdString(service.origin()), {}, environment);
    ASSERT_TRUE(app.waitForOutput("[gate] page: signedOut")) << app.output().toStdString();

    QString window;
    ASSERT_TRUE(waitUntil([&] {
        window =
            display.xdotool({"search", "--onlyvisible", "--name", "Kenvor"}).section('\n', 0, 0);
        return !window.isEmpty();
    }));
    const QString geometry = display.xdotool({"getwindowgeometry", window});
    const QRegularExpressionMatch position =
        QRegularExpression(R"(Position: (\d+),(\d+))").match(geometry);
    const QRegularExpressionMatch size =
        QRegularExpression(R"(Geometry: (\d+)x(\d+))").match(geometry);
    ASSERT_TRUE(position.hasMatch() && size.hasMatch()) << geometry.toStdString();
    EXPECT_EQ(size.captured(1), "1160");
    EXPECT_EQ(size.captured(2), "720");
    // The close button sits at the right end of the title bar.
    const int x = position.captured(1).toInt() + size.captured(1).toInt() - 20;
    const int y = position.captured(2).toInt() + 15;
    display.xdotool({"mousemove", QString::number(x), QString::number(y), "click", "1"});
    ASSERT_TRUE(app.waitForExit()) << app.output().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

}  // namespace
}  // namespace kenvor::test
