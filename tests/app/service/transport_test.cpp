/*
 * Runs ApiClient against the reference development service set up by the ApiServiceTest fixture.
 * That fixture can sign in, expire a user's tokens, inject faults or dropped connections per path,
 * and count requests. This fixture also records each session-expiry callback with its reason and
 * each token change, so tests can check when a signed-in period ends and what the store keeps. The
 * tests cover concurrent 401 replies that share one refresh, and refreshes that fail, are rejected
 * or return unusable bodies. They also cover logout, disposal, and how reply status and body
 * become values or ApiError codes and messages.
 */
#include <gtest/gtest.h>

#include "app/core/api_client.h"
#include "app/core/i18n.h"
#include "app/services/api.h"
#include "dev_service.h"

// The transport against the reference service: token refresh, the end of a
// signed-in period, and how replies become results or errors.

namespace kenvor {
namespace {

using test::wait;

using test::kEmail;
using test::kPassword;
// Used to fault refresh requests and to count them.
const QString kRefreshPath = QStringLiteral("/api/v1/auth/refresh");

class TransportTest : public test::ApiServiceTest {
protected:
    // The base SetUp runs first so that the client exists before its callbacks are set.
    void SetUp() override {
        ApiServiceTest::SetUp();
        client->onSessionExpired = [this](const QString& reason) {
            ++sessionsExpired;
            expiryReasons.append(reason);
        };
        client->onTokensChanged = [this](const std::optional<Tokens>& tokens) {
            tokenChanges.push_back(tokens);
        };
    }

    // Clears the token changes made by sign-in, so tests see only the changes that follow it.
    void signIn() {
        ApiServiceTest::signIn();
        tokenChanges.clear();
    }

    // Starts `count` calls of GET /me at once and waits for all of them; the
    // error of each, or none.
    std::vector<std::optional<std::string>> concurrentMe(int count) {
        // Each call is started in the loop before any is awaited, so all of them are in flight
        // together.
        std::vector<QCoro::Task<User>> calls;
        for (int i = 0; i < count; ++i) {
            calls.push_back(api->me());
        }
        // Errors are kept in call order; an empty optional means the call returned a user.
        std::vector<std::optional<std::string>> errors;
        for (auto& call : calls) {
            try {
                const User user = wait(call);
                EXPECT_FALSE(user.id.isEmpty());
                errors.emplace_back();
            } catch (const std::exception& error) {
                errors.emplace_back(error.what());
            }
        }
        return errors;
    }

