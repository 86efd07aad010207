/*
 * Drives the registration and password-reset form logic against the reference service, then the
 * send-code countdown on its own with a scripted send action, and finally the countdown pressing a
 * form. Each fixture test builds a fresh AppState from the service's secrets and disposes of it in
 * TearDown. Forms take that state by reference, so they must not outlive it. Validation is checked
 * by counting requests per path, service failures by injecting faults or dropped connections, and
 * outcomes through the error line and the notice and finished signals.
 */
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QSignalSpy>
#include <QTest>
#include <stdexcept>

#include "app/core/i18n.h"
#include "app/state/app_state.h"
#include "app/screens/register_form_logic.h"
#include "app/screens/reset_form_logic.h"
#include "app/screens/send_code_countdown.h"
#include "tests/app/service/dev_service.h"

// The registration and password-reset forms and the countdown of their "send
// code" button, against the reference service.

namespace kenvor {
namespace {

using test::kEmail;
using test::kPassword;
using test::wait;

const QString kRegisterPath = QStringLiteral("/api/v1/auth/register");
const QString kSendCodePath = QStringLiteral("/api/v1/auth/send-code");
const QString kResetPath = QStringLiteral("/api/v1/auth/reset");
const QString kNewAddress = QStringLiteral("new.rider@example.test");

class CodeFormsTest : public test::DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        state = std::make_unique<AppState>(secrets());
    }
    // dispose runs only when SetUp got as far as creating the state.
    void TearDown() override {
        if (state) {
            state->dispose();
        }
    }

    std::unique_ptr<AppState> state;
};

// One rejected form input: the three field texts and the i18n key whose translation the error line
// must show.
struct InvalidEntry {
    const char* email;
    const char* password;
    const char* code;
    const char* errorKey;
};

TEST_F(CodeFormsTest, RegistrationChecksTheFieldsInOrderWithoutRequest) {
    // Rows are ordered to show precedence. Row one's address has no dot, so its short password is
    // never judged. Row two shows the address is trimmed and that letters alone fail the password
    // rule; row three shows digits alone fail it too. A blank code is only reported once address
    // and password pass. So registration checks address, then password, then code.
    const InvalidEntry cases[] = {
        {"rider@example", "short", "", "register.invalidEmail"},
        {"  rider@example.test ", "abcdefgh", "", "register.pwdRule"},
        {"rider@example.test", "12345678", "123456", "register.pwdRule"},
        {"rider@example.test", " secret123", "  ", "auth.codeRequired"},
    };
    for (const InvalidEntry& entry : cases) {
        // A new form per row keeps one row's error from carrying into the next. None of these rows
        // give consent, yet their field errors still show, so field checks run before the consent
        // check.
        RegisterFormLogic form(*state);
        form.setEmail(entry.email);
        form.setPassword(entry.password);
        form.setCode(entry.code);
        wait(form.registerAccount());
        EXPECT_EQ(form.error(), trg(entry.errorKey)) << entry.email << " / " << entry.password;
        EXPECT_FALSE(form.busy());
    }
    // Everything valid but no consent: nothing happens (the button is disabled then).
    RegisterFormLogic form(*state, kNewAddress);
    form.setPassword(kPassword);
    form.setCode("123456");
    EXPECT_FALSE(form.canSubmit());
    wait(form.registerAccount());
    EXPECT_TRUE(form.error().isEmpty());
    // No request reached the register endpoint, so the consent gate stops registerAccount itself,
    // not only the disabled button.
    EXPECT_EQ(requestCount(kRegisterPath), 0);
}

