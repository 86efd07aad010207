// The sign-in gate's logic over real state holders: a reference service on an
// ephemeral port and the proxy core of this build behind the tunnel.
#include "app/main/gate.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include "app/core/i18n.h"
#include "app/core/updater.h"
#include "app/tunnel/tunnel_backend.h"
#include "tests/app/service/dev_service.h"
#include "tests/app/wait_until.h"

namespace kenvor::test {
namespace {

using Phase = TunnelController::TunnelPhase;

// The request paths the tests count. Each connection fetches the config once, as the
// connect-on-launch test counts, and resuming fetches both the session check and the profile.
const QString kConfigPath = QStringLiteral("/api/v1/config");
const QString kSessionCheckPath = QStringLiteral("/api/v1/session/check");
const QString kVersionsPath = QStringLiteral("/api/v1/app/versions");
const QString kMePath = QStringLiteral("/api/v1/me");

// One alert the gate asked the view to show.
struct Alert {
    // Fields in the order of the alertRequested arguments.
    QString title;
    QString message;
    QString icon;
    QColor accent;
    QString confirm;
};

class GateTest : public DevServiceTest {
protected:
    // The proxy is copied into a folder of its own so that the tunnel backend built over that
    // folder finds it. The account exists before the state starts, and the gate is wired last.
    void SetUp() override {
        DevServiceTest::SetUp();
        ASSERT_TRUE(_appFolder.isValid());
        const QString proxy = qEnvironmentVariable("KENVOR_BIN_DIR") + "/kenvor-proxy";
        ASSERT_TRUE(QFile::copy(proxy, _appFolder.filePath("kenvor-proxy"))) << proxy.toStdString();
        createAccount(kEmail, kPassword);
        state = std::make_unique<AppState>(secrets());
        tunnel = std::make_unique<TunnelController>(state->api(),
                                                    createTunnelBackend(_appFolder.path()));
        wait(state->bootstrap());
        gate = std::make_unique<Gate>();
        gate->setAppState(state.get());
        gate->setTunnel(tunnel.get());
        // Records the tunnel phase at the moment the gate asks to quit, instead of ending the test
        // process.
        gate->quitApplication = [this] { quitPhases.append(tunnel->phase()); };
        // With the gate as the context object, these connections end when the gate is destroyed.
        QObject::connect(gate.get(), &Gate::alertRequested, gate.get(),
                         [this](const QString& title, const QString& message, const QString& icon,
                                const QColor& accent, const QString& confirm) {
                             alerts.append({title, message, icon, accent, confirm});
                         });
        QObject::connect(gate.get(), &Gate::renewRequested, gate.get(),
                         [this](const QString& key) { renewals.append(key); });
    }

    // The gate goes first so that no further state change reaches it while the tunnel disconnects
    // and the state is disposed. The null checks cover a SetUp that stopped at an ASSERT.
    void TearDown() override {
        gate.reset();
        if (tunnel) {
            wait(tunnel->disconnect());
            tunnel->dispose();
        }
        tunnel.reset();
        if (state)
            state->dispose();
    }

