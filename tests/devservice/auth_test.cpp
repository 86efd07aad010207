// Sign-in, registration, e-mail codes and tokens of the reference service.

#include "tests/devservice/service_client.h"

#include <regex>
#include <thread>

namespace kenvor::test {
namespace {

using AuthTest = ServiceTest;

// ASSERT inside a void helper leaves only the helper on failure, and the calling case goes on.
// phone and avatarUrl are expected null for these accounts.
void expectUserRecord(const Json& user, const std::string& email) {
    ASSERT_TRUE(user.is_object());
    EXPECT_TRUE(user["id"].is_string());
    EXPECT_EQ(user["email"], email);
    EXPECT_TRUE(user["phone"].is_null());
    EXPECT_TRUE(user["nickname"].is_string());
    EXPECT_TRUE(user["avatarUrl"].is_null());
    EXPECT_EQ(user["status"], "active");
    EXPECT_TRUE(user["createdAt"].is_string());
}

void expectTokenPair(const Json& tokens) {
    ASSERT_TRUE(tokens.is_object());
    EXPECT_TRUE(tokens["accessToken"].is_string());
    EXPECT_TRUE(tokens["refreshToken"].is_string());
    // The access and refresh tokens must differ so that one cannot stand in for the other.
    EXPECT_NE(tokens["accessToken"], tokens["refreshToken"]);
    EXPECT_EQ(tokens["tokenType"], "Bearer");
    EXPECT_TRUE(tokens["expiresIn"].is_number_integer());
}

TEST_F(AuthTest, RegistersWithTheCodeFromTheOutboxAndTheCodeWorksOnce) {
    Reply sent =
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "new@example.com"}, {"purpose", "register"}});
    ASSERT_EQ(sent.status, 200) << sent.raw;

    // The outbox shows the mail the service sent, filtered by recipient, and lets the case read
    // the code.
    Reply outbox = api.get("/dev/outbox?to=new@example.com");
    ASSERT_EQ(outbox.status, 200);
    ASSERT_EQ(outbox.body["messages"].size(), 1u);
    const Json& mail = outbox.body["messages"][0];
    EXPECT_EQ(mail["to"], "new@example.com");
    EXPECT_EQ(mail["purpose"], "register");
    EXPECT_TRUE(mail["sentAt"].is_string());
    const std::string code = mail["code"];
    // regex_match needs the whole string to match, so the code must be exactly six digits.
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}"))) << code;

    Json body{{"password", "secret123"},
              {"device", device("pc")},
              {"email", "new@example.com"},
              {"nickname", "Newbie"},
              {"code", code}};
    Reply registered = api.post("/api/v1/auth/register", body);
    ASSERT_EQ(registered.status, 200) << registered.raw;
    expectUserRecord(registered.body["user"], "new@example.com");
    EXPECT_EQ(registered.body["user"]["nickname"], "Newbie");
    expectTokenPair(registered.body["tokens"]);

    Reply me = api.get("/api/v1/me", registered.body["tokens"]["accessToken"]);
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["email"], "new@example.com");

    // The same code a second time, for another address's registration attempt, is refused.
    body["email"] = "other@example.com";
    // The body is the same except for the address. A used code is spent, so even a new address
    // gets invalid_code.
    Reply again = api.post("/api/v1/auth/register", body);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body["code"], "invalid_code");
}

TEST_F(AuthTest, RefusesAWrongOrExpiredCodeAndLimitsGuesses) {
    // A failing ASSERT inside the lambda returns only from the lambda.
    auto requestCode = [&] {
        ASSERT_EQ(api.post("/api/v1/auth/send-code", {{"channel", "email"},
                                                      {"target", "guess@example.com"},
                                                      {"purpose", "register"}})
                      .status,
                  200);
    };
    auto registerWith = [&](const std::string& code) {
        return api.post("/api/v1/auth/register", {{"password", "secret123"},
                                                  {"device", device("pc")},
                                                  {"email", "guess@example.com"},
                                                  {"code", code}});
    };
    requestCode();
    // The hook expires the code just sent, so submitting that same code must fail.
    api.post("/dev/expire-codes", {{"email", "guess@example.com"}});
    Reply expired = registerWith(lastCode("guess@example.com"));
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(expired.body["code"], "invalid_code");

    requestCode();
    const std::string code = lastCode("guess@example.com");
    // The guess is picked so that it always differs from the real code.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(registerWith(wrong).body["code"], "invalid_code");
    }
    // After five wrong guesses the right code no longer helps.
    EXPECT_EQ(registerWith(code).body["code"], "invalid_code");
}