TEST_F(CodeFormsTest, RegistrationWithACodeSignsInAndFinishes) {
    RegisterFormLogic form(*state, kNewAddress);
    EXPECT_EQ(form.email(), kNewAddress);
    EXPECT_TRUE(form.passwordHidden());
    QSignalSpy notices(&form, &CodeFormLogic::notice);
    QSignalSpy finished(&form, &CodeFormLogic::finished);

    // Without consent, sendCode returns false and sets the error before any request goes out.
    EXPECT_FALSE(wait(form.sendCode()));
    EXPECT_EQ(form.error(), trg("auth.agreeBeforeCode"));
    EXPECT_EQ(requestCount(kSendCodePath), 0);

    form.setAgreed(true);
    // With consent the code is sent and exactly one codeSent notice is emitted, carried as the
    // signal's first argument.
    EXPECT_TRUE(wait(form.sendCode()));
    EXPECT_TRUE(form.error().isEmpty());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0).toString(), trg("auth.codeSent"));

    form.setPassword(kPassword);
    form.setNickname("  Rider ");
    // The code and nickname are padded with blanks; the successful sign-in and the stored nickname
    // Rider below show both are trimmed. lastCode fetches the code the service issued for this
    // address under the register purpose.
    form.setCode(" " + lastCode(kNewAddress, "register") + " ");
    EXPECT_TRUE(form.canSubmit());
    // Not awaited yet, so busy and canSubmit can be read while the request runs; busy blocks a
    // second submit.
    auto running = form.registerAccount();
    EXPECT_TRUE(form.busy());
    EXPECT_FALSE(form.canSubmit());
    wait(running);
    // A successful registration signs the shared state in as the new user and emits finished once.
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
    EXPECT_EQ(state->user()->email, kNewAddress);
    EXPECT_EQ(state->user()->nickname, "Rider");
    EXPECT_EQ(finished.size(), 1);
    EXPECT_FALSE(form.busy());
    EXPECT_TRUE(form.error().isEmpty());
}

TEST_F(CodeFormsTest, RegistrationFailuresBecomeTheErrorLine) {
    RegisterFormLogic form(*state, kNewAddress);
    QSignalSpy finished(&form, &CodeFormLogic::finished);
    form.setAgreed(true);
    form.setPassword(kPassword);
    // With a code the service did not issue, the service's own error appears rather than the
    // network text.
    form.setCode("000000");
    wait(form.registerAccount());
    EXPECT_FALSE(form.error().isEmpty());
    EXPECT_NE(form.error(), trg("register.networkError"));
    EXPECT_NE(state->status(), AuthStatus::signedIn);

    // After the connection drops, the error switches to the register network text, the typed code
    // stays for a retry, and finished never fires.
    dropConnection(kRegisterPath);
    wait(form.registerAccount());
    EXPECT_EQ(form.error(), trg("register.networkError"));
    EXPECT_EQ(form.code(), "000000");
    EXPECT_EQ(finished.size(), 0);
    EXPECT_FALSE(form.busy());
}

TEST_F(CodeFormsTest, CodeRequestFailuresBecomeTheErrorLine) {
    // The address check also guards sendCode: an address without a dot fails before any request.
    RegisterFormLogic form(*state, "rider@example");
    form.setAgreed(true);
    EXPECT_FALSE(wait(form.sendCode()));
    EXPECT_EQ(form.error(), trg("register.invalidEmail"));
    EXPECT_EQ(requestCount(kSendCodePath), 0);

    form.setEmail(kNewAddress);
    // A service fault that carries a message shows that message verbatim instead of a translated
    // key.
    fault(kSendCodePath, 429, R"({"code": "too_many", "message": "Slow down"})");
    EXPECT_FALSE(wait(form.sendCode()));
    EXPECT_EQ(form.error(), "Slow down");

    ResetFormLogic reset(*state);
    reset.setAccount(kEmail);
    // When the reset form's code request gets no answer, it falls back to the generic send-code
    // failure text.
    dropConnection(kSendCodePath);
    EXPECT_FALSE(wait(reset.sendCode()));
    EXPECT_EQ(reset.error(), trg("auth.sendCodeFailed"));
}

