// Grabs every screen and dialog of the desktop client, in the three languages,
// into PNG files: the real root view over real state holders, against a
// reference service with the demo account on an ephemeral port. scripts/screenshots
// runs it offscreen.
//
//     kenvor_screenshots OUTPUT_FOLDER
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantMap>
#include <cstdio>
#include <functional>
#include <memory>

#include "app/core/config.h"
#include "app/core/i18n.h"
#include "app/core/updater.h"
#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"
#include "tests/app/screens/local_proxy.h"
#include "tests/app/service/memory_secret_backend.h"
#include "tests/app/service/wait.h"
#include "tests/support/devservice_process.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_AppPlugin)

namespace {

using namespace kenvor;

// Upper bound in milliseconds for each wait on a name, a hook's reply or the speed chart; waiting
// for the tunnel to connect and for the second traffic phase allows twice this, 40 seconds.
constexpr int kWaitMs = 20000;

// Depth-first search by objectName, returning the first match in pre-order, so with duplicate
// names the one met first wins; a null start gives nullptr. The object tree is searched first,
// then the visual tree, so that items shown under one item but owned by another are reached too.
QObject* findIn(QObject* parent, const QString& name) {
    if (!parent)
        return nullptr;
    if (parent->objectName() == name)
        return parent;
    for (QObject* child : parent->children()) {
        if (QObject* found = findIn(child, name))
            return found;
    }
    if (auto* item = qobject_cast<QQuickItem*>(parent)) {
        for (QQuickItem* child : item->childItems()) {
            // Visual children whose object parent is this item were already visited by the loop
            // over children(); only those owned elsewhere are searched here, which keeps each
            // subtree from being walked twice through this item.
            if (child->parent() != parent) {
                if (QObject* found = findIn(child, name))
                    return found;
            }
        }
    }
    return nullptr;
}

// Saves pictures of one window into FOLDER/LANGUAGE/NAME.png and drives the window by objectName:
// find and waitUntilShown locate things, click and pressEscape send input, and run executes QML
// script against the same engine. setLanguage must come before the first shoot, since it creates
// the subfolder and sets the part of the path that shoot uses. The engine and window are held by
// reference and must outlive the object.
class Photographer {
public:
    Photographer(QQmlEngine& engine, QQuickWindow& window, QString folder)
        : _engine(engine), _window(window), _folder(std::move(folder)) {}

    void setLanguage(const QString& language) {
        _language = language;
        // mkpath also creates any missing parents, and it succeeds when the folder is already
        // there, so calling it again for the same language is harmless.
        QDir().mkpath(_folder + QLatin1Char('/') + language);
    }

    // Waits until the named object is there and visible, lets animations end,
    // and saves the window as LANGUAGE/NAME.png.
    bool shoot(const QString& name, const QString& waitFor) {
        // When the wait times out, no file is written; the name and what it waited for go to
        // stderr, and false lets the caller fold the failure into its overall result.
        if (!waitUntilShown(waitFor)) {
            std::fprintf(stderr, "%s/%s: \"%s\" never showed\n", qPrintable(_language),
                         qPrintable(name), qPrintable(waitFor));
            return false;
        }
        // A fixed pause after the object first shows; it is not tied to the state of any
        // animation.
        QTest::qWait(700);
        const QString file = _folder + QLatin1Char('/') + _language + QLatin1Char('/') + name +
                             QStringLiteral(".png");
        // grabWindow renders the current scene, and save chooses PNG from the file's suffix; a
        // failed write is reported and counts as a failed shot.
        if (!_window.grabWindow().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return false;
        }
        // Each written file goes to stdout, one path per line, so the runner's output lists every
        // picture produced.
        std::printf("%s\n", qPrintable(file));
        return true;
    }

    // The named object anywhere in the window: among the items and their
    // objects, popups included.
    QObject* find(const QString& name) const {
        // The search starts from the topmost item above contentItem rather than from contentItem
        // itself, so that items placed beside the content, where popups show, are found as well.
        QQuickItem* root = _window.contentItem();
        while (root->parentItem())
            root = root->parentItem();
        return findIn(root, name);
    }