class ShortCodeTest : public ServiceTest {
protected:
    // A one-second code lifetime, which the 1500 ms wait below outlasts.
    ShortCodeTest() : ServiceTest({"--code-ttl", "1"}) {}
};

TEST_F(ShortCodeTest, CodesExpireAfterTheirLifetime) {
    createAccount("reset@example.com", "oldpass123");
    ASSERT_EQ(
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "reset@example.com"}, {"purpose", "reset"}})
            .status,
        200);
    const std::string code = lastCode("reset@example.com");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Reply reply =
        api.post("/api/v1/auth/reset",
                 {{"account", "reset@example.com"}, {"code", code}, {"newPassword", "newpass123"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["code"], "invalid_code");
}

TEST_F(AuthTest, LoginOrRegisterReportsWhetherTheAccountIsNew) {
    Json body{{"email", "Unified@Example.com"},
              {"password", "unified123"},
              {"device", device("pc", "dev-u")}};
    Reply first = api.post("/api/v1/auth/login-or-register", body);
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(first.body["isNew"], true);
    // The address given in mixed case comes back lowercased.
    expectUserRecord(first.body["user"], "unified@example.com");
    expectTokenPair(first.body["tokens"]);

    Reply second = api.post("/api/v1/auth/login-or-register", body);
    ASSERT_EQ(second.status, 200) << second.raw;
    EXPECT_EQ(second.body["isNew"], false);
    // The second call finds the same account: isNew is false and the user id is the same.
    EXPECT_EQ(second.body["user"]["id"], first.body["user"]["id"]);

    body["password"] = "wrongpass1";
    // For an existing account the endpoint acts as a login, so a wrong password gives 401
    // invalid_credentials.
    Reply wrong = api.post("/api/v1/auth/login-or-register", body);
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body["code"], "invalid_credentials");

    // A new account must follow the password rule.
    Reply weak =
        api.post("/api/v1/auth/login-or-register",
                 {{"email", "weak@example.com"}, {"password", "short1"}, {"device", device("pc")}});
    EXPECT_EQ(weak.status, 400);
    EXPECT_EQ(weak.body["code"], "weak_password");
}

