/*
 * Exercises guardFaults, which runs a body and hands back its result or, when an exception
 * escapes, sends one text to a sink and returns its first argument, 3 here, in the body's place.
 * The text starts with "panic: " and the exception's message, or its type for a value that is no
 * standard exception, followed by a stack dump. Recorded is the sink and keeps every text it gets.
 * The cases vary how deep the throw is, what is thrown, and whether the body catches it itself.
 */
#include "core/fault_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kenvor::core {
namespace {

// noinline keeps each recursive call a separate frame that a stack dump can name. Each level adds
// 1 to the result, so depth 3 makes four calls before the throw at depth 0.
[[gnu::noinline]] int failDeepInsideTheCore(int depth) {
    if (depth == 0) {
        throw std::logic_error("boom");
    }
    return failDeepInsideTheCore(depth - 1) + 1;
}

// Each text the guard reports is appended, so the size of texts counts the reports. The cases pass
// it through std::ref so that the guard writes into this instance.
struct Recorded {
    std::vector<std::string> texts;
    void operator()(const std::string& text) { texts.push_back(text); }
};

TEST(FaultGuard, PassesTheBodysResultAndRecordsNothing) {
    Recorded recorded;
    // The body returns normally, so its 1 comes back unchanged instead of the fallback 3.
    EXPECT_EQ(guardFaults(
                  3, [] { return 1; }, std::ref(recorded)),
              1);
    EXPECT_TRUE(recorded.texts.empty());
}

TEST(FaultGuard, TurnsAnEscapingExceptionIntoAFaultWithTheStackOfItsThrow) {
    Recorded recorded;
    // The body never returns, so the value is the fallback 3 that was passed as the first
    // argument.
    EXPECT_EQ(guardFaults(
                  3, [] { return failDeepInsideTheCore(3); }, std::ref(recorded)),
              3);
    ASSERT_EQ(recorded.texts.size(), 1u);
    const std::string& text = recorded.texts[0];
    EXPECT_TRUE(text.starts_with("panic: boom\n")) << text;
    // The dump names the frame that threw, not only the handler's.
    EXPECT_NE(text.find("failDeepInsideTheCore"), std::string::npos) << text;
    // Finding a second line feed after the first proves there is at least one stack line below the
    // panic line.
    EXPECT_NE(text.find('\n', text.find('\n') + 1), std::string::npos)
        << "one frame only: " << text;
}

TEST(FaultGuard, DescribesAValueThatIsNoStandardException) {
    Recorded recorded;
    // The explicit int return type is needed because a lambda that only throws would otherwise
    // return void.
    EXPECT_EQ(guardFaults(
                  3, []() -> int { throw 42; }, std::ref(recorded)),
              3);
    ASSERT_EQ(recorded.texts.size(), 1u);
    EXPECT_TRUE(recorded.texts[0].starts_with("panic: exception of type int\n"))
        << recorded.texts[0];
}

TEST(FaultGuard, ExceptionsHandledInsideTheBodyAreNoFault) {
    Recorded recorded;
    const int result = guardFaults(
        3,
        [] {
            // The logic_error is caught inside the body, so nothing escapes, the body returns 1
            // and the sink stays empty.
            try {
                failDeepInsideTheCore(1);
            } catch (const std::logic_error&) {
                return 1;
            }
            return 0;
        },
        std::ref(recorded));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(recorded.texts.empty());
}

// An exception thrown and handled before the fault must not lend its stack to
// the fault's report.
TEST(FaultGuard, ReportsTheStackOfTheEscapingExceptionOnly) {
    Recorded recorded;
    guardFaults(
        3,
        []() -> int {
            try {
                // This throw is caught and forgotten before the runtime_error escapes, so its
                // frames must not show up in the dump.
                failDeepInsideTheCore(0);
            } catch (const std::logic_error&) {
            }
            throw std::runtime_error("later");
        },
        std::ref(recorded));
    ASSERT_EQ(recorded.texts.size(), 1u);
    EXPECT_TRUE(recorded.texts[0].starts_with("panic: later\n"));
    // The earlier throw's function name must be absent, which shows the dump belongs to the
    // runtime_error alone.
    EXPECT_EQ(recorded.texts[0].find("failDeepInsideTheCore"), std::string::npos)
        << recorded.texts[0];
}

}  // namespace
}  // namespace kenvor::core
