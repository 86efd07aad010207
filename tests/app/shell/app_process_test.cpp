// The program end to end: kenvor_app processes against a reference service,
// offscreen or on a virtual X display, observed through their diagnostic
// lines and exit codes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "app/core/i18n.h"
#include "tests/support/devservice_process.h"
#include "tests/app/wait_until.h"

// Xlib last: its macros (Status, None, Bool, ...) clash with names in other headers.
#include <X11/Xlib.h>

namespace kenvor::test {
namespace {

const QString kDemoEmail = QStringLiteral("demo@kenvor.dev");
const QByteArray kDemoPassword = "demo12345";

QString binary(const QString& name) {
    return qEnvironmentVariable("KENVOR_BIN_DIR") + QLatin1Char('/') + name;
}

// The home of one test's clients: their preferences, sign-in, data and the
// single-instance socket, away from every other test.
class ClientHome {
public:
    ClientHome() { EXPECT_TRUE(_folder.isValid()); }

    // Offscreen, in English, with the sign-in kept in a file (no keyring).
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = _folder.path();
        environment.insert("HOME", home);
        environment.insert("XDG_CONFIG_HOME", home + "/config");
        environment.insert("XDG_DATA_HOME", home + "/data");
        environment.insert("XDG_CACHE_HOME", home + "/cache");
        environment.insert("XDG_RUNTIME_DIR", home);
        environment.insert("TMPDIR", home);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        environment.insert("LANG", "en_US.UTF-8");
        environment.insert("LANGUAGE", "en");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        return environment;
    }
    // The access token the clients keep (no keyring: a file).
    QString accessToken() const {
        QFile file(_folder.path() + "/data/Kenvor/Kenvor/kenvor.tokens");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object().value("accessToken").toString();
    }
    // The clients' preferences file.
    std::unique_ptr<QSettings> preferences() const {
        return std::make_unique<QSettings>(_folder.path() + "/config/Kenvor/Kenvor.conf",
                                           QSettings::IniFormat);
    }

private:
    QTemporaryDir _folder;
};

// A kenvor_app process whose diagnostic output is collected.
class AppProcess {
public:
    AppProcess(const QString& origin, const QProcessEnvironment& environment,
               const QStringList& extra = {}) {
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

// A request to the service; the reply's body, or nothing when it failed.
std::optional<QByteArray> request(const std::string& origin, const QString& path,
                                  const QByteArray& body = {}, const QString& token = {}) {
    QNetworkAccessManager http;
    QNetworkRequest request(QUrl(QString::fromStdString(origin) + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    std::unique_ptr<QNetworkReply> reply(body.isEmpty() ? http.get(request)
                                                        : http.post(request, body));
    if (!waitUntil([&] { return reply->isFinished(); }))
        return std::nullopt;
    const QByteArray text = reply->readAll();
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) {
        ADD_FAILURE() << path.toStdString() << ": " << text.toStdString();
        return std::nullopt;
    }
    return text;
}

// The service's record of the device that signed in last.
QString newestDeviceRecord(const std::string& origin, const QString& token) {
    const std::optional<QByteArray> reply = request(origin, "/api/v1/devices", {}, token);
    if (!reply)
        return {};
    const QJsonArray devices = QJsonDocument::fromJson(*reply).array();
    QString newest;
    QString newestCreated;
    for (const QJsonValue& device : devices) {
        const QString created = device["createdAt"].toString();
        if (created >= newestCreated) {
            newestCreated = created;
            newest = device["id"].toString();
        }
    }
    return newest;
}

// Signs the demo account in with the command-line client, which keeps its
// sign-in where the desktop client finds it.
void signInWithCli(const ClientHome& home, const std::string& origin) {
    QProcess cli;
    cli.setProcessEnvironment(home.environment());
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
    ClientHome home;
    const QString origin = QString::fromStdString(service.origin());
    AppProcess first(origin, home.environment());
    ASSERT_TRUE(first.waitForOutput("[gate] page: signedOut")) << first.output().toStdString();

    AppProcess second(origin, home.environment(), {"--from", "the second"});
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
    ClientHome home;
    signInWithCli(home, service.origin());
    AppProcess app(QString::fromStdString(service.origin()), home.environment(),
                   {"--session-poll-ms", "500"});
    ASSERT_TRUE(app.waitForOutput("[gate] page: signedIn")) << app.output().toStdString();
    const QString device = newestDeviceRecord(service.origin(), home.accessToken());
    ASSERT_FALSE(device.isEmpty());
    ASSERT_TRUE(request(
        service.origin(), "/dev/revoke-device",
        QStringLiteral(R"({"email":"%1","deviceId":"%2"})").arg(kDemoEmail, device).toUtf8()));
    // The revocation races the home screen's start-up requests: whichever
    // learns of it first, the alert names it, once.
    ASSERT_TRUE(app.waitForOutput(QStringLiteral("[gate] alert shown: %1, over signedOut")
                                      .arg(english("session.revokedTitle"))))
        << app.output().toStdString();
    spin(std::chrono::milliseconds(1500));
    EXPECT_EQ(app.output().count(QStringLiteral("[gate] alert shown:")), 1)
        << app.output().toStdString();
}

// A virtual X display of its own for a test that clicks in the window.
class VirtualDisplay {
public:
    // Xvfb picks a free display number itself and prints it once it accepts
    // clients, so parallel tests never race for a number.
    VirtualDisplay() {
        _server.start("Xvfb",
                      {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1600x900x24"});
        QByteArray printed;
        waitUntil(
            [&] {
                printed += _server.readAllStandardOutput();
                return printed.contains('\n') || _server.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(30));
        bool isNumber = false;
        const int number = printed.trimmed().toInt(&isNumber);
        if (isNumber && _server.state() == QProcess::Running)
            _name = QStringLiteral(":%1").arg(number);
    }
    ~VirtualDisplay() {
        _server.terminate();
        if (!_server.waitForFinished(5000))
            _server.kill();
    }
    const QString& name() const { return _name; }

    // The first visible window whose title holds "Kenvor"; empty when none.
    QString visibleWindow() const {
        return xdotool({"search", "--onlyvisible", "--name", "Kenvor"}).section('\n', 0, 0);
    }

    // Asks `window` to close the way a window manager does for its close
    // button or Alt+F4: a WM_DELETE_WINDOW message.
    bool requestClose(const QString& window) const {
        Display* display = XOpenDisplay(_name.toLocal8Bit().constData());
        if (!display)
            return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window.toULong();
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
        XFlush(display);
        XCloseDisplay(display);
        return sent != 0;
    }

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

// A client on a virtual display with a stored close action, and its window.
struct ClientOnDisplay {
    explicit ClientOnDisplay(const QString& closeAction) {
        if (display.name().isEmpty())
            return;
        home.preferences()->setValue("kenvor.closeAction", closeAction);
        environment = home.environment();
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("DISPLAY", display.name());
        app = std::make_unique<AppProcess>(origin(), environment);
        if (app->waitForOutput("[gate] page: signedOut"))
            waitUntil([&] { return !(window = display.visibleWindow()).isEmpty(); });
    }
    QString origin() const { return QString::fromStdString(service.origin()); }

    VirtualDisplay display;
    ClientHome home;
    DevServiceProcess service;
    QProcessEnvironment environment;
    std::unique_ptr<AppProcess> app;
    QString window;
};

TEST(AppProcessTest, StoredExitQuitsOnTheCloseButton) {
    ClientOnDisplay client(QStringLiteral("exit"));
    ASSERT_FALSE(client.display.name().isEmpty()) << "no X display could be started";
    ASSERT_FALSE(client.window.isEmpty()) << client.app->output().toStdString();
    const VirtualDisplay& display = client.display;
    AppProcess& app = *client.app;
    const QString& window = client.window;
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
    // A click that comes before the window takes input is lost: click again.
    for (int attempt = 0; attempt < 6 && !app.finished(); ++attempt) {
        display.xdotool({"mousemove", QString::number(x), QString::number(y), "click", "1"});
        app.waitForExit(std::chrono::seconds(5));
    }
    ASSERT_TRUE(app.finished()) << app.output().toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

TEST(AppProcessTest, StoredTrayHidesOnEveryCloseAndASecondStartBringsItBack) {
    ClientOnDisplay client(QStringLiteral("tray"));
    ASSERT_FALSE(client.display.name().isEmpty()) << "no X display could be started";
    ASSERT_FALSE(client.window.isEmpty()) << client.app->output().toStdString();
    ASSERT_TRUE(client.display.requestClose(client.window));
    ASSERT_TRUE(waitUntil([&] { return client.display.visibleWindow().isEmpty(); }))
        << client.app->output().toStdString();
    EXPECT_FALSE(client.app->finished());

    AppProcess second(client.origin(), client.environment);
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return !client.display.visibleWindow().isEmpty(); }))
        << client.app->output().toStdString();
    EXPECT_FALSE(client.app->finished());
}

}  // namespace
}  // namespace kenvor::test