TEST_F(AuthTest, LoginOrRegisterCanBeSwitchedOff) {
    // The hook turns the option off. The public options endpoint reflects it, and the endpoint
    // then refuses with 403.
    ASSERT_EQ(api.post("/dev/options", {{"unifiedLogin", false}}).status, 200);
    EXPECT_EQ(api.get("/api/v1/auth/options?platform=windows").body["unifiedLogin"], false);
    Reply reply = api.post(
        "/api/v1/auth/login-or-register",
        {{"email", "u@example.com"}, {"password", "unified123"}, {"device", device("pc")}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body["code"], "unified_login_disabled");
}

TEST_F(AuthTest, InviteCodesMustExist) {
    Reply inviter =
        api.post("/dev/accounts", {{"email", "inviter@example.com"}, {"password", "inviter123"}});
    // The account hook returns the new account's invite code, the only valid one in this case.
    const std::string invite = inviter.body["inviteCode"];
    Reply bad = api.post("/api/v1/auth/login-or-register", {{"email", "a@example.com"},
                                                            {"password", "invitee123"},
                                                            {"device", device("pc")},
                                                            {"inviteCode", "NOPE"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["code"], "invalid_invite");
    Reply good = api.post("/api/v1/auth/login-or-register", {{"email", "a@example.com"},
                                                             {"password", "invitee123"},
                                                             {"device", device("pc")},
                                                             {"inviteCode", invite}});
    EXPECT_EQ(good.status, 200) << good.raw;
    EXPECT_EQ(good.body["isNew"], true);
}

TEST_F(AuthTest, WrongPasswordAndUnknownAccountGiveTheSameErrorObject) {
    createAccount("user@example.com", "right1234");
    // Both a wrong password and an unknown address must get the same status, code and non-empty
    // message.
    for (auto [account, password] : {std::pair{"user@example.com", "wrong1234"},
                                     std::pair{"nobody@example.com", "right1234"}}) {
        Reply reply =
            api.post("/api/v1/auth/login",
                     {{"account", account}, {"password", password}, {"device", device("pc")}});
        EXPECT_EQ(reply.status, 401);
        EXPECT_EQ(reply.body["code"], "invalid_credentials");
        EXPECT_TRUE(reply.body["message"].is_string());
        EXPECT_FALSE(reply.body["message"].get<std::string>().empty());
    }
    // Addresses are matched without regard to case and surrounding spaces.
    Reply ok = api.post(
        "/api/v1/auth/login",
        {{"account", " USER@example.com "}, {"password", "right1234"}, {"device", device("pc")}});
    EXPECT_EQ(ok.status, 200);
}

TEST_F(AuthTest, RefreshRotatesThePairAndRejectsAUsedRefreshToken) {
    createAccount("user@example.com", "right1234");
    TokenPair first = signIn("user@example.com", "right1234");

    // Refreshing returns a new pair in which both tokens differ from the old ones.
    Reply rotated = api.post("/api/v1/auth/refresh", {{"refreshToken", first.refresh}});
    ASSERT_EQ(rotated.status, 200) << rotated.raw;
    expectTokenPair(rotated.body);
    const std::string access = rotated.body["accessToken"];
    const std::string refresh = rotated.body["refreshToken"];
    EXPECT_NE(access, first.access);
    EXPECT_NE(refresh, first.refresh);
    EXPECT_EQ(api.get("/api/v1/me", access).status, 200);
    // Once rotated, the old access token is refused.
    EXPECT_EQ(api.get("/api/v1/me", first.access).status, 401);

    Reply reused = api.post("/api/v1/auth/refresh", {{"refreshToken", first.refresh}});
    EXPECT_EQ(reused.status, 401);
    EXPECT_TRUE(reused.body["code"].is_string());
    // A replayed token ends that signed-in period: the rotated pair is gone too.
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", refresh}}).status, 401);
    // The rotated access token is refused too, not only its refresh token.
    EXPECT_EQ(api.get("/api/v1/me", access).status, 401);

    // A token the service never issued is a plain 401.
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", "made-up"}}).status, 401);
}

TEST_F(AuthTest, LogoutEndsTheSignedInPeriod) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    // Logout takes the refresh token in the body and the access token as bearer. Afterwards both
    // are refused.
    EXPECT_EQ(api.post("/api/v1/auth/logout", {{"refreshToken", pair.refresh}}, pair.access).status,
              200);
    EXPECT_EQ(api.get("/api/v1/me", pair.access).status, 401);
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", pair.refresh}}).status, 401);
}

class ShortTokenTest : public ServiceTest {
protected:
    // A two-second access token lifetime. The 2500 ms wait outlasts it, and the refreshed pair
    // reports expiresIn 2.
    ShortTokenTest() : ServiceTest({"--access-token-ttl", "2"}) {}
};

TEST_F(ShortTokenTest, AccessTokensExpireAndRefreshRenewsThem) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    EXPECT_EQ(api.get("/api/v1/me", pair.access).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    Reply expired = api.get("/api/v1/me", pair.access);
    EXPECT_EQ(expired.status, 401);
    // An expired token is told apart from an unknown one by the code token_expired.
    EXPECT_EQ(expired.body["code"], "token_expired");
    Reply refreshed = api.post("/api/v1/auth/refresh", {{"refreshToken", pair.refresh}});
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(refreshed.body["expiresIn"], 2);
    EXPECT_EQ(api.get("/api/v1/me", refreshed.body["accessToken"]).status, 200);
}

TEST_F(AuthTest, ExpireTokensHookExpiresAccessButNotRefresh) {
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    // The hook expires only access tokens, so /me reports token_expired while refresh still
    // succeeds.
    ASSERT_EQ(api.post("/dev/expire-tokens", {{"email", "user@example.com"}}).status, 200);
    EXPECT_EQ(api.get("/api/v1/me", pair.access).body["code"], "token_expired");
    EXPECT_EQ(api.post("/api/v1/auth/refresh", {{"refreshToken", pair.refresh}}).status, 200);
}

TEST_F(AuthTest, MissingOrForeignBearerTokensGet401ErrorObjects) {
    // An empty token and an arbitrary string both get a 401 with a code and a message.
    for (const std::string& token : {std::string(), std::string("not-a-token")}) {
        Reply reply = api.get("/api/v1/me", token);
        EXPECT_EQ(reply.status, 401);
        EXPECT_TRUE(reply.body["code"].is_string());
        EXPECT_TRUE(reply.body["message"].is_string());
    }
}

TEST_F(AuthTest, PasswordRuleHoldsForRegistrationResetAndChange) {
    struct Case {
        std::string password;
        bool accepted;
    };
    // Taken together the cases show the rule: at least 8 characters, a letter and a digit, spaces
    // allowed, no newline. Length counts characters, not bytes: six non-ASCII characters plus "a1"
    // pass while four plus "a1" fail, although four such characters already hold well over 8
    // bytes.
    const std::vector<Case> cases{
        {"abcdefg1", true}, {"12345678", false},   {"abcdefgh", false},      {"abc 1234", true},
        {"abc1234", false}, {"abcd\n1234", false}, {"密码密码密码a1", true}, {"密码密码a1", false}};
    createAccount("user@example.com", "right1234");
    TokenPair pair = signIn("user@example.com", "right1234");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        // A new address for each case, so that earlier accepted registrations never collide.
        const std::string email = "reg" + std::to_string(n++) + "@example.com";
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", email}, {"purpose", "register"}});
        Reply reg = api.post("/api/v1/auth/register", {{"password", c.password},
                                                       {"device", device("pc")},
                                                       {"email", email},
                                                       {"code", lastCode(email)}});
        EXPECT_EQ(reg.status, c.accepted ? 200 : 400) << reg.raw;

        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "user@example.com"}, {"purpose", "reset"}});
        // The same account is reset in every round with a fresh reset code, so an accepted case
        // really changes its password.
        Reply reset = api.post("/api/v1/auth/reset", {{"account", "user@example.com"},
                                                      {"code", lastCode("user@example.com")},
                                                      {"newPassword", c.password}});
        EXPECT_EQ(reset.status, c.accepted ? 200 : 400) << reset.raw;
        if (!c.accepted) {
            // A refused password gives weak_password on both paths, not a generic error.
            EXPECT_EQ(reg.body["code"], "weak_password");
            EXPECT_EQ(reset.body["code"], "weak_password");
        }
    }
    // A reset ends every signed-in period of the account.
    EXPECT_EQ(api.get("/api/v1/me", pair.access).status, 401);
}