TEST_F(CodeFormsTest, ResetChecksTheFieldsInOrderWithoutRequest) {
    // Unlike registration, reset checks the code before the password: row two has both a short
    // password and a blank code, yet reports the missing code.
    const InvalidEntry cases[] = {
        {"rider", "short", "", "register.invalidEmail"},
        {" rider@example.test ", "short", " ", "auth.codeRequired"},
        {"rider@example.test", "abcdefgh", "123456", "register.pwdRule"},
    };
    for (const InvalidEntry& entry : cases) {
        ResetFormLogic form(*state);
        form.setAccount(entry.email);
        form.setPassword(entry.password);
        form.setCode(entry.code);
        wait(form.resetPassword());
        EXPECT_EQ(form.error(), trg(entry.errorKey)) << entry.email << " / " << entry.password;
    }
    // Checked once after the loop, so no row at all reached the reset endpoint.
    EXPECT_EQ(requestCount(kResetPath), 0);
}

TEST_F(CodeFormsTest, ResetWithACodeLetsTheNewPasswordSignIn) {
    // The account must exist for a reset code to be issued and accepted.
    createAccount(kEmail, kPassword);
    ResetFormLogic form(*state);
    QSignalSpy notices(&form, &CodeFormLogic::notice);
    QSignalSpy finished(&form, &CodeFormLogic::finished);
    // The leading blank is trimmed, since the code is then found under the plain address.
    form.setAccount(" " + kEmail);
    EXPECT_TRUE(wait(form.sendCode()));

    form.setCode(lastCode(kEmail, "reset"));
    form.setPassword("changed 42");
    wait(form.resetPassword());
    EXPECT_TRUE(form.error().isEmpty());
    EXPECT_EQ(finished.size(), 1);
    // Two notices in order: one when the code is sent, one when the reset completes.
    ASSERT_EQ(notices.size(), 2);
    EXPECT_EQ(notices.at(0).at(0).toString(), trg("auth.codeSent"));
    EXPECT_EQ(notices.at(1).at(0).toString(), trg("reset.success"));

    // Signing in with the new password shows the reset took effect on the service.
    wait(state->login(kEmail, "changed 42", true));
    EXPECT_EQ(state->status(), AuthStatus::signedIn);
}

TEST_F(CodeFormsTest, ResetFailuresBecomeTheErrorLine) {
    createAccount(kEmail, kPassword);
    ResetFormLogic form(*state);
    QSignalSpy finished(&form, &CodeFormLogic::finished);
    form.setAccount(kEmail);
    form.setCode("000000");
    form.setPassword("changed 42");
    wait(form.resetPassword());
    EXPECT_FALSE(form.error().isEmpty());
    // A rejected code gives the service's error; only a transport failure gives the network text.
    EXPECT_NE(form.error(), trg("login.networkError"));

    dropConnection(kResetPath);
    wait(form.resetPassword());
    // Reset shows the login network error text, not the registration one.
    EXPECT_EQ(form.error(), trg("login.networkError"));
    EXPECT_EQ(finished.size(), 0);
    EXPECT_FALSE(form.busy());
}

// A send action that takes a moment and then answers, or fails.
struct SlowSend {
    // Counts the call before waiting, so a tap the countdown ignores leaves calls unchanged. After
    // about 50 ms it throws when failure is set and otherwise returns answer.
    QCoro::Task<bool> run() {
        ++calls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        if (failure) {
            throw std::runtime_error("no route to the service");
        }
        co_return answer;
    }
    SendCodeCountdown::SendAction action() {
        // The lambda captures this, so the SlowSend must outlive any run the countdown starts.
        return [this] { return run(); };
    }

    bool answer = true;
    bool failure = false;
    int calls = 0;
};