    void signIn() {
        wait(state->login(kEmail, kPassword, true));
        ASSERT_EQ(state->status(), AuthStatus::signedIn);
    }
    void signOut() {
        wait(state->logout());
        ASSERT_EQ(state->status(), AuthStatus::signedOut);
    }
    void setPlan(const std::string& plan) {
        // Sets the account's plan on the reference service, for example "active" or "expired".
        hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", plan}});
    }
    // The next device check answers `reason`.
    void rejectNextCheck(const std::string& reason) {
        // HTTP 200 with ok false: a rejection carrying a reason, not a transport error.
        fault(kSessionCheckPath, 200,
              Json{{"ok", false}, {"reason", reason}, {"expiresAt", nullptr}}.dump());
    }
    bool waitForPhase(Phase phase) {
        return waitUntil([&] { return tunnel->phase() == phase; });
    }
    bool waitForAlert(int count = 1) {
        // At least count, so an extra alert cannot make it time out; tests that care check the
        // exact size.
        return waitUntil([&] { return alerts.size() >= count; });
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<TunnelController> tunnel;
    std::unique_ptr<Gate> gate;
    QList<Alert> alerts;
    QStringList renewals;
    QList<Phase> quitPhases;

private:
    QTemporaryDir _appFolder;
};

// The page stays "unknown" until initState, then follows the status. The entitlement poll runs
// only while signed in.
TEST_F(GateTest, PageFollowsTheStatus) {
    EXPECT_EQ(gate->page(), QStringLiteral("unknown"));
    gate->initState();
    EXPECT_EQ(gate->page(), QStringLiteral("signedOut"));
    signIn();
    EXPECT_EQ(gate->page(), QStringLiteral("signedIn"));
    EXPECT_TRUE(gate->entitlementPollRunning());
    signOut();
    EXPECT_EQ(gate->page(), QStringLiteral("signedOut"));
    EXPECT_FALSE(gate->entitlementPollRunning());
}

// The gate connects once per signed-in period. The refresh re-notifies the same period, and a
// config count that stays at 1 shows that no second connection started. Signing out clears the
// flag, so the next sign-in connects again and the count reaches 2.
TEST_F(GateTest, ConnectsOnLaunchOncePerSignedInPeriod) {
    tunnel->setConnectOnLaunch(true);
    gate->initState();
    signIn();
    ASSERT_TRUE(waitForPhase(Phase::Connected))
        << tunnel->errorMessage().value_or("").toStdString();
    EXPECT_TRUE(gate->autoConnectTried());
    // More notifications in the same period do not connect again.
    wait(tunnel->disconnect());
    wait(state->refreshSession());
    // Gives any unwanted connection time to show up before the checks.
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(tunnel->phase(), Phase::Disconnected);
    EXPECT_EQ(requestCount(kConfigPath), 1);

    signOut();
    EXPECT_FALSE(gate->autoConnectTried());
    signIn();
    ASSERT_TRUE(waitForPhase(Phase::Connected));
    EXPECT_EQ(requestCount(kConfigPath), 2);
}

TEST_F(GateTest, SigningOutDisconnects) {
    gate->initState();
    signIn();
    wait(tunnel->connect());
    ASSERT_EQ(tunnel->phase(), Phase::Connected);
    signOut();
    EXPECT_TRUE(waitForPhase(Phase::Disconnected));
}

// Signed in on an expired plan: no connection is attempted and no config is fetched. Once the plan
// is active, the refresh connects, because no attempt was used up earlier. Expiring it again
// disconnects while the sign-in stays.
TEST_F(GateTest, InactivePlanNeitherConnectsNorStaysConnected) {
    tunnel->setConnectOnLaunch(true);
    setPlan("expired");
    gate->initState();
    signIn();
    spin(std::chrono::milliseconds(500));
    EXPECT_FALSE(gate->autoConnectTried());
    EXPECT_EQ(requestCount(kConfigPath), 0);

    setPlan("active");
    wait(state->refreshSession());
    ASSERT_TRUE(waitForPhase(Phase::Connected));
    setPlan("expired");
    wait(state->refreshSession());
    EXPECT_TRUE(waitForPhase(Phase::Disconnected));
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
}

// Every reason gets the same accent and the relogin button, but its own title, message and icon.
// The reason is consumed once shown, and after alertClosed the 100 ms spin must bring no second
// alert.
TEST_F(GateTest, SignOutReasonsShowTheirAlertOnce) {
    struct Case {
        std::string reason;
        const char* title;
        const char* message;
        const char* icon;
    };
    const QList<Case> cases = {
        {"device_revoked", "session.revokedTitle", "session.device_revoked", "phonelink_erase"},
        {"banned", "session.bannedTitle", "session.banned", "block"},
        {"moved_away", "session.expiredTitle", "session.signed_out", "logout"},
    };
    gate->initState();
    // The gate stays initialized across cases, and each round signs in again because the previous
    // one ended signed out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        alerts.clear();
        signIn();
        rejectNextCheck(c.reason);
        wait(state->verifyDevice());
        EXPECT_EQ(state->status(), AuthStatus::signedOut);
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alerts[0].title, trg(QLatin1String(c.title)));
        EXPECT_EQ(alerts[0].message, trg(QLatin1String(c.message)));
        EXPECT_EQ(alerts[0].icon, QLatin1String(c.icon));
        EXPECT_EQ(alerts[0].accent, QColor(0xE5, 0x20, 0x20));
        EXPECT_EQ(alerts[0].confirm, trg("session.relogin"));
        EXPECT_FALSE(state->signOutReason().has_value());
        EXPECT_TRUE(gate->dialogShowing());
        gate->alertClosed();
        EXPECT_FALSE(gate->dialogShowing());
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(alerts.size(), 1);
    }
}

// The refresh call itself throws on the 401, yet the gate still shows the expired alert and
// returns to signedOut.
TEST_F(GateTest, TokensThatCannotBeRefreshedEndInTheExpiredAlert) {
    gate->initState();
    signIn();
    expireTokens(kEmail);
    fault(QStringLiteral("/api/v1/auth/refresh"), 401,
          R"({"code":"invalid_token","message":"The refresh token is not valid."})");
    EXPECT_ANY_THROW(wait(state->refreshSession()));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alerts[0].title, trg("session.expiredTitle"));
    EXPECT_EQ(alerts[0].message, trg("session.signed_out"));
    EXPECT_EQ(gate->page(), QStringLiteral("signedOut"));
}

