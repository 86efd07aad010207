// The Qt Quick Test runner of the shell's views (tst_*.qml in qml/): the kit,
// the screens' page stack and the module Kenvor.App over state holders that
// never reach a service, offscreen, in English. The window shell works on a
// window that only records what it is asked to do.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTcpServer>
#include <memory>

#include "app/core/config.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "tests/app/service/memory_secret_backend.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_AppPlugin)

// What the tests read: the window operations the shell asked for, oldest first.
class ShellTestEnvironment : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList windowLog READ windowLog NOTIFY windowLogChanged)

public:
    QStringList windowLog() const { return _log; }
    Q_INVOKABLE void clearWindowLog() {
        _log.clear();
        emit windowLogChanged();
    }
    void record(const QString& operation) {
        _log << operation;
        emit windowLogChanged();
    }

signals:
    void windowLogChanged();

private:
    QStringList _log;
};

class RecordingWindow : public kenvor::ShellWindow {
public:
    explicit RecordingWindow(ShellTestEnvironment& environment) : _environment(environment) {}
    void show() override { _environment.record("show"); }
    void focus() override { _environment.record("focus"); }
    void hide() override { _environment.record("hide"); }
    void minimize() override { _environment.record("minimize"); }
    void close() override { _environment.record("close"); }
    void destroy() override { _environment.record("destroy"); }

private:
    ShellTestEnvironment& _environment;
};

// A loopback port that was free a moment ago.
quint16 unusedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

class ShellTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        // Nothing here signs in: the status stays unknown, and the update check
        // finds a loopback port that nobody listens on.
        kenvor::AppConfig::setWebOrigin(QStringLiteral("http://127.0.0.1:%1").arg(unusedPort()));
        _state = std::make_unique<kenvor::DesktopState>(
            std::make_unique<kenvor::test::MemorySecretBackend>(
                std::make_shared<kenvor::test::SecretSlot>()));
        _state->locale.useForThisRun(kenvor::AppLocale::en);
        kenvor::WindowShell& shell = kenvor::WindowShell::instance();
        shell.init(std::make_unique<RecordingWindow>(_environment));
        shell.exitApp = [this] { _environment.record("quit"); };
    }
    void qmlEngineAvailable(QQmlEngine* engine) {
        kenvor::addUiKitImportPath(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("testEnv"), &_environment);
    }

private:
    ShellTestEnvironment _environment;
    std::unique_ptr<kenvor::DesktopState> _state;
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_shell, ShellTestSetup)

#include "shell_qml_main.moc"
