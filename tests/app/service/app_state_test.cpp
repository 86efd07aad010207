/*
 * Runs AppState against the reference service that DevServiceTest provides, and each test starts
 * from a freshly created account and a newly started state. The tests drive the state's coroutines
 * to completion with wait, then check the status, the sign-out reason, the loaded user data and
 * whether slot->text holds a stored token pair. start builds another state over the same secrets,
 * so a second state created after sign-in bootstraps from exactly what the first one stored.
 * Failures injected with fault or dropConnection persist until clearFaults, so looped cases clear
 * them before the next case.
 */
#include <gtest/gtest.h>

#include "app/state/app_state.h"
#include "dev_service.h"

// The application state against the reference service: start-up, sign-in
// with and without remember-me, sign-out, device checks and the background
// refreshes.

namespace kenvor {
namespace {

using test::wait;

using test::kEmail;
using test::kPassword;

class AppStateTest : public test::DevServiceTest {
protected:
    // The base setup has to run before createAccount. The state is built after the account exists,
    // so every test begins with status unknown and nothing signed in.
    void SetUp() override {
        DevServiceTest::SetUp();
        createAccount(kEmail, kPassword);
        state = start();
    }

    // An application state over the shared token slot, as after a (re)start.
    std::unique_ptr<AppState> start() {
        auto created = std::make_unique<AppState>(secrets());
        // Every changed emission from any state made here is counted. Tests reset notifications to
        // zero before the step whose emissions they measure.
        QObject::connect(created.get(), &AppState::changed, [this] { ++notifications; });
        return created;
    }

    // remember decides whether the token pair goes into the shared slot. The ASSERT only returns
    // from this helper, so the calling test body keeps running after a failed sign-in.
    void signIn(bool remember = true) {
        wait(state->login(kEmail, kPassword, remember));
        ASSERT_EQ(state->status(), AuthStatus::signedIn);
    }

    std::unique_ptr<AppState> state;
    int notifications = 0;
};

TEST_F(AppStateTest, StartsSignedOutWithoutAStoredPair) {
    EXPECT_EQ(state->status(), AuthStatus::unknown);
    // With an empty slot, bootstrap moves the status from unknown to signedOut. It emits exactly
    // one change and sets no reason, because no signed-in period ended.
    wait(state->bootstrap());
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_EQ(notifications, 1);
    EXPECT_FALSE(state->signOutReason().has_value());
}

TEST_F(AppStateTest, SignInLoadsTheUserAndRestartsSignedIn) {
    signIn();
    ASSERT_TRUE(state->user().has_value());
    EXPECT_EQ(state->user()->email, kEmail);
    ASSERT_TRUE(state->entitlement().has_value());
    EXPECT_TRUE(state->entitlement()->isActive());
    EXPECT_TRUE(state->usage().has_value());
    EXPECT_FALSE(state->sessionIsEphemeral());
    EXPECT_TRUE(slot->text.has_value());
    // The same values are read through the Qt property system, where user is exposed as a map
    // keyed by field name.
    EXPECT_EQ(state->property("status").value<AuthStatus>(), AuthStatus::signedIn);
    EXPECT_EQ(state->property("user").toMap().value("email"), kEmail);

    // A new state reading the same slot acts as a restart, so being signed in here depends only on
    // the pair the first state stored.
    auto restarted = start();
    wait(restarted->bootstrap());
    EXPECT_EQ(restarted->status(), AuthStatus::signedIn);
    ASSERT_TRUE(restarted->user().has_value());
    EXPECT_EQ(restarted->user()->email, kEmail);
}

TEST_F(AppStateTest, WithoutRememberMeNothingIsStoredAndARestartIsSignedOut) {
    signIn(false);
    EXPECT_TRUE(state->sessionIsEphemeral());
    EXPECT_FALSE(slot->text.has_value());

    // A refresh of the expired pair is not stored either.
    expireTokens(kEmail);
    // The counts are reset so the check below sees only the renewal triggered here, which is one
    // call to the refresh endpoint.
    resetRequestCounts();
    wait(state->refreshSession());
    EXPECT_EQ(requestCount("/api/v1/auth/refresh"), 1);
    EXPECT_FALSE(slot->text.has_value());

    auto restarted = start();
    wait(restarted->bootstrap());
    EXPECT_EQ(restarted->status(), AuthStatus::signedOut);
}

TEST_F(AppStateTest, AStartWithoutNetworkKeepsTheStoredPair) {
    signIn();
    const QString stored = *slot->text;
    const QString origin = AppConfig::webOrigin();

    // There are two offline starts. The false pass uses an origin where nothing answers, and the
    // true pass uses the real origin with the /me connection dropped. In both passes the status
    // ends signedOut without a reason, and the stored pair stays unchanged.
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "connection dropped" : "nothing listening");
        if (dropped) {
            // The origin must be restored first, because the false pass pointed it elsewhere.
            AppConfig::setWebOrigin(origin);
            dropConnection("/api/v1/me");
        } else {
            AppConfig::setWebOrigin("http://127.0.0.1:9");
        }
        auto offline = start();
        wait(offline->bootstrap());
        EXPECT_EQ(offline->status(), AuthStatus::signedOut);
        EXPECT_FALSE(offline->signOutReason().has_value());
        EXPECT_EQ(slot->text, stored);
    }