// A 200 ms heartbeat brings the rejected check soon after connecting. "expired" keeps the sign-in
// and asks once for a renewal after the alert closes. An unknown reason signs out with the generic
// message and asks for no renewal. Both use the invalid-session title.
TEST_F(GateTest, HeartbeatReasonsDuringAConnection) {
    struct Case {
        std::string reason;
        QString message;
        const char* icon;
        QColor accent;
        const char* confirm;
        AuthStatus after;
    };
    const QList<Case> cases = {
        {"expired", trg("session.expired"), "lock_clock", QColor(0xEF, 0x91, 0x00), "connect.renew",
         AuthStatus::signedIn},
        {"no_such_reason", trg("session.signed_out"), "logout", QColor(0xE5, 0x20, 0x20),
         "session.relogin", AuthStatus::signedOut},
    };
    TunnelController::Timing timing;
    timing.heartbeat = std::chrono::milliseconds(200);
    tunnel->setTiming(timing);
    gate->initState();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        alerts.clear();
        renewals.clear();
        // After the "expired" case the client is still signed in, so it signs in only when the
        // previous case signed out.
        if (state->status() != AuthStatus::signedIn)
            signIn();
        rejectNextCheck(c.reason);
        wait(tunnel->connect());
        ASSERT_TRUE(waitForAlert());
        EXPECT_EQ(alerts[0].title, trg("session.invalidTitle"));
        EXPECT_EQ(alerts[0].message, c.message);
        EXPECT_EQ(alerts[0].icon, QLatin1String(c.icon));
        EXPECT_EQ(alerts[0].accent, c.accent);
        EXPECT_EQ(alerts[0].confirm, trg(QLatin1String(c.confirm)));
        // The invalid-session state is consumed once its alert is raised.
        EXPECT_FALSE(tunnel->sessionInvalid().has_value());
        gate->alertClosed();
        // Waits rather than checking at once, because closing may finish asynchronously.
        EXPECT_TRUE(waitUntil([&] { return !gate->dialogShowing(); }));
        EXPECT_EQ(state->status(), c.after);
        EXPECT_EQ(renewals.size(), c.after == AuthStatus::signedIn ? 1 : 0);
        wait(tunnel->disconnect());
    }
}

// Disposing right after the revocation means the queued alert must never reach the view.
TEST_F(GateTest, AlertsOfAGateNoLongerShownAreDropped) {
    gate->initState();
    signIn();
    rejectNextCheck("device_revoked");
    wait(state->verifyDevice());
    gate->dispose();
    spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(alerts.isEmpty());
    EXPECT_FALSE(gate->dialogShowing());
}

