// The account views' logic against the reference service: refreshing the
// subscription, the device list with a second device signed in by the
// command-line client, changing the password with the code from the service's
// outbox, and deleting the account.
#include <gtest/gtest.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "app/screens/change_password_logic.h"
#include "app/screens/delete_account_logic.h"
#include "app/screens/devices_logic.h"
#include "app/screens/subscription_logic.h"
#include "tests/app/service/dev_service.h"

namespace kenvor {
namespace {

using test::kEmail;
using test::kPassword;
using test::wait;

// Stands in for the window's toast messenger: keeps what it was asked to show.
class RecordingMessenger : public QObject {
    Q_OBJECT

public:
    // Invoked by name by the logic under test. Recording the text lets tests check exactly which
    // messages a kick produced.
    Q_INVOKABLE void show(const QVariant& message) { shown << message.toString(); }

    QStringList shown;
};

// Each test starts from a fresh account on the reference service, signed in through a DesktopState
// that uses English.
class AccountServiceTest : public test::DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        createAccount(kEmail, kPassword);
        desktop = std::make_unique<DesktopState>(secrets());
        desktop->locale.useForThisRun(AppLocale::en);
        // Signing in last, after the account exists and the locale is set, so every test begins
        // signed in.
        signIn();
    }
    void TearDown() override {
        // SetUp may stop before desktop is made, so teardown checks it before disposing the app
        // state.
        if (desktop)
            desktop->appState.dispose();
    }

    AppState& appState() { return desktop->appState; }

    void signIn() {
        auto login = appState().login(kEmail, kPassword, false);
        wait(login);
        ASSERT_EQ(appState().status(), AuthStatus::signedIn);
    }

    // Whether a fresh client signs in with this password.
    bool signsIn(const QString& password) {
        // A separate client with an in-memory secret slot, so checking a password never replaces
        // the desktop state's own sign-in.
        ApiClient client(std::make_unique<TokenStore>(
            std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>())));
        Api api(client);
        try {
            auto login = api.login(kEmail, password);
            wait(login);
            return true;
        } catch (const ApiError& error) {
            // Only a credentials refusal counts as false. Any other API error fails the test while
            // still returning false.
            EXPECT_EQ(error.code(), "invalid_credentials");
            return false;
        }
    }

    void setPlan(const Json& plan) {
        // The hook needs the account's email to know whose plan to set.
        Json body = plan;
        body["email"] = kEmail.toStdString();
        hook("POST", "/dev/plan", body);
    }

    std::unique_ptr<DesktopState> desktop;
};

TEST_F(AccountServiceTest, RefreshShowsTheNewPlanOneAtATimeAndKeepsItWhenItFails) {
    SubscriptionLogic logic;
    logic.setApp(&desktop->context);
    QSignalSpy toasts(&logic, &SubscriptionLogic::toast);
    EXPECT_EQ(logic.statusText(), "Active");
    EXPECT_TRUE(logic.planActive());
    EXPECT_EQ(logic.lockedProvider(), "");

    // The provider is sent with spaces and a capital, showing that the display keeps it as sent
    // while the lock normalises it.
    setPlan({{"state", "grace"}, {"autoRenewProvider", " Apple "}});
    // Counting from here covers only the refreshes below.
    resetRequestCounts();
    auto first = logic.refreshSession();
    EXPECT_TRUE(logic.refreshing());
    // Issued while the first runs, so it must return without a request. That is why the count
    // below is one and only one toast appears.
    auto second = logic.refreshSession();  // while the first runs: nothing
    wait(second);
    wait(first);
    EXPECT_FALSE(logic.refreshing());
    EXPECT_EQ(requestCount("/api/v1/subscription"), 1);
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts.takeFirst().at(0).toString(), "Refreshed");
    EXPECT_EQ(logic.statusText(), "Grace period");
    EXPECT_EQ(logic.statusTone(), SubscriptionLogic::Tone::Warn);
    EXPECT_TRUE(logic.planActive());
    EXPECT_EQ(logic.autoRenewText(), " Apple ");
    EXPECT_EQ(logic.lockedProvider(), "apple");
    EXPECT_TRUE(logic.lockedNotice().startsWith("Your subscription is managed by Apple."));

    // With /me failing, the refresh fails as a whole and the last good plan stays on screen.
    fault("/api/v1/me", 500, R"({"code":"internal","message":"Down"})");
    auto failing = logic.refreshSession();
    wait(failing);
    ASSERT_EQ(toasts.size(), 1);
    EXPECT_EQ(toasts.takeFirst().at(0).toString(), "Refresh failed, try again");
    EXPECT_EQ(logic.statusText(), "Grace period");
    EXPECT_FALSE(logic.refreshing());
}

