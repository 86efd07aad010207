// The Qt Quick Test runner of the screens' tests: the kit and the screens'
// modules over real state holders, signed out, against a reference service
// with the demo account on an ephemeral port, offscreen, starting in English.
// Addresses the screens open are recorded instead of reaching a browser.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QDebug>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>
#include <memory>

#include "app/components/ui_kit.h"
#include "app/screens/update_flow.h"
#include "app/core/config.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "tests/app/service/memory_secret_backend.h"
#include "tests/support/devservice_process.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)

// What a test reads about its surroundings, as the context property `testEnv`.
class ScreenTestEnvironment : public QObject {
    Q_OBJECT
    // The reference service, "http://127.0.0.1:PORT".
    Q_PROPERTY(QString origin READ origin CONSTANT)
    // Every address a screen asked the browser to open, oldest first.
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)
    // Every installer the updater started, oldest first; nothing really runs.
    Q_PROPERTY(QStringList startedInstallers READ startedInstallers NOTIFY updaterChanged)
    // How often the updater asked the process to end; it does not end.
    Q_PROPERTY(int quitRequests READ quitRequests NOTIFY updaterChanged)

public:
    ScreenTestEnvironment(QString origin, kenvor::AppState& appState)
        : _origin(std::move(origin)), _appState(appState) {
        kenvor::UpdateFlow::setInstallerLauncher([this](const QString& file) {
            _startedInstallers << file;
            emit updaterChanged();
        });
        kenvor::UpdateFlow::setQuitApplication([this] {
            ++_quitRequests;
            emit updaterChanged();
        });
    }

    QString origin() const { return _origin; }
    QStringList openedUrls() const { return _openedUrls; }
    // Whether the next browser request succeeds.
    Q_INVOKABLE void setBrowserAvailable(bool available) { _browserAvailable = available; }
    QStringList startedInstallers() const { return _startedInstallers; }
    int quitRequests() const { return _quitRequests; }

    // Starts signing in without remember-me; App.appState.statusName follows.
    Q_INVOKABLE void signIn(const QString& account, const QString& password) {
        _signIn(account, password);
    }
    // Signs out, at the service too, so that the next test starts signed out;
    // App.appState.statusName follows.
    Q_INVOKABLE void signOut() { _signOut(); }

    bool open(const QString& address) {
        _openedUrls << address;
        emit openedUrlsChanged();
        return _browserAvailable;
    }

signals:
    void openedUrlsChanged();
    void updaterChanged();

private:
    QCoro::Task<> _signIn(QString account, QString password) {
        try {
            co_await _appState.login(account, password, false);
        } catch (const std::exception& error) {
            qWarning() << "sign-in failed:" << error.what();
        }
    }
    QCoro::Task<> _signOut() {
        try {
            co_await _appState.logout();
        } catch (const std::exception& error) {
            qWarning() << "sign-out at the service failed:" << error.what();
        }
    }

    QString _origin;
    kenvor::AppState& _appState;
    QStringList _startedInstallers;
    int _quitRequests = 0;
    QStringList _openedUrls;
    bool _browserAvailable = true;
};

class ScreenTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        kenvor::AppConfig::setWebOrigin(QString::fromStdString(_service.origin()));
        _state = std::make_unique<kenvor::DesktopState>(
            std::make_unique<kenvor::test::MemorySecretBackend>(
                std::make_shared<kenvor::test::SecretSlot>()));
        _state->locale.useForThisRun(kenvor::AppLocale::en);
        _environment = std::make_unique<ScreenTestEnvironment>(
            QString::fromStdString(_service.origin()), _state->appState);
        _state->context.setUrlLauncher(
            [this](const QString& address) { return _environment->open(address); });
        _state->appState.bootstrap();
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        kenvor::addUiKitImportPath(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("testEnv"), _environment.get());
    }

private:
    kenvor::test::DevServiceProcess _service{{"--demo"}};
    std::unique_ptr<ScreenTestEnvironment> _environment;
    std::unique_ptr<kenvor::DesktopState> _state;
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_screens, ScreenTestSetup)

#include "screens_test_main.moc"