    int sessionsExpired = 0;
    QStringList expiryReasons;
    std::vector<std::optional<Tokens>> tokenChanges;
};

// Each of the 12 calls gets a 401, all of them wait on a single refresh, and each repeats once: 12
// × 2 = 24 requests to /me. The store then holds the renewed pair.
TEST_F(TransportTest, ConcurrentCallsThatMeetAnExpiredTokenShareOneRefresh) {
    signIn();
    const Tokens before = *client->tokens();
    expireTokens(kEmail);
    resetRequestCounts();

    const auto errors = concurrentMe(12);
    for (const auto& error : errors) {
        EXPECT_FALSE(error.has_value()) << *error;
    }
    EXPECT_EQ(requestCount(kRefreshPath), 1);
    EXPECT_EQ(requestCount("/api/v1/me"), 24);  // each call repeated once
    ASSERT_TRUE(client->tokens().has_value());
    EXPECT_NE(client->tokens()->accessToken, before.accessToken);
    EXPECT_EQ(sessionsExpired, 0);
    // The renewed pair is what the store keeps.
    EXPECT_EQ(slot->text, QString::fromStdString(client->tokens()->toJson().dump()));
}

// A 500 from the refresh leaves both the pair and the stored text unchanged. The caller sees the
// error from the original 401.
TEST_F(TransportTest, ARefreshThatFailsForNowKeepsTheUserSignedIn) {
    signIn();
    const QString stored = *slot->text;
    expireTokens(kEmail);
    fault(kRefreshPath, 500, R"({"code": "internal", "message": "try later"})");

    try {
        wait(api->me());
        FAIL() << "the call succeeded";
    } catch (const ApiError& error) {
        // The error of the first 401 reply, not of the refresh.
        EXPECT_NE(error.code(), "internal");
    }
    EXPECT_TRUE(client->tokens().has_value());
    EXPECT_EQ(slot->text, stored);
    EXPECT_EQ(sessionsExpired, 0);

    // The next call refreshes again, and now it works.
    EXPECT_NO_THROW(wait(api->me()));
    // The two refreshes counted are the failed one and the later one that works.
    EXPECT_EQ(requestCount(kRefreshPath), 2);
}

TEST_F(TransportTest, ARefreshWithoutReplyKeepsTheUserSignedIn) {
    signIn();
    expireTokens(kEmail);
    // A refresh that gets no reply is treated like the 500 above: the pair stays and no expiry is
    // reported.
    dropConnection(kRefreshPath);
    EXPECT_THROW(wait(api->me()), ApiError);
    EXPECT_TRUE(client->tokens().has_value());
    EXPECT_TRUE(slot->text.has_value());
    EXPECT_EQ(sessionsExpired, 0);
}

// The refresh fault holds for up to 5 requests, but the 3 concurrent calls make only one refresh.
// All 3 fail, one expiry is reported, and the last token change is the empty pair.
TEST_F(TransportTest, ARejectedRefreshEndsThePeriodOnce) {
    signIn();
    expireTokens(kEmail);
    fault(kRefreshPath, 403, R"({"code": "refresh_revoked"})", 5);
    resetRequestCounts();

    const auto errors = concurrentMe(3);
    for (const auto& error : errors) {
        EXPECT_TRUE(error.has_value());
    }
    EXPECT_EQ(requestCount(kRefreshPath), 1);
    EXPECT_EQ(sessionsExpired, 1);
    EXPECT_FALSE(client->tokens().has_value());
    EXPECT_FALSE(slot->text.has_value());
    ASSERT_FALSE(tokenChanges.empty());
    EXPECT_FALSE(tokenChanges.back().has_value());

    // Later failing calls of the same period do not notify again.
    EXPECT_THROW(wait(api->me()), ApiError);
    EXPECT_EQ(sessionsExpired, 1);

    // A new sign-in starts a new period; a rejection without a code falls
    // back to the code of the request's 401.
    wait(api->login(kEmail, kPassword));
    expireTokens(kEmail);
    clearFaults();
    // The rejection carries no code, so the reason recorded is token_expired, the code from the
    // 401 on /me.
    fault(kRefreshPath, 401, "{}");
    EXPECT_THROW(wait(api->me()), ApiError);
    EXPECT_EQ(sessionsExpired, 2);
    EXPECT_EQ(expiryReasons, (QStringList{"refresh_revoked", "token_expired"}));
}

// Tested replies: text that is not JSON, an array, and an object without refreshToken. Each one
// clears the pair and ends the period with reason token_expired. signIn starts a new period each
// time, so three expiries are counted.
TEST_F(TransportTest, AnUnusableRefreshReplyEndsThePeriod) {
    for (const char* reply : {"not json", "[]", R"({"accessToken": "only"})"}) {
        SCOPED_TRACE(reply);
        signIn();
        expireTokens(kEmail);
        fault(kRefreshPath, 200, reply);
        EXPECT_THROW(wait(api->me()), ApiError);
        EXPECT_FALSE(client->tokens().has_value());
        EXPECT_FALSE(slot->text.has_value());
        clearFaults();
    }
    EXPECT_EQ(sessionsExpired, 3);
    EXPECT_EQ(expiryReasons, (QStringList{"token_expired", "token_expired", "token_expired"}));
}

TEST_F(TransportTest, A401OnTheRepeatedCallEndsThePeriod) {
    signIn();
    // The fault answers /me with 401 twice. The first 401 triggers a refresh that succeeds; the
    // repeated call then gets the second 401. That ends the period, and its code and message reach
    // the caller and the expiry reason.
    fault("/api/v1/me", 401, R"({"code": "unauthorized", "message": "no"})", 2);
    resetRequestCounts();
    try {
        wait(api->me());
        FAIL() << "the call succeeded";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.code(), "unauthorized");
        EXPECT_EQ(error.message(), "no");
    }
    EXPECT_EQ(requestCount(kRefreshPath), 1);
    EXPECT_EQ(requestCount("/api/v1/me"), 2);
    EXPECT_EQ(sessionsExpired, 1);
    EXPECT_EQ(expiryReasons, QStringList{"unauthorized"});
    EXPECT_FALSE(client->tokens().has_value());
}

// Without a pair there is nothing to refresh, so a 401 on /me ends the period at once.
TEST_F(TransportTest, A401WithoutTokensEndsThePeriodWithoutRefresh) {
    resetRequestCounts();
    EXPECT_THROW(wait(api->me()), ApiError);
    EXPECT_EQ(requestCount(kRefreshPath), 0);
    EXPECT_EQ(sessionsExpired, 1);
}

// A 401 on an unauthenticated call neither refreshes nor ends the period.
TEST_F(TransportTest, UnauthenticatedCallsNeverRefresh) {
    signIn();
    fault("/api/v1/announcements", 401, R"({"code": "nope"})");
    resetRequestCounts();
    EXPECT_THROW(wait(api->announcements()), ApiError);
    EXPECT_EQ(requestCount(kRefreshPath), 0);
    EXPECT_EQ(sessionsExpired, 0);
    EXPECT_TRUE(client->tokens().has_value());
}

// getJson takes a path under /api/v1. A 2xx reply with an empty or non-JSON body yields none
// rather than an error. For error statuses, the code falls back to "unknown" and the message to
// the translated api.requestFailed text. A body that is not an object supplies neither.
TEST_F(TransportTest, RepliesBecomeValuesNoneOrErrors) {
    const QString requestFailed = trg("api.requestFailed");
    const struct {
        int status;
        const char* body;
        std::optional<const char*> value;  // the decoded value's JSON text
        std::optional<std::pair<QString, QString>> error;
    } cases[] = {
        {200, R"([{"id": "a"}])", R"([{"id":"a"}])", std::nullopt},
        {204, "", "none", std::nullopt},
        {200, "", "none", std::nullopt},
        {200, "not json", "none", std::nullopt},
        {404, "", std::nullopt, std::pair{QString("unknown"), requestFailed}},
        {500, "oops", std::nullopt, std::pair{QString("unknown"), requestFailed}},
        {400, R"({"message": "bad"})", std::nullopt, std::pair{QString("unknown"), QString("bad")}},
        {409, R"({"code": "email_taken", "message": "Taken", "details": {"field": "email"}})",
         std::nullopt, std::pair{QString("email_taken"), QString("Taken")}},
        {403, R"({"code": "entitlement_inactive"})", std::nullopt,
         std::pair{QString("entitlement_inactive"), requestFailed}},
        {422, R"(["not", "an", "object"])", std::nullopt,
         std::pair{QString("unknown"), requestFailed}},
    };
    const QString path = QStringLiteral("/announcements");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // Each case replaces the reply to announcements before the call.
        fault("/api/v1/announcements", c.status, c.body);
        try {
            const std::optional<Json> value = wait(client->getJson(path));
            ASSERT_TRUE(c.value.has_value()) << "no error";
            EXPECT_EQ(value ? value->dump() : std::string("none"), *c.value);
        } catch (const ApiError& error) {
            ASSERT_TRUE(c.error.has_value()) << "error " << error.what();
            EXPECT_EQ(error.code(), c.error->first);
            EXPECT_EQ(error.message(), c.error->second);
        }
    }
}

