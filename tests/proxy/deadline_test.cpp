#include "proxy/common/deadline.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace kenvor::proxy {
namespace {

using Clock = Deadline::Clock;
using std::chrono::milliseconds;

// Deadlines of one loop, some removed before they pass (which leaves the
// loop's timer set for a deadline that is gone), some moved on from their
// own action: each of the others runs its action once, never before its
// time, and in the order of their times.
TEST(Deadline, EachRunsOnceNotBeforeItsTimeAndInOrder) {
    asio::io_context loop;
    const Clock::time_point start = Clock::now();
    struct Fired {
        int index;
        Clock::time_point due;
        Clock::time_point at;
    };
    std::vector<Fired> fired;
    std::vector<std::unique_ptr<Deadline>> deadlines;
    std::mt19937 random(7);
    std::vector<Clock::time_point> dues;
    std::vector<bool> moved(300, false);
    for (int i = 0; i < 300; ++i) {
        dues.push_back(start + milliseconds(20 + random() % 400));
    }
    for (int i = 0; i < 300; ++i) {
        deadlines.push_back(std::make_unique<Deadline>(loop.get_executor(), dues[i], [&, i] {
            fired.push_back({i, dues[i], Clock::now()});
            // Every tenth waits once more, 300 ms later.
            if (i % 10 == 0 && !moved[i]) {
                moved[i] = true;
                dues[i] += milliseconds(300);
                deadlines[i]->moveTo(dues[i]);
            }
        }));
    }
    // The earliest ones go first, so that the timer waits for nothing due.
    std::vector<bool> removed(300, false);
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 1 || dues[i] < start + milliseconds(60)) {
            removed[i] = true;
            deadlines[i].reset();
        }
    }
    loop.run_for(std::chrono::seconds(3));

    std::vector<int> runs(300, 0);
    for (std::size_t k = 0; k < fired.size(); ++k) {
        const Fired& f = fired[k];
        EXPECT_FALSE(removed[f.index]) << f.index;
        EXPECT_GE(f.at, f.due) << f.index;
        if (k > 0) {
            EXPECT_GE(f.due, fired[k - 1].due) << f.index;
        }
        ++runs[f.index];
    }
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(runs[i], removed[i] ? 0 : (i % 10 == 0 ? 2 : 1)) << i;
        if (!removed[i]) {
            EXPECT_TRUE(deadlines[i]->passed()) << i;
        }
    }
}

// A deadline earlier than the one the timer waits for is not kept waiting
// behind it.
TEST(Deadline, AnEarlierDeadlineIsNotHeldBehindALaterOne) {
    asio::io_context loop;
    bool late = false;
    bool early = false;
    Deadline later(loop.get_executor(), milliseconds(5000), [&] { late = true; });
    Deadline sooner(loop.get_executor(), milliseconds(50), [&] {
        early = true;
        loop.stop();
    });
    const Clock::time_point start = Clock::now();
    loop.run_for(std::chrono::seconds(3));
    EXPECT_TRUE(early);
    EXPECT_FALSE(late);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// Deadlines still waiting when their loop goes away end with it.
TEST(Deadline, OutlivingTheLoopsWorkIsHarmless) {
    auto loop = std::make_unique<asio::io_context>();
    bool ran = false;
    asio::co_spawn(
        *loop,
        [&]() -> awaitable<void> {
            Deadline waiting(co_await asio::this_coro::executor, milliseconds(60'000),
                             [&] { ran = true; });
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(use_awaitable);
        },
        asio::detached);
    loop->run_for(milliseconds(50));
    loop.reset();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kenvor::proxy