TEST_F(AuthTest, ChangePasswordNeedsAChangeCodeAndKeepsTheCurrentSession) {
    createAccount("user@example.com", "right1234");
    TokenPair current = signIn("user@example.com", "right1234", device("pc", "dev-1"));
    TokenPair other = signIn("user@example.com", "right1234", device("laptop", "dev-2"));
    api.post("/api/v1/auth/send-code",
             {{"channel", "email"}, {"target", "user@example.com"}, {"purpose", "reset"}});
    const std::string resetCode = lastCode("user@example.com");
    // A code sent for "reset" is refused for a password change, which needs one sent for "change".
    Reply wrongPurpose =
        api.post("/api/v1/account/change-password",
                 {{"code", resetCode}, {"newPassword", "changed123"}}, current.access);
    EXPECT_EQ(wrongPurpose.body["code"], "invalid_code");

    api.post("/api/v1/auth/send-code",
             {{"channel", "email"}, {"target", "user@example.com"}, {"purpose", "change"}});
    Reply changed = api.post(
        "/api/v1/account/change-password",
        {{"code", lastCode("user@example.com")}, {"newPassword", "changed123"}}, current.access);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    // The session that made the change stays valid, the other device's session is ended, and the
    // new password signs in.
    EXPECT_EQ(api.get("/api/v1/me", current.access).status, 200);
    EXPECT_EQ(api.get("/api/v1/me", other.access).status, 401);
    signIn("user@example.com", "changed123");
}

TEST_F(AuthTest, SendCodeChecksTheAddressAndDoesNotRevealAccounts) {
    Reply invalid =
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "not-an-address"}, {"purpose", "register"}});
    // A malformed address is refused at once with invalid_email.
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body["code"], "invalid_email");

    Reply unknown =
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "nobody@example.com"}, {"purpose", "reset"}});
    // A reset for an unknown address still answers 200 but sends no mail, so the reply does not
    // reveal whether the account exists.
    EXPECT_EQ(unknown.status, 200);
    EXPECT_TRUE(api.get("/dev/outbox?to=nobody@example.com").body["messages"].empty());

    createAccount("taken@example.com", "right1234");
    Reply taken =
        api.post("/api/v1/auth/send-code",
                 {{"channel", "email"}, {"target", "taken@example.com"}, {"purpose", "register"}});
    // Registration for an address already in use is refused early with 409 email_taken.
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(taken.body["code"], "email_taken");
}

}  // namespace
}  // namespace kenvor::test