TEST(SendCodeCountdownTest, ASentCodeCountsDownEverySecondAndBlocksTaps) {
    SendCodeCountdown countdown;
    // The default cooldown is 60 seconds; 2 keeps the test short.
    EXPECT_EQ(countdown.cooldown(), 60);
    countdown.setCooldown(2);
    QList<int> secondsSeen;
    // Records secondsLeft at each changed signal. The expected 0, 2, 1, 0 means one change when
    // sending starts (still 0), one when the cooldown starts at 2, then one per tick down to 0.
    QObject::connect(&countdown, &SendCodeCountdown::changed,
                     [&] { secondsSeen.append(countdown.secondsLeft()); });
    SlowSend send;
    // Kept unawaited so the next tap lands while this send is still in flight.
    auto running = countdown.tap(send.action());
    EXPECT_TRUE(countdown.sending());
    EXPECT_FALSE(countdown.ready());
    wait(countdown.tap(send.action()));  // ignored while sending
    wait(running);
    EXPECT_FALSE(countdown.sending());
    EXPECT_EQ(countdown.secondsLeft(), 2);
    wait(countdown.tap(send.action()));  // ignored while the cooldown runs
    EXPECT_EQ(send.calls, 1);
    // Two one-second ticks bring it back to ready; the 20000 ms limit only bounds a stuck
    // countdown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return countdown.ready(); }, 20000));
    EXPECT_EQ(secondsSeen, (QList<int>{0, 2, 1, 0}));
}

TEST(SendCodeCountdownTest, NoCooldownWithoutASentCode) {
    SendCodeCountdown countdown;
    SlowSend send;
    // A send that reports false starts no cooldown, so the button is ready again at once.
    send.answer = false;
    wait(countdown.tap(send.action()));
    EXPECT_TRUE(countdown.ready());
    EXPECT_EQ(countdown.secondsLeft(), 0);

    send.failure = true;
    // An exception from the action passes out of tap, yet sending is cleared and no cooldown
    // starts. calls reaching 2 shows both taps reached the action.
    EXPECT_THROW(wait(countdown.tap(send.action())), std::runtime_error);
    EXPECT_FALSE(countdown.sending());
    EXPECT_TRUE(countdown.ready());
    EXPECT_EQ(send.calls, 2);
}

TEST(SendCodeCountdownTest, EndsQuietlyWithItsButton) {
    auto countdown = std::make_unique<SendCodeCountdown>();
    SlowSend send;
    auto running = countdown->tap(send.action());
    // The countdown is destroyed while its send is still running; awaiting the task afterwards
    // must still end quietly.
    countdown.reset();
    wait(running);

    countdown = std::make_unique<SendCodeCountdown>();
    wait(countdown->tap(send.action()));
    // A successful send starts the default 60-second cooldown, whose ticks would otherwise arrive
    // after the object below is gone.
    EXPECT_EQ(countdown->secondsLeft(), 60);
    countdown.reset();
    QTest::qWait(1200);  // a tick after the end would crash here
}

// A form whose code request fails in a way it does not explain itself.
class UnexplainedFailureForm : public CodeFormLogic {
public:
    using CodeFormLogic::CodeFormLogic;
    // Throws after a short delay without setting an error on the form, so only the caller can
    // report the failure.
    QCoro::Task<bool> sendCode() override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        throw std::runtime_error("out of memory");
    }
};

TEST_F(CodeFormsTest, TheButtonsPressShowsFailuresOnTheForm) {
    SendCodeCountdown countdown;
    RegisterFormLogic form(*state, kNewAddress);
    // press is not awaited, so the result is polled. The form's own consent error shows and the
    // countdown stays ready.
    countdown.press(&form);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form.error().isEmpty(); }, 20000));
    EXPECT_EQ(form.error(), trg("auth.agreeBeforeCode"));
    EXPECT_TRUE(countdown.ready());

    form.setAgreed(true);
    countdown.press(&form);
    EXPECT_TRUE(QTest::qWaitFor([&] { return countdown.secondsLeft() > 0; }, 20000));
    // After a successful send, the countdown starts from its default 60.
    EXPECT_EQ(countdown.secondsLeft(), 60);
    EXPECT_TRUE(form.error().isEmpty());

    SendCodeCountdown other;
    UnexplainedFailureForm failing(*state);
    // press turns a failure the form leaves unexplained into the generic send-code failure on that
    // form, and the countdown returns to ready.
    other.press(&failing);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !failing.error().isEmpty(); }, 20000));
    EXPECT_EQ(failing.error(), trg("auth.sendCodeFailed"));
    EXPECT_TRUE(other.ready());
}

}  // namespace
}  // namespace kenvor