// Runs the command-line client in a home of its own, as a second device.
class SecondDevice {
public:
    explicit SecondDevice(QString origin) : _origin(std::move(origin)) {}

    // Exit code, standard output and standard error.
    std::tuple<int, QString, QString> run(const QStringList& args, const QString& input = {}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // HOME and the XDG directories point into a temporary directory, so the client keeps its
        // sign-in apart from the user's and from other runs.
        env.insert("HOME", _home.path());
        env.insert("XDG_CONFIG_HOME", _home.path() + "/.config");
        env.insert("XDG_DATA_HOME", _home.path() + "/.local/share");
        env.insert("XDG_CACHE_HOME", _home.path() + "/.cache");
        // Removing the session bus address keeps the client off the user's desktop session.
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        process.setProcessEnvironment(env);
        process.start(qEnvironmentVariable("KENVOR_BIN_DIR") + "/kenvor",
                      QStringList{"--lang", "en", "--service-origin", _origin} + args);
        // Standard input carries answers to prompts, such as the password followed by a newline.
        // Closing it ends the input.
        process.write(input.toUtf8());
        process.closeWriteChannel();
        // Sixty seconds at most. On timeout the test records a failure and still reads whatever
        // output was written.
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }

private:
    QString _origin;
    QTemporaryDir _home;
};

TEST_F(AccountServiceTest, DeviceListShowsASecondDeviceAndTakesItOffline) {
    SecondDevice cli(AppConfig::webOrigin());
    // The password goes in through standard input, so the second device signs in to the same
    // account.
    const auto [loginCode, loginOut, loginErr] = cli.run({"login", kEmail}, kPassword + "\n");
    ASSERT_EQ(loginCode, 0) << loginErr.toStdString();
    const auto [signedInCode, signedInOut, signedInErr] = cli.run({"status"});
    ASSERT_EQ(signedInCode, 0) << signedInErr.toStdString();

    DevicesLogic logic;
    logic.setApp(&desktop->context);
    // Before any load the page shows its waiting state.
    EXPECT_EQ(logic.body(), DevicesLogic::Body::Waiting);
    auto load = logic.load();
    wait(load);
    ASSERT_EQ(logic.body(), DevicesLogic::Body::List);
    const QVariantList cards = logic.devices();
    // One card for the desktop state signed in by SetUp, and one for the command-line client.
    ASSERT_EQ(cards.size(), 2);
    QVariantMap own;
    QVariantMap other;
    for (const QVariant& card : cards)
        (card.toMap().value("own").toBool() ? own : other) = card.toMap();
    ASSERT_FALSE(own.isEmpty());
    ASSERT_FALSE(other.isEmpty());
    EXPECT_EQ(own.value("icon"), "computer");
    // The account's plan here allows three devices, and the header ends with that limit.
    EXPECT_TRUE(logic.headerDescription().endsWith(" · up to 3 devices"));

    // While one device is being taken offline a second kick does nothing.
    hook("POST", "/dev/faults",
         {{"path", "/api/v1/devices/" + other.value("id").toString().toStdString()},
          {"method", "DELETE"},
          {"delayMs", 300}});
    // The hook above delays the DELETE for the other device by 300 ms, leaving time for a second
    // kick while the first is busy.
    resetRequestCounts();
    RecordingMessenger messenger;
    auto kick = logic.takeOffline(other.value("id").toString(), &messenger);
    EXPECT_TRUE(logic.busy());
    // Rejected because a kick is in progress: there is no request for the own device and no
    // message.
    auto again = logic.takeOffline(own.value("id").toString(), &messenger);
    wait(again);
    wait(kick);
    EXPECT_FALSE(logic.busy());
    EXPECT_TRUE(messenger.shown.isEmpty());
    EXPECT_EQ(requestCount("/api/v1/devices/" + own.value("id").toString()), 0);
    // The list reloads by itself.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logic.body() == DevicesLogic::Body::List && logic.devices().size() == 1; },
        20000));
    EXPECT_TRUE(logic.devices().first().toMap().value("own").toBool());

    const auto [statusCode, statusOut, statusErr] = cli.run({"status"});
    // Exit code 3 with both messages: the client learns its device was removed and reports that it
    // is signed out.
    EXPECT_EQ(statusCode, 3) << statusOut.toStdString();
    // The service no longer takes the second device's sign-in, and says why.
    EXPECT_TRUE(statusErr.contains("This device was removed from your account."))
        << statusErr.toStdString();
    EXPECT_TRUE(statusErr.contains("Not signed in.")) << statusErr.toStdString();

    // A failed kick leaves the list and tells the messenger.
    fault("/api/v1/devices/" + own.value("id").toString(), 409,
          R"({"code":"conflict","message":"Not now"})");
    // The 409 answer's message is what the messenger shows, and the list keeps its one card.
    auto failing = logic.takeOffline(own.value("id").toString(), &messenger);
    wait(failing);
    EXPECT_EQ(messenger.shown, QStringList({"Not now"}));
    EXPECT_EQ(logic.devices().size(), 1);
    EXPECT_FALSE(logic.busy());
}

