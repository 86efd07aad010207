// The Qt Quick Test runner of the nodes and routing views: the real views over
// real state holders, against a reference service with the demo account and
// four node servers, with the in-process proxy core (the core library beside
// this program), offscreen, in English.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <memory>

#include "app/components/ui_kit.h"
#include "app/core/config.h"
#include "app/core/detached.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "tests/app/service/memory_secret_backend.h"
#include "tests/support/devservice_process.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)

namespace {

// The configuration the client wrote last; empty when there is none.
QJsonObject writtenConfig() {
    QFile file(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
               QStringLiteral("/config.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

// What a test reads around the views, as the context property `testEnv`.
class ViewsTestEnvironment : public QObject {
    Q_OBJECT

public:
    ViewsTestEnvironment(kenvor::AppState& appState, kenvor::TunnelController& tunnel)
        : _appState(appState), _tunnel(tunnel) {}

    // Starts signing in; App.appState.statusName follows.
    Q_INVOKABLE void signIn(const QString& account, const QString& password) {
        _signIn(account, password);
    }

    // Start connecting and disconnecting, as the connect view does;
    // App.tunnel.phase follows.
    Q_INVOKABLE void connectTunnel() { kenvor::detached(_tunnel.connect()); }
    Q_INVOKABLE void disconnectTunnel() { kenvor::detached(_tunnel.disconnect()); }

    // The tags of the rule sets in the configuration the client wrote last.
    Q_INVOKABLE QStringList writtenRuleSets() const {
        QStringList tags;
        const QJsonArray sets =
            writtenConfig().value("route").toObject().value("rule_set").toArray();
        for (const QJsonValue set : sets)
            tags << set.toObject().value("tag").toString();
        return tags;
    }

    // The member of the "proxy" selector that the running proxy core's control
    // API names; empty when it does not answer.
    Q_INVOKABLE QString coreSelection() {
        const QJsonObject api =
            writtenConfig().value("experimental").toObject().value("clash_api").toObject();
        QNetworkRequest request(QUrl(QStringLiteral("http://%1/proxies/proxy")
                                         .arg(api.value("external_controller").toString())));
        request.setRawHeader("Authorization", "Bearer " + api.value("secret").toString().toUtf8());
        QNetworkReply* reply = _network.get(request);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object().value("now").toString();
    }

private:
    QCoro::Task<> _signIn(QString account, QString password) {
        try {
            co_await _appState.login(account, password, false);
        } catch (const std::exception& error) {
            qWarning() << "sign-in failed:" << error.what();
        }
    }

    kenvor::AppState& _appState;
    kenvor::TunnelController& _tunnel;
    QNetworkAccessManager _network;
};

class ViewsTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        kenvor::AppConfig::setWebOrigin(QString::fromStdString(_service.origin()));
        _state = std::make_unique<kenvor::DesktopState>(
            std::make_unique<kenvor::test::MemorySecretBackend>(
                std::make_shared<kenvor::test::SecretSlot>()));
        _state->locale.useForThisRun(kenvor::AppLocale::en);
        _environment = std::make_unique<ViewsTestEnvironment>(_state->appState, _state->tunnel);
        _state->appState.bootstrap();
    }

    void qmlEngineAvailable(QQmlEngine* engine) {
        kenvor::addUiKitImportPath(*engine);
        engine->rootContext()->setContextProperty(QStringLiteral("testEnv"), _environment.get());
    }

    void cleanupTestCase() {
        // The proxy core stops before the service and its node servers go.
        if (_state)
            _state->tunnel.dispose();
    }

private:
    kenvor::test::DevServiceProcess _service{{"--demo", "--nodes", "4"}};
    std::unique_ptr<ViewsTestEnvironment> _environment;
    std::unique_ptr<kenvor::DesktopState> _state;
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_views, ViewsTestSetup)

#include "views_test_main.moc"