// The service offers 9.9.9 and the substitute updater reports 1.0.0. A second checkUpdate after
// sign-in cycles must fetch no versions and open no second dialog.
TEST_F(GateTest, ChecksForAnUpdateOncePerProcess) {
    hook("POST", "/dev/releases", {{"platform", Updater::kPlatform}, {"version", "9.9.9"}});
    QList<UpdateDialogModel*> dialogs;
    QObject::connect(gate.get(), &Gate::updateAvailable, gate.get(),
                     [&](UpdateDialogModel* dialog) { dialogs.append(dialog); });
    gate->makeUpdater = [](Api& api) {
        return std::make_unique<Updater>(
            releasesOf(api), [](const QString&) {}, [] { return QStringLiteral("1.0.0"); });
    };
    gate->initState();
    gate->checkUpdate();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.isEmpty(); }));
    EXPECT_EQ(dialogs[0]->latestVersion(), QStringLiteral("9.9.9"));
    EXPECT_EQ(dialogs[0]->currentVersion(), QStringLiteral("1.0.0"));
    signIn();
    signOut();
    signIn();
    gate->checkUpdate();
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(requestCount(kVersionsPath), 1);
    EXPECT_EQ(dialogs.size(), 1);
}

TEST_F(GateTest, ResumeRefreshesWhileSignedIn) {
    gate->initState();
    signIn();
    // Counts start after sign-in, so only the lifecycle's requests are counted.
    resetRequestCounts();
    // The first Active is the launch and triggers nothing. Only a return from Inactive fetches one
    // session check and one profile.
    gate->didChangeAppLifecycleState(Qt::ApplicationActive);  // the start
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(requestCount(kSessionCheckPath), 0);
    gate->didChangeAppLifecycleState(Qt::ApplicationInactive);
    gate->didChangeAppLifecycleState(Qt::ApplicationActive);
    EXPECT_TRUE(waitUntil(
        [&] { return requestCount(kSessionCheckPath) == 1 && requestCount(kMePath) == 1; }));
}

TEST_F(GateTest, PollRefreshesWhileSignedIn) {
    // The interval is static and shared by every Gate, hence the reset at the end.
    Gate::setEntitlementPollInterval(std::chrono::milliseconds(200));
    gate->initState();
    signIn();
    resetRequestCounts();
    EXPECT_TRUE(waitUntil([&] { return requestCount(kSessionCheckPath) >= 2; }));
    signOut();
    // Lets a tick that was already running finish before the counts reset; the following 600 ms
    // cover three intervals with no check.
    spin(std::chrono::milliseconds(100));
    resetRequestCounts();
    spin(std::chrono::milliseconds(600));
    EXPECT_EQ(requestCount(kSessionCheckPath), 0);
    Gate::setEntitlementPollInterval(Gate::kEntitlementPollInterval);
}

TEST_F(GateTest, ADeviceRevokedElsewhereIsToldAsRevokedAtTheNextTick) {
    Gate::setEntitlementPollInterval(std::chrono::milliseconds(200));
    gate->initState();
    signIn();
    // Revokes this client's own device, so the next poll tick learns of it.
    hook("POST", "/dev/revoke-device",
         {{"email", kEmail.toStdString()}, {"deviceId", deviceId()->toStdString()}});
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alerts[0].title, trg("session.revokedTitle"));
    EXPECT_EQ(alerts[0].message, trg("session.device_revoked"));
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    Gate::setEntitlementPollInterval(Gate::kEntitlementPollInterval);
}

TEST_F(GateTest, ExitDisconnectsBeforeTheAppEnds) {
    gate->initState();
    signIn();
    wait(tunnel->connect());
    ASSERT_EQ(tunnel->phase(), Phase::Connected);
    // A single recorded phase, Disconnected, shows that the gate disconnected before calling
    // quitApplication and called it exactly once.
    wait(gate->didRequestAppExit());
    EXPECT_EQ(quitPhases, QList<Phase>{Phase::Disconnected});
}

}  // namespace
}  // namespace kenvor::test
