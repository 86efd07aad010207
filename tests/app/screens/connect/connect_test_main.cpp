// The Qt Quick Test runner of the views that need the tunnel at work (the
// connect view's tests, and the nodes and routing views' in tests/app/views):
// the real views over real state holders, against a reference service with the
// demo account and four node servers, with the in-process proxy core (the core
// library beside this program), offscreen, in English. Addresses the views
// open are recorded instead of reaching a browser.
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
#include <QNetworkRequest>
#include <QProcess>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStandardPaths>
#include <QStringList>
#include <memory>

#include "app/components/ui_kit.h"
#include "app/core/config.h"
#include "app/core/detached.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "tests/app/screens/local_proxy.h"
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

// What a test reads and does around the view, as the context property `testEnv`.
class ConnectTestEnvironment : public QObject {
    Q_OBJECT
    // Every address the view asked the browser to open, oldest first.
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)
    // The output of the last download that startDownload began, once it ended.
    Q_PROPERTY(QString downloadOutput READ downloadOutput NOTIFY downloadFinished)

public:
    ConnectTestEnvironment(QString origin, int port, kenvor::AppState& appState,
                           kenvor::TunnelController& tunnel)
        : _origin(std::move(origin)), _port(port), _appState(appState), _tunnel(tunnel) {}

    QStringList openedUrls() const { return _openedUrls; }
    QString downloadOutput() const { return _downloadOutput; }

    bool open(const QString& address) {
        _openedUrls << address;
        emit openedUrlsChanged();
        return true;
    }

    // Starts signing the demo account in; App.appState.statusName follows.
    Q_INVOKABLE void signIn(const QString& account, const QString& password) {
        _signIn(account, password);
    }
    // Loads the routing categories, as the home screen does after sign-in
    // (the demo site's category goes through the node); App.tunnel follows.
    Q_INVOKABLE void loadCategories() { kenvor::detached(_tunnel.loadCategories()); }
    // Reloads the plan and usage; App.appState follows.
    Q_INVOKABLE void refreshSession() { _refresh(); }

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
        const QByteArray body = _finish(_network.get(request)).second;
        return QJsonDocument::fromJson(body).object().value("now").toString();
    }

    // POSTs `body` to a test hook of the reference service ("/dev/faults",
    // "/dev/plan", ...) and waits for the answer; its status code.
    Q_INVOKABLE int hook(const QString& path, const QVariantMap& body) {
        QNetworkRequest request(QUrl(_origin + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return _finish(_network.post(request, QJsonDocument(QJsonObject::fromVariantMap(body))
                                                  .toJson(QJsonDocument::Compact)))
            .first;
    }
    Q_INVOKABLE void clearFaults() {
        _finish(_network.deleteResource(QNetworkRequest(QUrl(_origin + "/dev/faults"))));
    }
    // How many requests reached `path` at the service so far.
    Q_INVOKABLE int requestCount(const QString& path) {
        QUrl url(_origin + QStringLiteral("/dev/requests"));
        url.setQuery(QStringLiteral("path=") + path);
        const QByteArray body = _finish(_network.get(QNetworkRequest(url))).second;
        return QJsonDocument::fromJson(body).object().value(QStringLiteral("count")).toInt(-1);
    }

    // GETs a page of the demo site through the client's local proxy by name,
    // as a browser set to the proxy would; the body, empty on failure.
    Q_INVOKABLE QString fetchThroughProxy(const QString& path) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), _curlArguments(path));
        curl.waitForFinished(40000);
        return QString::fromUtf8(curl.readAllStandardOutput());
    }
    // Starts a download of `size` bytes through the local proxy at about
    // 2 MB/s; downloadFinished follows with the number of bytes received.
    Q_INVOKABLE void startDownload(int size) {
        _downloadOutput.clear();
        auto* curl = new QProcess(this);
        connect(curl, &QProcess::finished, this, [this, curl] {
            _downloadOutput = QString::fromUtf8(curl->readAllStandardOutput());
            curl->deleteLater();
            emit downloadFinished();
        });
        curl->start(QStringLiteral("curl"),
                    _curlArguments(QStringLiteral("/demo/blob?size=%1").arg(size)) +
                        QStringList{QStringLiteral("--limit-rate"), QStringLiteral("2M"),
                                    QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                    QStringLiteral("-w"), QStringLiteral("%{size_download}")});
    }

signals:
    void openedUrlsChanged();
    void downloadFinished();

private:
    QStringList _curlArguments(const QString& path) const {
        return kenvor::test::demoSiteThroughProxy(_port, path);
    }

    std::pair<int, QByteArray> _finish(QNetworkReply* reply) {
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return {status, body};
    }

    QCoro::Task<> _signIn(QString account, QString password) {
        try {
            co_await _appState.login(account, password, false);
        } catch (const std::exception& error) {
            qWarning() << "sign-in failed:" << error.what();
        }
    }
    QCoro::Task<> _refresh() {
        try {
            co_await _appState.refreshSession();
        } catch (const std::exception& error) {
            qWarning() << "refreshing the session failed:" << error.what();
        }
    }

    QString _origin;
    int _port;
    kenvor::AppState& _appState;
    kenvor::TunnelController& _tunnel;
    QNetworkAccessManager _network;
    QStringList _openedUrls;
    QString _downloadOutput;
};

class ConnectTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        kenvor::AppConfig::setWebOrigin(QString::fromStdString(_service.origin()));
        _state = std::make_unique<kenvor::DesktopState>(
            std::make_unique<kenvor::test::MemorySecretBackend>(
                std::make_shared<kenvor::test::SecretSlot>()));
        _state->locale.useForThisRun(kenvor::AppLocale::en);
        _environment = std::make_unique<ConnectTestEnvironment>(
            QString::fromStdString(_service.origin()), _service.port(), _state->appState,
            _state->tunnel);
        _state->context.setUrlLauncher(
            [this](const QString& address) { return _environment->open(address); });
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
    std::unique_ptr<ConnectTestEnvironment> _environment;
    std::unique_ptr<kenvor::DesktopState> _state;
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_connect, ConnectTestSetup)

#include "connect_test_main.moc"