TEST_F(TransportTest, NoReplyIsATransportErrorAndKeepsTheTokens) {
    signIn();
    dropConnection("/api/v1/me");
    // A dropped connection throws TransportError rather than ApiError, and the pair is kept.
    EXPECT_THROW(wait(api->me()), TransportError);
    EXPECT_TRUE(client->tokens().has_value());

    // Nothing listens here.
    AppConfig::setWebOrigin("http://127.0.0.1:9");
    EXPECT_THROW(wait(api->me()), TransportError);
    EXPECT_TRUE(client->tokens().has_value());
    EXPECT_EQ(sessionsExpired, 0);
}

// Logout clears the pair and the stored text whether its request fails with a server error or with
// no reply. The failure still reaches the caller.
TEST_F(TransportTest, LogoutForgetsTheTokensEvenWhenItsRequestFails) {
    signIn();
    fault("/api/v1/auth/logout", 500, R"({"code": "internal", "message": "down"})");
    try {
        wait(api->logout());
        FAIL() << "logout succeeded";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.message(), "down");
    }
    EXPECT_FALSE(client->tokens().has_value());
    EXPECT_FALSE(slot->text.has_value());

    wait(api->login(kEmail, kPassword));
    dropConnection("/api/v1/auth/logout");
    EXPECT_THROW(wait(api->logout()), TransportError);
    EXPECT_FALSE(client->tokens().has_value());
    EXPECT_FALSE(slot->text.has_value());
}

// After logout, the server no longer accepts the old refresh token. Restoring that pair and
// expiring it therefore makes the refresh fail, and one period ends.
TEST_F(TransportTest, LogoutRevokesTheRefreshToken) {
    signIn();
    const Tokens tokens = *client->tokens();
    wait(api->logout());
    EXPECT_FALSE(client->tokens().has_value());
    // The old pair no longer buys a new one.
    wait(client->setTokens(tokens));
    expireTokens(kEmail);
    EXPECT_THROW(wait(api->me()), ApiError);
    EXPECT_EQ(sessionsExpired, 1);
}

// With persistence switched off before sign-in, a pair stored earlier is erased. A later refresh
// still works but writes nothing.
TEST_F(TransportTest, WithoutRememberMeNothingIsStoredAlsoAfterARefresh) {
    slot->text = R"({"accessToken":"old","refreshToken":"old"})";
    client->setPersistTokens(false);
    signIn();
    EXPECT_FALSE(slot->text.has_value());  // an earlier pair is erased too
    expireTokens(kEmail);
    EXPECT_NO_THROW(wait(api->me()));
    EXPECT_EQ(requestCount(kRefreshPath), 1);
    EXPECT_FALSE(slot->text.has_value());
}

TEST_F(TransportTest, DisposeFailsCallsInFlightAndLater) {
    signIn();
    // /me is delayed by 2000 ms and dispose runs after 100 ms. The pending call then fails with
    // TransportError, and so does every call made afterwards.
    hook("POST", "/dev/faults", {{"path", "/api/v1/me"}, {"delayMs", 2000}});
    auto pending = api->me();
    QTimer::singleShot(100, client.get(), [this] { client->dispose(); });
    EXPECT_THROW(wait(pending), TransportError);
    EXPECT_THROW(wait(api->me()), TransportError);
}

}  // namespace
}  // namespace kenvor