    // With the service back, the kept sign-in is restored.
    clearFaults();
    auto online = start();
    wait(online->bootstrap());
    EXPECT_EQ(online->status(), AuthStatus::signedIn);
}

TEST_F(AppStateTest, AStartWhoseStoredPairTheServiceRejectsErasesIt) {
    // Each case rejects the stored pair in a different way: unknown tokens in the slot, a 500 from
    // /me, a /me reply that is not an object, or a failing entitlement call. Every case must end
    // signed out with the slot erased.
    const struct {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"unknown tokens", [&] { slot->text = R"({"accessToken":"x","refreshToken":"y"})"; }},
        {"server error", [&] { fault("/api/v1/me", 500, R"({"code": "internal"})"); }},
        {"reply that does not decode", [&] { fault("/api/v1/me", 200, "[]"); }},
        {"entitlement error", [&] { fault("/api/v1/subscription", 503, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signing in again per case stores a fresh pair, replacing the one the previous case
        // erased.
        signIn();
        c.arrange();
        auto restarted = start();
        wait(restarted->bootstrap());
        EXPECT_EQ(restarted->status(), AuthStatus::signedOut);
        EXPECT_FALSE(slot->text.has_value());
        clearFaults();
    }
}

TEST_F(AppStateTest, ASignedInPeriodThatCannotBeRenewedEndsWithAReason) {
    signIn();
    expireTokens(kEmail);
    // The 403 on refresh makes renewal impossible. refreshSession rethrows as ApiError while still
    // ending the period with the reason "signed_out".
    fault("/api/v1/auth/refresh", 403, "{}");
    // The counter is reset so that the sign-out alone must account for at least one change.
    notifications = 0;
    EXPECT_THROW(wait(state->refreshSession()), ApiError);
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_EQ(state->signOutReason(), "signed_out");
    EXPECT_FALSE(state->user().has_value());
    EXPECT_FALSE(slot->text.has_value());
    EXPECT_GE(notifications, 1);

    state->clearSignOutReason();
    EXPECT_FALSE(state->signOutReason().has_value());
}

TEST_F(AppStateTest, DeviceChecksSignOutOnlyForRealReasons) {
    const struct {
        const char* reply;
        std::optional<QString> reason;  // none: stays signed in
    } cases[] = {
        {R"({"ok": false, "reason": "device_revoked"})", "device_revoked"},
        {R"({"ok": false, "reason": "banned"})", "banned"},
        {R"({"ok": false, "reason": "something_new"})", "something_new"},
        {R"({"ok": false, "reason": "expired"})", std::nullopt},
        {R"({"ok": false})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"ok": true})", std::nullopt},
    };
    // The service's reason is taken verbatim, including unknown ones like something_new.
    // "expired", a missing reason, an empty object and ok true all keep the session signed in and
    // the slot filled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        signIn();
        // A 200 with the given body replaces the real check reply, so the body alone decides the
        // outcome.
        fault("/api/v1/session/check", 200, c.reply);
        wait(state->verifyDevice());
        if (c.reason) {
            EXPECT_EQ(state->status(), AuthStatus::signedOut);
            EXPECT_EQ(state->signOutReason(), c.reason);
            EXPECT_FALSE(slot->text.has_value());
            state->clearSignOutReason();
        } else {
            EXPECT_EQ(state->status(), AuthStatus::signedIn);
            EXPECT_TRUE(slot->text.has_value());
        }
    }
}

TEST_F(AppStateTest, ARevokedDeviceIsSignedOutAsRevoked) {
    signIn();
    // The service revokes this very device through the dev hook. verifyDevice then learns of it
    // from the real check reply, not from an injected one.
    hook("POST", "/dev/revoke-device",
         {{"email", kEmail.toStdString()}, {"deviceId", deviceId()->toStdString()}});
    wait(state->verifyDevice());
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_EQ(state->signOutReason(), "device_revoked");
    EXPECT_FALSE(slot->text.has_value());
}

// Whichever request learns of the revocation first, the period ends once,
// with the service's reason; what arrives later changes nothing.
TEST_F(AppStateTest, ARevocationLearntByAnyRequestEndsThePeriodOnceAsRevoked) {
    enum class First { deviceCheck, otherRequest, both };
    for (const First first : {First::deviceCheck, First::otherRequest, First::both}) {
        SCOPED_TRACE(int(first));
        signIn();
        hook("POST", "/dev/revoke-device",
             {{"email", kEmail.toStdString()}, {"deviceId", deviceId()->toStdString()}});
        if (first == First::both) {
            // Both tasks start before either is awaited, so they are in flight together. The check
            // completes normally while the refresh throws.
            QCoro::Task<> check = state->verifyDevice();
            QCoro::Task<> refresh = state->refreshSession();
            wait(check);
            EXPECT_THROW(wait(refresh), ApiError);
        } else if (first == First::deviceCheck) {
            wait(state->verifyDevice());
        } else {
            EXPECT_THROW(wait(state->refreshSession()), ApiError);
        }
        EXPECT_EQ(state->status(), AuthStatus::signedOut);
        EXPECT_EQ(state->signOutReason(), "device_revoked");
        EXPECT_FALSE(slot->text.has_value());

        // The gate took the reason; requests still on their way add none.
        state->clearSignOutReason();
        // After the reason is cleared, a later unread refresh, renewal and device check must not
        // set it again, even though refreshSession still throws.
        wait(state->refreshUnread());
        EXPECT_THROW(wait(state->refreshSession()), ApiError);
        wait(state->verifyDevice());
        EXPECT_FALSE(state->signOutReason().has_value());
    }
}

TEST_F(AppStateTest, AFailedDeviceCheckChangesNothing) {
    signIn();
    // A 500 and a dropped connection carry no reason, so neither one may end the signed-in period.
    fault("/api/v1/session/check", 500, "{}");
    wait(state->verifyDevice());
    dropConnection("/api/v1/session/check");
    wait(state->verifyDevice());
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
}

TEST_F(AppStateTest, LogoutSignsOutWithoutReasonAlsoWhenTheServiceFails) {
    signIn();
    wait(state->logout());
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_FALSE(state->signOutReason().has_value());
    EXPECT_FALSE(slot->text.has_value());

    signIn();
    fault("/api/v1/auth/logout", 500, R"({"message": "down"})");
    // Even when the service call fails and logout rethrows, the local sign-out happens and the
    // slot is cleared, with no reason set.
    EXPECT_THROW(wait(state->logout()), ApiError);
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_FALSE(state->signOutReason().has_value());
    EXPECT_FALSE(slot->text.has_value());

    // Its access token expired and its refresh rejected on the way out: still no dialog.
    signIn();
    expireTokens(kEmail);
    // The 401 on refresh means the logout cannot renew its expired access token. The result is
    // still a plain sign-out without a reason.
    fault("/api/v1/auth/refresh", 401, "{}");
    EXPECT_THROW(wait(state->logout()), ApiError);
    EXPECT_EQ(state->status(), AuthStatus::signedOut);
    EXPECT_FALSE(state->signOutReason().has_value());
}

TEST_F(AppStateTest, AFailingUsageCallStillSignsIn) {
    // The fault is set before sign-in, so the usage call made during login fails. Sign-in succeeds
    // anyway, with the entitlement loaded and the usage left empty.
    fault("/api/v1/usage", 500, "{}");
    signIn();
    EXPECT_TRUE(state->entitlement().has_value());
    EXPECT_FALSE(state->usage().has_value());
}

TEST_F(AppStateTest, AFailingEntitlementCallLeavesTheStatusButKeepsTheTokens) {
    // A failing entitlement call makes login throw and leaves the status at unknown. The client
    // still holds the tokens the login returned.
    fault("/api/v1/subscription", 500, R"({"message": "later"})");
    EXPECT_THROW(wait(state->login(kEmail, kPassword, true)), ApiError);
    EXPECT_EQ(state->status(), AuthStatus::unknown);
    EXPECT_TRUE(state->client().tokens().has_value());
}

TEST_F(AppStateTest, UnifiedSignInTellsWhetherTheAccountIsNew) {
    // The first call creates the account and returns true. The second call with the same
    // credentials signs into it and returns false.
    EXPECT_TRUE(wait(state->loginOrRegister("new.rider@example.test", "secret123", "", true)));
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
    wait(state->logout());
    EXPECT_FALSE(wait(state->loginOrRegister("new.rider@example.test", "secret123", "", true)));

    // Only a real true counts.
    wait(state->logout());
    const std::string reply =
        R"({"isNew": "yes", "user": {"id": "u9"}, "tokens": {"accessToken": "a", "refreshToken": "r"}})";
    fault("/api/v1/auth/login-or-register", 200, reply);
    // This calls the API layer directly: an isNew of the string "yes" decodes as false, because
    // only a JSON true counts.
    EXPECT_FALSE(wait(state->api().loginOrRegister(kEmail, "", kPassword)).first);
}

TEST_F(AppStateTest, BackgroundRefreshesNotifyOnChangeAndSwallowErrors) {
    // Turning unified login off is a change, so it emits one notification.
    fault("/api/v1/auth/options", 200, R"({"unifiedLogin": false})");
    notifications = 0;
    wait(state->loadAuthOptions());
    EXPECT_FALSE(state->unifiedLogin());
    EXPECT_EQ(notifications, 1);
    fault("/api/v1/auth/options", 200, "");  // an empty reply offers it
    wait(state->loadAuthOptions());
    EXPECT_TRUE(state->unifiedLogin());
    // A 500 keeps the last value and emits nothing. After three loads (off, on, failed) the total
    // is two notifications.
    fault("/api/v1/auth/options", 500, "{}");
    wait(state->loadAuthOptions());
    EXPECT_TRUE(state->unifiedLogin());
    EXPECT_EQ(notifications, 2);

    // The second disable finds the value already off and emits nothing, so only one more
    // notification arrives.
    state->disableUnifiedLogin();
    state->disableUnifiedLogin();
    EXPECT_FALSE(state->unifiedLogin());
    EXPECT_EQ(notifications, 3);

    signIn();
    // The count 2.7 becomes 2, so the value is cut down rather than rounded to the nearest whole
    // number.
    fault("/api/v1/messages", 200, R"({"unread": 2.7})");
    wait(state->refreshUnread());
    EXPECT_EQ(state->unreadCount(), 2);
    // A failing refresh keeps the previous count of 2.
    fault("/api/v1/messages", 500, "{}");
    wait(state->refreshUnread());
    EXPECT_EQ(state->unreadCount(), 2);

    notifications = 0;
    // Setting the count it already has emits nothing. Only a real change, here 2 to 5, notifies.
    state->setUnread(2);
    EXPECT_EQ(notifications, 0);
    state->setUnread(5);
    EXPECT_EQ(state->unreadCount(), 5);
    EXPECT_EQ(notifications, 1);
}

}  // namespace
}  // namespace kenvor