    // Items are shown when visible; popups (which are not items) when opened.
    bool waitUntilShown(const QString& name) const {
        // qWaitFor keeps processing events while it polls, so bindings, network replies and
        // animations go on during the wait; it returns false once kWaitMs has passed.
        return QTest::qWaitFor(
            [&] {
                QObject* object = find(name);
                // An item counts as shown only when it is visible and its opacity is above 0.99,
                // so an item that is still fading in is not yet shown.
                if (auto* item = qobject_cast<QQuickItem*>(object))
                    return item->isVisible() && item->opacity() > 0.99;
                // An object that is not an item must carry a true "opened" property; a name that
                // is not found yet keeps the wait going.
                return object && object->property("opened").toBool();
            },
            kWaitMs);
    }

    // Clicks the middle of the named item.
    bool click(const QString& name) {
        // The lookup happens once, before the wait, so the named item must already exist when
        // click is called; a name that is not found fails at once without waiting.
        auto* item = qobject_cast<QQuickItem*>(find(name));
        if (!item || !waitUntilShown(name))
            return false;
        // The centre is mapped into window coordinates: an item 200 by 40 at scene position (100,
        // 300) is clicked at (200, 320).
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&_window, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    void pressEscape() {
        // The key goes to the window and so to whatever has focus; the 400 ms pause gives whatever
        // the key closes time to go before the next step.
        QTest::keyClick(&_window, Qt::Key_Escape);
        QTest::qWait(400);
    }

    // Runs JavaScript with the Kenvor modules imported and `win` the window.
    void run(const QString& script) {
        // The script runs inside Component.onCompleted of a throwaway QtObject. The object and its
        // context are destroyed when run returns, so the script must finish synchronously; objects
        // it creates with a parent elsewhere, as the map overlay is, survive. A component that
        // fails to compile or create is reported on stderr and nothing runs.
        QQmlComponent component(&_engine);
        component.setData(QStringLiteral("import QtQuick\nimport Kenvor.Components\n"
                                         "import Kenvor.Screens\nimport Kenvor.State\n"
                                         "QtObject { Component.onCompleted: { %1 } }")
                              .arg(script)
                              .toUtf8(),
                          QUrl());
        // A child context of the root context, so the script sees the engine's context properties
        // plus `win`. It is declared before `object`, so it is destroyed after the object that
        // uses it.
        auto context = std::make_unique<QQmlContext>(_engine.rootContext());
        context->setContextProperty(QStringLiteral("win"), &_window);
        std::unique_ptr<QObject> object(component.create(context.get()));
        if (!object)
            std::fprintf(stderr, "script failed: %s\n", qPrintable(component.errorString()));
    }

private:
    QQmlEngine& _engine;
    QQuickWindow& _window;
    QString _folder;
    // Empty until setLanguage is called.
    QString _language;
};

// POSTs `body` as JSON to a test hook of the reference service; true when it
// answered with success.
bool postHook(const QString& origin, const QString& path, const QVariantMap& body) {
    // Uses its own network manager and polls the reply, so it can be called from anywhere without
    // a shared manager.
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(origin + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply =
        network.post(request, QJsonDocument(QJsonObject::fromVariantMap(body)).toJson());
    // An HTTP status of 400 or more sets a reply error, so a hook that rejects its body yields
    // false just as a timeout does.
    const bool ok = QTest::qWaitFor([reply] { return reply->isFinished(); }, kWaitMs) &&
                    reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    return ok;
}

// Publishes a release newer than the running version at the reference service,
// for this build's platform, with release notes to show.
bool publishRelease(const QString& origin, const QString& platform) {
    // Done once before the language loop, because the update dialog shot in every language depends
    // on this release being there.
    return postHook(
        origin, QStringLiteral("/dev/releases"),
        {{"platform", platform},
         {"version", "1.2.0"},
         {"notes", "- 节点列表加载更快\n- Faster node list\n- Fixes for the tray menu"}});
}

// A message with a long Chinese title for the inbox, newer than the demo's.
bool addLongMessage(const QString& origin) {
    return postHook(origin, QStringLiteral("/dev/messages"),
                    {{"email", "demo@kenvor.dev"},
                     {"title", "节点维护通知：香港 HK-01 将于本周日凌晨重启，期间连接可能短暂中断"},
                     {"body",
                      "维护时间为 02:00 至 03:00（UTC+8）。期间请切换到其他节点。\n"
                      "Maintenance runs from 02:00 to 03:00 (UTC+8)."}});
}

// The messages view: both tabs, the newest message opened, the empty lists
// and a failed load.
bool shootMessages(Photographer& camera, const QString& origin) {
    // Each step is chained with && so a failed click skips its shot, while the &= between steps
    // lets the remaining pictures still be taken after one fails.
    bool ok = camera.click(QStringLiteral("navRow6")) &&
              camera.shoot(QStringLiteral("40-messages-announcements"),
                           QStringLiteral("announcementsTable"));
    ok &= camera.click(QStringLiteral("tabInbox")) &&
          camera.shoot(QStringLiteral("41-messages-inbox"), QStringLiteral("inboxTable"));
    // The first inbox row's id comes from the view's logic object, and the row's objectName is
    // "messageRow_" plus that id. The view must exist here, since the chain dereferences each step
    // without checking for null.
    const QVariantList inbox = camera.find(QStringLiteral("messagesView"))
                                   ->property("logic")
                                   .value<QObject*>()
                                   ->property("messageRows")
                                   .toList();
    // An empty inbox skips the click and the shot and makes the result false.
    ok &= !inbox.isEmpty() &&
          camera.click(QStringLiteral("messageRow_") +
                       inbox.first().toMap().value(QStringLiteral("id")).toString()) &&
          camera.shoot(QStringLiteral("42-messages-opened"), QStringLiteral("dialogAction0"));
    // Closes the opened message before the list is made empty.
    camera.pressEscape();
    // The service is made to answer the inbox request with 200 and an empty list, so the refresh
    // shows the empty state instead of the demo's messages.
    ok &= postHook(origin, QStringLiteral("/dev/faults"),
                   {{"path", "/api/v1/messages"},
                    {"method", "GET"},
                    {"status", 200},
                    {"body", R"({"items": [], "unread": 0})"}}) &&
          camera.click(QStringLiteral("messagesRefresh")) &&
          camera.shoot(QStringLiteral("43-messages-empty"), QStringLiteral("messagesEmpty"));
    // A 503 on the announcements request makes the refresh fail, which brings up the error state
    // and its retry button.
    ok &= postHook(origin, QStringLiteral("/dev/faults"),
                   {{"path", "/api/v1/announcements"}, {"status", 503}}) &&
          camera.click(QStringLiteral("messagesRefresh")) &&
          camera.shoot(QStringLiteral("44-messages-error"), QStringLiteral("messagesError"));
    // The view counts as restored only when the retry brings back the inbox table.
    return ok && camera.click(QStringLiteral("messagesRetry")) &&
           camera.waitUntilShown(QStringLiteral("inboxTable"));
}

// Downloads from the demo site through the local proxy at two rates in turn,
// so that the speed chart has a curve to show; true once it has.
bool showTraffic(const Photographer& camera, int servicePort) {
    // Starts curl without waiting for it. The process belongs to the application and deletes
    // itself when it finishes. At "1M", which curl reads as 1 MiB/s, the 30,000,000-byte blob
    // takes about 29 seconds, within the 40-second limit that the shared arguments set.
    const auto download = [servicePort](const char* rate) {
        auto* curl = new QProcess(qApp);
        QObject::connect(curl, &QProcess::finished, curl, &QObject::deleteLater);
        curl->start(
            QStringLiteral("curl"),
            test::demoSiteThroughProxy(servicePort, QStringLiteral("/demo/blob?size=30000000")) +
                QStringList{QStringLiteral("--limit-rate"), QLatin1String(rate),
                            QStringLiteral("-o"), QStringLiteral("/dev/null")});
    };
    // Zero while the chart does not exist, so polling can begin before the connect view has it.
    const auto samples = [&camera] {
        const QObject* chart = camera.find(QStringLiteral("speedChart"));
        return chart ? chart->property("sampleCount").toInt() : 0;
    };
    download("1M");
    // The second download starts once six samples exist, without ending the first, so the chart
    // shows the rate rising.
    const bool ramped = QTest::qWaitFor([&] { return samples() >= 6; }, kWaitMs);
    download("2M");
    // The second download is started even when the first phase timed out, but its wait is skipped
    // and the result is false.
    return ramped && QTest::qWaitFor([&] { return samples() >= 16; }, kWaitMs * 2);
}

// Reloads the user, the plan and the usage as the subscription view's refresh does.
void refreshSession(AppState& appState) {
    // Blocks until the refresh task ends, so the next picture shows the plan and usage the service
    // holds now.
    auto refresh = appState.refreshSession();
    test::wait(refresh);
}

// Signs the demo account in on another device, as the service's own client on
// that platform would.
bool signInElsewhere(const QString& origin, const QString& name, const QString& platform,
                     const QString& deviceId) {
    // Uses the real sign-in endpoint rather than a test hook, so each call adds a device to the
    // demo account; the deviceId is what the cleanup later revokes.
    return postHook(
        origin, QStringLiteral("/api/v1/auth/login"),
        {{"account", "demo@kenvor.dev"},
         {"password", "demo12345"},
         {"device", QVariantMap{{"name", name}, {"platform", platform}, {"deviceId", deviceId}}}});
}

// The subscription view in its plan states, the device list, and the password
// change and account deletion pages, signed in as the demo user.
bool shootAccount(Photographer& camera, AppState& appState, const QString& origin) {
    const QVariantMap demo{{"email", "demo@kenvor.dev"}};
    // Adds the demo account's e-mail field to each hook body, which the plan, usage and revoke
    // hooks use to pick the account.
    const auto withDemo = [&demo](QVariantMap fields) {
        fields.insert(demo);
        return fields;
    };
    bool ok = camera.click(QStringLiteral("navRow3")) &&
              camera.shoot(QStringLiteral("22-subscription"), QStringLiteral("planCard"));
    // Each row gives a picture name and the plan fields to post; the loop posts them, refreshes
    // and shoots the plan card in that state.
    const std::pair<const char*, QVariantMap> plans[] = {
        {"23-subscription-grace", {{"state", "grace"}}},
        {"24-subscription-expired", {{"state", "expired"}}},
        {"25-subscription-apple", {{"state", "active"}, {"autoRenewProvider", "apple"}}},
    };
    for (const auto& [name, fields] : plans) {
        ok &= postHook(origin, QStringLiteral("/dev/plan"), withDemo(fields));
        refreshSession(appState);
        ok &= camera.shoot(QLatin1String(name), QStringLiteral("planCard"));
    }
    // The Apple-renewed plan: the deletion page with its card, then back to a
    // plan of the service's own, near its quota.
    camera.run(QStringLiteral("Navigator.push('qrc:/Kenvor/Screens/DeleteAccountScreen.qml')"));
    ok &= camera.shoot(QStringLiteral("26-delete-account-apple"), QStringLiteral("appleCard"));
    camera.run(QStringLiteral("Navigator.pop()"));
    // The download figure is 188 shifted left by 30, which is 188 GiB or 201,863,462,912 bytes;
    // the LL keeps the shift from overflowing a 32-bit int.
    ok &= postHook(origin, QStringLiteral("/dev/plan"), withDemo({{"state", "active"}})) &&
          postHook(origin, QStringLiteral("/dev/usage"),
                   withDemo({{"uploadBytes", 0}, {"downloadBytes", 188LL << 30}}));
    refreshSession(appState);
    ok &= camera.shoot(QStringLiteral("27-subscription-near-quota"), QStringLiteral("planCard"));
    // Sets usage to about 1.2 GiB up and 18.6 GiB down (1288490189 and 19971597926 bytes) before
    // the device pages.
    ok &= postHook(origin, QStringLiteral("/dev/usage"),
                   withDemo({{"uploadBytes", 1288490189LL}, {"downloadBytes", 19971597926LL}}));
    refreshSession(appState);

    // The device list: this device alone, then with a phone and a television.
    ok &= camera.click(QStringLiteral("deviceManagementButton")) &&
          camera.shoot(QStringLiteral("28-devices-own"), QStringLiteral("deviceCard0"));
    // The shot waits for deviceCard2, the third card, which exists only once both extra devices
    // are listed after the refresh.
    ok &= signInElsewhere(origin, QStringLiteral("iPhone 15"), QStringLiteral("ios"),
                          QStringLiteral("11111111111111111111111111111111")) &&
          signInElsewhere(origin, QStringLiteral("Living room"), QStringLiteral("androidtv"),
                          QStringLiteral("22222222222222222222222222222222")) &&
          camera.click(QStringLiteral("devicesRefresh")) &&
          camera.shoot(QStringLiteral("29-devices-platforms"), QStringLiteral("deviceCard2"));
    // The devices request is made to answer with an empty list, so the refresh shows the empty
    // state.
    ok &= postHook(origin, QStringLiteral("/dev/faults"),
                   {{"path", "/api/v1/devices"}, {"status", 200}, {"body", "[]"}}) &&
          camera.click(QStringLiteral("devicesRefresh")) &&
          camera.shoot(QStringLiteral("30-devices-empty"), QStringLiteral("devicesEmpty"));
    // A 503 with an error body makes the list fail; the shot waits for the retry button that the
    // failure shows.
    ok &= postHook(origin, QStringLiteral("/dev/faults"),
                   {{"path", "/api/v1/devices"},
                    {"status", 503},
                    {"body", R"({"code":"unavailable","message":"Service unavailable"})"}}) &&
          camera.click(QStringLiteral("devicesRefresh")) &&
          camera.shoot(QStringLiteral("31-devices-failed"), QStringLiteral("devicesRetry"));
    // The other devices sign out again, for the next language's pictures.
    for (const char* deviceId :
         {"11111111111111111111111111111111", "22222222222222222222222222222222"}) {
        // Revoking both devices leaves this device alone again, so the next language's device
        // pictures start from the same list.
        ok &= postHook(origin, QStringLiteral("/dev/revoke-device"),
                       withDemo({{"deviceId", QLatin1String(deviceId)}}));
    }
    // Leaves the device page that the device management button opened.
    camera.run(QStringLiteral("Navigator.pop()"));

    // The password change page: with an e-mail address, with an error, and
    // for an account without one.
    camera.run(QStringLiteral("Navigator.push('qrc:/Kenvor/Screens/ChangePasswordScreen.qml')"));
    ok &= camera.shoot(QStringLiteral("32-change-password"), QStringLiteral("changePasswordPage"));
    // Submits the form as it stands, with nothing typed; the shot waits for the error text that
    // follows.
    camera.run(QStringLiteral("Navigator.stack.currentItem.logic.submit()"));
    ok &= camera.shoot(QStringLiteral("33-change-password-error"), QStringLiteral("errorText"));
    camera.run(QStringLiteral("Navigator.pop()"));
    // The profile request is made to answer with a user that has a phone and no e-mail field, for
    // the variant of the page without an address.
    ok &= postHook(origin, QStringLiteral("/dev/faults"),
                   {{"path", "/api/v1/me"},
                    {"status", 200},
                    {"body", R"({"id":"u1","nickname":"Demo","phone":"+85200000000"})"}});
    refreshSession(appState);
    camera.run(QStringLiteral("Navigator.push('qrc:/Kenvor/Screens/ChangePasswordScreen.qml')"));
    ok &= camera.shoot(QStringLiteral("34-change-password-no-email"),
                       QStringLiteral("changePasswordPage"));
    camera.run(QStringLiteral("Navigator.pop()"));
    // Refreshes again once the page is closed.
    refreshSession(appState);
    return ok;
}

}  // namespace

// Exits with 2 on bad usage and 1 when the root view or the setup hooks fail or any picture is
// missing. The service is declared before the state and the engine, so it is destroyed after them.
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The check comes after QApplication is constructed, because its constructor removes the Qt
    // options it recognises from argc and argv, so options such as -platform do not count as the
    // output folder.
    if (argc < 2) {
        std::fprintf(stderr, "usage: kenvor_screenshots OUTPUT_FOLDER\n");
        return 2;
    }
    // These names decide the standard paths, including the app-local data folder where the client
    // writes config.json and from which localProxyPort reads the proxy's port.
    QCoreApplication::setOrganizationName(QStringLiteral("Kenvor"));
    QCoreApplication::setApplicationName(QStringLiteral("Kenvor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KENVOR_VERSION));
    // shell.close() is called for the close-choice picture; with this off, closing the window
    // cannot end the application.
    QApplication::setQuitOnLastWindowClosed(false);

    // Four node servers give the nodes view a list and the tunnel somewhere to connect.
    test::DevServiceProcess service({"--demo", "--nodes", "4"});
    const QString origin = QString::fromStdString(service.origin());
    AppConfig::setWebOrigin(QString::fromStdString(service.origin()));

    DesktopState state(
        std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>()));
    LocaleController& locale = state.locale;
    AppState& appState = state.appState;
    WindowShell& shell = WindowShell::instance();
    // No browser opens from a screenshot run.
    state.context.setUrlLauncher([](const QString&) { return true; });

    QQmlApplicationEngine engine;
    QQuickWindow* window = loadRootView(engine);
    // loadRootView gives null when the root view cannot be loaded, and nothing can be photographed
    // then.
    if (!window)
        return 1;
    window->show();
    // The shell needs the shown window; bootstrap runs only after that, so the first screen
    // appears inside a window that is already up.
    shell.init(*window);
    appState.bootstrap();

    // The release and the long message are published once and serve the pictures in all three
    // languages.
    if (!publishRelease(QString::fromStdString(service.origin()),
                        QString::fromLatin1(Updater::kPlatform)) ||
        !addLongMessage(origin))
        return 1;
    Photographer camera(engine, *window, QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    // Each language runs the same sequence from signed out to signed out and writes into its own
    // subfolder; the sign-out at the end returns to the sign-in screen the next round starts from.
    for (const QString& language :
         {QStringLiteral("zhHans"), QStringLiteral("zhHant"), QStringLiteral("en")}) {
        locale.setLanguage(language);
        camera.setLanguage(language);
        ok &= camera.shoot(QStringLiteral("01-sign-in-unified"), QStringLiteral("loginScreen"));

        // The classic sign-in screen is shot before the auth options load, and the register and
        // reset pages after it.
        appState.disableUnifiedLogin();
        ok &= camera.shoot(QStringLiteral("02-sign-in-classic"), QStringLiteral("loginScreen"));
        auto options = appState.loadAuthOptions();
        test::wait(options);

        camera.run(QStringLiteral("Navigator.push('qrc:/Kenvor/Screens/RegisterScreen.qml')"));
        ok &= camera.shoot(QStringLiteral("03-register"), QStringLiteral("registerScreen"));
        camera.run(QStringLiteral("Navigator.pop()"));
        camera.run(QStringLiteral("Navigator.push('qrc:/Kenvor/Screens/ResetPasswordScreen.qml')"));
        ok &= camera.shoot(QStringLiteral("04-reset-password"),
                           QStringLiteral("resetPasswordScreen"));
        camera.run(QStringLiteral("Navigator.pop()"));

        // Signs in with true as the third argument, whereas the test runners pass false.
        auto signIn =
            appState.login(QStringLiteral("demo@kenvor.dev"), QStringLiteral("demo12345"), true);
        test::wait(signIn);
        ok &= camera.shoot(QStringLiteral("05-home"), QStringLiteral("homeScreen"));
        ok &= camera.click(QStringLiteral("navRow4")) &&
              camera.shoot(QStringLiteral("06-settings"), QStringLiteral("settingsView"));
        ok &= camera.click(QStringLiteral("navRow5")) &&
              camera.shoot(QStringLiteral("07-about"), QStringLiteral("aboutView"));
        // The update dialog depends on the release that was published before the loop.
        ok &= camera.click(QStringLiteral("checkUpdateButton")) &&
              camera.shoot(QStringLiteral("11-update"), QStringLiteral("updateDialog"));
        camera.pressEscape();
        ok &= shootMessages(camera, origin);

        // Asking the shell to close brings up the close-choice dialog that is shot next.
        shell.close();
        ok &= camera.shoot(QStringLiteral("08-close-choice"), QStringLiteral("closeChoiceDialog"));
        camera.pressEscape();

        camera.run(
            QStringLiteral("Kit.showKAlert(win.contentItem, Kit.tr('session.device_revoked'), "
                           "Kit.tr('session.revokedTitle'), 'phonelink_erase', Brand.danger, "
                           "Kit.tr('session.relogin'))"));
        // dialogAction0 is the first action button of the dialog that was just opened, so waiting
        // for it waits for the dialog itself.
        ok &= camera.shoot(QStringLiteral("09-alert"), QStringLiteral("dialogAction0"));
        camera.pressEscape();

        // The sign-out confirmation of the settings view.
        camera.run(QStringLiteral(
            "Kit.showKConfirm(win.contentItem, Kit.tr('sub.logout'), Kit.tr('sub.logoutConfirm'), "
            "Kit.tr('sub.logout'), 'logout', true)"));
        ok &= camera.shoot(QStringLiteral("10-confirm"), QStringLiteral("dialogAction0"));
        camera.pressEscape();

        // The connect view's world map on its own: disconnected with a node in
        // Tokyo, then connected, zoomed to the region, with the name tags.
        camera.run(QStringLiteral(
            "Qt.createQmlObject('import QtQuick; import Kenvor.Components; import Kenvor.Screens; "
            "Rectangle { objectName: \"worldMapShot\"; anchors.fill: parent; z: 1000; "
            "color: Brand.page; WorldMapBackground { objectName: \"worldMap\"; "
            "anchors.fill: parent; bottomInset: 0.4; label: \"🇯🇵 日本 Tokyo-01\"; "
            "target: ({latitude: 35.68, longitude: 139.76}) } }', win.contentItem)"));
        // The overlay has z 1000 and fills the content, so the picture shows the map alone.
        ok &= camera.shoot(QStringLiteral("12-map"), QStringLiteral("worldMapShot"));
        camera.find(QStringLiteral("worldMap"))->setProperty("connected", true);
        ok &= camera.shoot(QStringLiteral("13-map-connected"), QStringLiteral("worldMapHomeTag"));
        // The overlay is deleted so that the following clicks reach the views under it.
        delete camera.find(QStringLiteral("worldMapShot"));

        // The connect view: disconnected, connecting (the configuration
        // answers late), connected with traffic in the chart, failed, and the
        // renewal prompt of an expired plan.
        ok &= camera.click(QStringLiteral("navRow0")) &&
              camera.shoot(QStringLiteral("14-connect"), QStringLiteral("connectRing"));
        // The configuration request is delayed by 5 seconds, which keeps the tunnel connecting
        // long enough for the spinner picture.
        ok &=
            postHook(origin, QStringLiteral("/dev/faults"),
                     {{"path", "/api/v1/config"}, {"delayMs", 5000}}) &&
            camera.click(QStringLiteral("connectRing")) &&
            camera.shoot(QStringLiteral("15-connect-connecting"), QStringLiteral("connectSpinner"));
        // Connecting must finish first, because traffic can only pass through the local proxy once
        // the tunnel is up.
        ok &=
            QTest::qWaitFor([&] { return state.tunnel.phase() == TunnelPhase::Connected; },
                            kWaitMs * 2) &&
            showTraffic(camera, service.port()) &&
            camera.shoot(QStringLiteral("16-connect-connected"), QStringLiteral("disconnectChip"));

        // While connected: the nodes view after a latency test, then with a
        // search active, and the routing view with a category switched off,
        // which asks for a reconnect.
        auto latencies = state.tunnel.testAll();
        // The latency test runs before the nodes view is opened, so its picture shows results.
        test::wait(latencies);
        ok &= camera.click(QStringLiteral("navRow1")) &&
              camera.shoot(QStringLiteral("19-nodes"), QStringLiteral("nodeGrid"));
        QObject* nodesLogic =
            camera.find(QStringLiteral("nodesView"))->property("logic").value<QObject*>();
        // Setting the query on the view's logic filters the grid; it is cleared right after the
        // shot so that later rounds start unfiltered.
        nodesLogic->setProperty("query", QStringLiteral("o"));
        ok &= camera.shoot(QStringLiteral("20-nodes-filter"), QStringLiteral("nodeGrid"));
        nodesLogic->setProperty("query", QString());
        // Switching a category off asks for a reconnect, which the routing view shows; it is
        // switched back on right after the shot so that each round starts alike.
        state.tunnel.toggleCategory(QStringLiteral("bilibili"));
        ok &= camera.click(QStringLiteral("navRow2")) &&
              camera.shoot(QStringLiteral("21-routing"), QStringLiteral("reconnectNotice"));
        state.tunnel.toggleCategory(QStringLiteral("bilibili"));
        ok &= camera.click(QStringLiteral("navRow0"));

        // Disconnecting first lets the next click on the ring start a fresh connection, which the
        // 503 then makes fail.
        auto disconnect = state.tunnel.disconnect();
        test::wait(disconnect);
        ok &= postHook(origin, QStringLiteral("/dev/faults"),
                       {{"path", "/api/v1/config"}, {"status", 503}}) &&
              camera.click(QStringLiteral("connectRing")) &&
              camera.shoot(QStringLiteral("17-connect-failed"), QStringLiteral("dialogAction0"));
        camera.pressEscape();
        // A second disconnect after the failure brings the tunnel back to its idle phase before
        // the renewal case.
        auto reset = state.tunnel.disconnect();
        test::wait(reset);
        // With the plan expired and the session refreshed, clicking the ring shows the renewal
        // prompt instead of connecting.
        ok &= postHook(origin, QStringLiteral("/dev/plan"),
                       {{"email", "demo@kenvor.dev"}, {"state", "expired"}});
        auto expired = appState.refreshSession();
        test::wait(expired);
        ok &= camera.click(QStringLiteral("connectRing")) &&
              camera.shoot(QStringLiteral("18-renewal"), QStringLiteral("dialogAction0"));
        camera.pressEscape();
        // The plan is made active again before the account pages, which start from an active plan.
        ok &= postHook(origin, QStringLiteral("/dev/plan"),
                       {{"email", "demo@kenvor.dev"}, {"state", "active"}});
        auto active = appState.refreshSession();
        test::wait(active);

        ok &= shootAccount(camera, appState, origin);

        auto signOut = appState.logout();
        test::wait(signOut);
    }
    // One missed picture in any language is enough to make the exit status 1.
    return ok ? 0 : 1;
}
