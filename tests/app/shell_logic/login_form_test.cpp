/*
 * Exercises the login form logic against the reference service in two forms. The unified form
 * signs in or registers by address and needs consent; the classic form is reached by turning
 * unified login off on the state. The fixture builds the state and then the form on top of it, and
 * destroys the form before disposing of the state. Outcomes are read from the error line, the busy
 * flag and per-path request counts.
 */
#include "app/screens/login_form_logic.h"

#include <gtest/gtest.h>

#include "app/core/i18n.h"
#include "app/state/app_state.h"
#include "tests/app/service/dev_service.h"

namespace kenvor {
namespace {

using test::kEmail;
using test::kPassword;
using test::wait;

const QString kLoginPath = QStringLiteral("/api/v1/auth/login");
const QString kUnifiedPath = QStringLiteral("/api/v1/auth/login-or-register");

class LoginFormTest : public test::DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        state = std::make_unique<AppState>(secrets());
        form = std::make_unique<LoginFormLogic>(*state);
    }
    void TearDown() override {
        // The form refers to the state, so the form goes first.
        form.reset();
        if (state) {
            state->dispose();
        }
    }
    void fill(const QString& account, const QString& password) {
        form->setAccount(account);
        form->setPassword(password);
    }
    // The classic form, as after the service turned the unified one off.
    void useClassicForm() {
        state->disableUnifiedLogin();
        ASSERT_FALSE(form->unified());
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<LoginFormLogic> form;
};

TEST_F(LoginFormTest, StartsAsTheScreenExpects) {
    EXPECT_TRUE(form->unified());
    EXPECT_FALSE(form->busy());
    EXPECT_TRUE(form->passwordHidden());
    EXPECT_TRUE(form->remember());
    EXPECT_FALSE(form->agreed());
    EXPECT_FALSE(form->inviteOpen());
    EXPECT_TRUE(form->error().isEmpty());
}

TEST_F(LoginFormTest, EmptyFieldsAskForBothInEachForm) {
    // An account of only blanks counts as empty. The unified form asks for e-mail and password,
    // the classic one for account and password.
    fill("   ", kPassword);
    form->setAgreed(true);
    wait(form->signIn());
    EXPECT_EQ(form->error(), trg("login.enterEmailAndPassword"));
    useClassicForm();
    fill(kEmail, "");
    wait(form->signIn());
    EXPECT_EQ(form->error(), trg("login.enterAccountAndPassword"));
    EXPECT_EQ(requestCount(kLoginPath) + requestCount(kUnifiedPath), 0);
}

TEST_F(LoginFormTest, UnifiedFormWaitsForConsent) {
    fill(kEmail, kPassword);
    EXPECT_FALSE(form->canSubmit());
    // Without consent, signIn sends no request and shows no error.
    wait(form->signIn());  // Enter in the password field
    EXPECT_EQ(requestCount(kUnifiedPath), 0);
    EXPECT_TRUE(form->error().isEmpty());
    form->setAgreed(true);
    EXPECT_TRUE(form->canSubmit());
    useClassicForm();
    form->setAgreed(false);
    // The classic form needs no consent.
    EXPECT_TRUE(form->canSubmit());
}

TEST_F(LoginFormTest, UnifiedFormSignsInDigitsTheClassicWay) {
    // A digits-only account, once trimmed, goes to the classic login endpoint even from the
    // unified form.
    fill(" 13800000000 ", kPassword);
    form->setAgreed(true);
    wait(form->signIn());
    EXPECT_EQ(requestCount(kLoginPath), 1);
    EXPECT_EQ(requestCount(kUnifiedPath), 0);
    EXPECT_FALSE(form->busy());
}

TEST_F(LoginFormTest, AnAddressWithoutDotIsRefusedWithoutRequest) {
    fill("rider@example", kPassword);
    form->setAgreed(true);
    wait(form->signIn());
    EXPECT_EQ(form->error(), trg("register.invalidEmail"));
    EXPECT_EQ(requestCount(kUnifiedPath) + requestCount(kLoginPath), 0);
}

TEST_F(LoginFormTest, ANewAccountIsWelcomedEvenAfterTheFormIsGone) {
    QStringList messages;
    // The sink is the only observer of the welcome; the lambda refers to messages, which outlives
    // the form.
    form->setMessageSink([&](const QString& text) { messages.append(text); });
    fill("  new.rider@example.test ", kPassword);
    form->setAgreed(true);
    auto running = form->signIn();
    EXPECT_TRUE(form->busy());
    EXPECT_FALSE(form->canSubmit());
    // The form is destroyed mid-request, yet the sign-in still completes and the new-account
    // welcome still reaches the sink.
    form.reset();  // the gate replaced the screen
    wait(running);
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
    EXPECT_EQ(messages, QStringList{trg("login.welcomeNew")});
}

TEST_F(LoginFormTest, ClassicSignInWithoutRememberIsEphemeral) {
    createAccount(kEmail, kPassword);
    useClassicForm();
    fill(kEmail, kPassword);
    // Signing in without remember marks the session as ephemeral.
    form->setRemember(false);
    wait(form->signIn());
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
    EXPECT_TRUE(state->sessionIsEphemeral());
    EXPECT_FALSE(form->busy());
    EXPECT_TRUE(form->error().isEmpty());
}

TEST_F(LoginFormTest, FailuresBecomeTheErrorLineAndKeepTheForm) {
    useClassicForm();
    fill(kEmail, kPassword);
    // The fault's message is shown verbatim, and the typed account and password stay for a retry.
    fault(kLoginPath, 401, R"({"code": "bad_credentials", "message": "Wrong password"})");
    wait(form->signIn());
    EXPECT_EQ(form->error(), "Wrong password");
    EXPECT_EQ(form->account(), kEmail);
    EXPECT_FALSE(form->busy());

    dropConnection(kLoginPath);
    wait(form->signIn());
    EXPECT_EQ(form->error(), trg("login.networkError"));
    EXPECT_EQ(form->password(), kPassword);
}

TEST_F(LoginFormTest, UnifiedSignInTurnedOffOpensRegistration) {
    QStringList registration;
    QObject::connect(form.get(), &LoginFormLogic::registrationRequested,
                     [&](const QString& email) { registration.append(email); });
    // A 403 with unified_login_disabled switches the form to classic and asks for registration
    // with the trimmed address instead of showing an error.
    fault(kUnifiedPath, 403, R"({"code": "unified_login_disabled", "message": "Use a code"})");
    fill(" rider@example.test", kPassword);
    form->setAgreed(true);
    wait(form->signIn());
    EXPECT_FALSE(form->unified());
    EXPECT_EQ(registration, QStringList{kEmail});
    EXPECT_TRUE(form->error().isEmpty());
    EXPECT_FALSE(form->busy());
}

}  // namespace
}  // namespace kenvor
