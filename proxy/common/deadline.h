#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

class DeadlineQueue;

// Calls an action on the event loop of `executor` once a point in time
// passes, unless destroyed first. Every connection carries a few (its
// handshake, its dial, its idle limit), so they cost no system call in the
// usual case: the deadlines of one loop wait behind one timer, which is moved
// only for a deadline earlier than the one it waits for, and left alone when
// a deadline goes away (it then fires early and finds nothing due).
//
// Created, moved and destroyed on the loop's own thread only.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    Deadline(const asio::any_io_executor& executor, Clock::time_point when,
             std::function<void()> onPassed);
    Deadline(const asio::any_io_executor& executor, std::chrono::milliseconds limit,
             std::function<void()> onPassed)
        : Deadline(executor, Clock::now() + limit, std::move(onPassed)) {}
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Whether the action ran (and the deadline was not moved on since).
    bool passed() const { return _passed; }
    // Waits for `when` instead; the action may call it to wait again.
    void moveTo(Clock::time_point when);

private:
    friend class DeadlineQueue;
    static constexpr std::size_t kNotQueued = std::numeric_limits<std::size_t>::max();

    DeadlineQueue& _queue;
    Clock::time_point _when;
    std::function<void()> _onPassed;
    // The deadline's place in its queue's heap.
    std::size_t _slot = kNotQueued;
    bool _passed = false;
};

}  // namespace kenvor::proxy