TEST_F(AccountServiceTest, DeviceListFailureOffersItsMessage) {
    DevicesLogic logic;
    logic.setApp(&desktop->context);
    fault("/api/v1/devices", 503, R"({"code":"unavailable","message":"Try later"})");
    auto load = logic.load();
    wait(load);
    EXPECT_EQ(logic.body(), DevicesLogic::Body::Failed);
    // The service's message is kept for the failed page. The retry then gets the list, so the
    // injected fault covered one request.
    EXPECT_EQ(logic.loadError(), "Try later");
    auto retry = logic.load();
    wait(retry);
    EXPECT_EQ(logic.body(), DevicesLogic::Body::List);
}

// The page's logic ends with the page: a late list is dropped, and a failed
// kick still reaches the messenger the page handed over.
TEST_F(AccountServiceTest, DeviceAnswersAfterThePageClosedTouchNothingButTheMessenger) {
    // Delaying the list keeps the load pending while the page's logic is destroyed.
    hook("POST", "/dev/faults", {{"path", "/api/v1/devices"}, {"delayMs", 300}});
    auto logic = std::make_unique<DevicesLogic>();
    logic->setApp(&desktop->context);
    auto load = logic->load();
    // Destroyed before the answer arrives. Waiting afterwards must not touch the freed logic.
    logic.reset();
    wait(load);

    logic = std::make_unique<DevicesLogic>();
    logic->setApp(&desktop->context);
    fault("/api/v1/devices/gone", 404, R"({"code":"not_found","message":"No such device"})");
    RecordingMessenger messenger;
    auto kick = logic->takeOffline("gone", &messenger);
    // Destroyed mid-request. The messenger, owned by the test, still gets the 404 message.
    logic.reset();
    wait(kick);
    EXPECT_EQ(messenger.shown, QStringList({"No such device"}));
}

TEST_F(AccountServiceTest, ChangePasswordChecksTheFormWithoutARequest) {
    const struct {
        const char* code;
        const char* password;
        const char* errorKey;
    } cases[] = {
        {"", "secret456", "auth.codeRequired"},     {"   ", "secret456", "auth.codeRequired"},
        {"123456", "abcdefgh", "register.pwdRule"}, {"123456", "12345678", "register.pwdRule"},
        {"123456", "abc1234", "register.pwdRule"},
    };
    // Every case fails inside the form, and none may reach the service. The failures are an empty
    // or blank code, a password of letters only or digits only, or one of seven characters even
    // with both.
    resetRequestCounts();
    for (const auto& c : cases) {
        // A fresh form for each case, so no earlier error lingers.
        ChangePasswordLogic form(appState());
        form.setCode(c.code);
        form.setPassword(c.password);
        auto change = form.changePassword();
        wait(change);
        EXPECT_EQ(form.error(), trg(c.errorKey)) << c.code << " " << c.password;
        EXPECT_FALSE(form.busy());
    }
    EXPECT_EQ(requestCount("/api/v1/account/change-password"), 0);
}

TEST_F(AccountServiceTest, ChangePasswordWithTheMailedCodeSignsOut) {
    ChangePasswordLogic form(appState());
    EXPECT_TRUE(form.hasEmail());
    QSignalSpy notices(&form, &ChangePasswordLogic::notice);
    QSignalSpy finished(&form, &ChangePasswordLogic::finished);
    auto send = form.sendCode();
    // sendCode's result says whether a code was sent. The service's outbox then holds the code for
    // lastCode.
    ASSERT_TRUE(wait(send));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.takeFirst().at(0).toString(), trg("auth.codeSent"));

    // A wrong code is the service's message, and the user stays signed in.
    form.setCode("000000");
    form.setPassword("newpass123");
    auto wrong = form.changePassword();
    wait(wrong);
    EXPECT_FALSE(form.error().isEmpty());
    EXPECT_EQ(appState().status(), AuthStatus::signedIn);

    // The mailed code with spaces around it: the form trims it before sending.
    form.setCode("  " + lastCode(kEmail, "change") + " ");
    auto change = form.changePassword();
    wait(change);
    EXPECT_EQ(form.error(), "");
    EXPECT_EQ(finished.size(), 1);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.takeFirst().at(0).toString(), "Password changed — please sign in again");
    // A successful change signs the desktop out, and afterwards only the new password signs in.
    EXPECT_EQ(appState().status(), AuthStatus::signedOut);
    EXPECT_TRUE(signsIn("newpass123"));
    EXPECT_FALSE(signsIn(kPassword));
}

TEST_F(AccountServiceTest, ChangePasswordWithoutEmailSendsNothing) {
    // A 200 fault on /me answers with a profile that has a phone but no email, so the refresh
    // leaves the state without one.
    fault("/api/v1/me", 200, R"({"id":"u1","nickname":"Phone user","phone":"+85200000000"})");
    auto refresh = appState().refreshSession();
    wait(refresh);
    ChangePasswordLogic form(appState());
    EXPECT_FALSE(form.hasEmail());
    resetRequestCounts();
    auto send = form.sendCode();
    // sendCode returns false and sets the no-email error before making any request.
    EXPECT_FALSE(wait(send));
    EXPECT_EQ(form.error(), trg("changepwd.noEmail"));
    EXPECT_EQ(requestCount("/api/v1/auth/send-code"), 0);
}

TEST_F(AccountServiceTest, DeleteAccountWaitsForTheAppleAcknowledgementThenSignsOut) {
    setPlan({{"state", "active"}, {"autoRenewProvider", "apple"}});
    auto refresh = appState().refreshSession();
    wait(refresh);
    DeleteAccountLogic logic;
    logic.setApp(&desktop->context);
    QSignalSpy finished(&logic, &DeleteAccountLogic::finished);
    EXPECT_TRUE(logic.appleAutoRenew());
    // An active Apple plan blocks deletion until the user acknowledges it.
    EXPECT_FALSE(logic.canDelete());
    resetRequestCounts();
    auto refused = logic.deleteAccount();
    wait(refused);
    // The refused delete never reaches /api/v1/me.
    EXPECT_EQ(requestCount("/api/v1/me"), 0);

    logic.setAcknowledged(true);
    EXPECT_TRUE(logic.canDelete());
    // A failing delete shows the service's message, keeps the user signed in and does not emit
    // finished.
    fault("/api/v1/me", 500, R"({"code":"internal","message":"Not deleted"})");
    auto failing = logic.deleteAccount();
    wait(failing);
    EXPECT_EQ(logic.error(), "Not deleted");
    EXPECT_FALSE(logic.busy());
    EXPECT_EQ(appState().status(), AuthStatus::signedIn);
    EXPECT_EQ(finished.size(), 0);

    // The same logic retries after the failure and succeeds.
    auto remove = logic.deleteAccount();
    wait(remove);
    EXPECT_EQ(logic.error(), "");
    EXPECT_EQ(finished.size(), 1);
    EXPECT_EQ(appState().status(), AuthStatus::signedOut);
    // The account is gone, so its old password no longer signs in.
    EXPECT_FALSE(signsIn(kPassword));
}

TEST_F(AccountServiceTest, DeleteAccountOfAnExpiredApplePlanNeedsNoAcknowledgement) {
    setPlan({{"state", "expired"}, {"autoRenewProvider", "apple"}});
    auto refresh = appState().refreshSession();
    wait(refresh);
    DeleteAccountLogic logic;
    logic.setApp(&desktop->context);
    // An expired plan is not an Apple renewal, so deletion needs no acknowledgement.
    EXPECT_FALSE(logic.appleAutoRenew());
    EXPECT_TRUE(logic.canDelete());
}

}  // namespace
}  // namespace kenvor

#include "account_service_test.moc"
