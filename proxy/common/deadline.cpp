/*
 * Keeps every Deadline of one execution context in a min-heap inside an asio service, so one
 * steady_timer serves them all. Each Deadline records its heap slot, letting removal on
 * destruction or moveTo take logarithmic time without a search. The timer is rearmed only when a
 * new deadline is earlier than the time it waits for; when it fires, runDue pops and runs each
 * deadline whose time has come, then rearms for the earliest left.
 */
#include "proxy/common/deadline.h"

#include <optional>
#include <vector>

namespace kenvor::proxy {

// The deadlines of one event loop: a binary heap ordered by time, and one
// timer that fires no later than the earliest of them.
class DeadlineQueue : public asio::execution_context::service {
public:
    using Clock = Deadline::Clock;
    // The key asio uses to find this service, so use_service gives one queue per execution
    // context.
    static asio::execution_context::id id;

    explicit DeadlineQueue(asio::execution_context& context) : service(context) {}

    // The loop's timer is made for the first deadline.
    void setUp(const asio::any_io_executor& executor) {
        // After shutdown no timer is created, so armFor returns at once and no deadline fires.
        if (!_timer && !_stopped) {
            _timer.emplace(executor);
        }
    }

    void add(Deadline& deadline) {
        deadline._slot = _heap.size();
        _heap.push_back(&deadline);
        siftUp(deadline._slot);
        // _timerAt is max() while idle, so the first deadline added always arms the timer.
        if (deadline._when < _timerAt) {
            armFor(deadline._when);
        }
    }

    void remove(Deadline& deadline) {
        const std::size_t slot = deadline._slot;
        deadline._slot = Deadline::kNotQueued;
        Deadline* last = _heap.back();
        _heap.pop_back();
        // The removed entry was the last one: nothing has to move.
        if (last == &deadline) {
            return;
        }
        // The last entry fills the gap; it may be earlier or later than its new neighbours, so it
        // is sifted both ways, and siftDown leaves its new slot in _slot.
        place(last, slot);
        siftDown(slot);
        siftUp(last->_slot);
    }

private:
    void shutdown() override {
        // Drops the timer and blocks setUp from making another, so no wait outlives the context.
        _stopped = true;
        _timer.reset();
    }

    void armFor(Clock::time_point when) {
        if (!_timer) {
            return;
        }
        _timerAt = when;
        _timer->expires_at(when);
        // Comparing `when` with _timerAt also ignores a completion already queued before the timer
        // was rearmed.
        _timer->async_wait([this, when](const boost::system::error_code& ec) {
            // A wait replaced by an earlier one reports operation_aborted.
            if (!ec && when == _timerAt) {
                runDue();
            }
        });
    }

    void runDue() {
        // Reset first, so a deadline queued again by its action arms the timer if it is the
        // earliest.
        _timerAt = Clock::time_point::max();
        const Clock::time_point now = Clock::now();
        while (!_heap.empty() && _heap.front()->_when <= now) {
            Deadline& due = *_heap.front();
            // Taken out of the heap before its action runs, so moveTo or the destructor called
            // from the action sees it as not queued.
            remove(due);
            due._passed = true;
            // May queue the deadline again, or end the owner of another one.
            due._onPassed();
        }
        // An action may already have armed the timer for an earlier time; rearm only when the
        // heap's front is earlier still.
        if (!_heap.empty() && _heap.front()->_when < _timerAt) {
            armFor(_heap.front()->_when);
        }
    }

    void place(Deadline* deadline, std::size_t slot) {
        _heap[slot] = deadline;
        deadline->_slot = slot;
    }

    void siftUp(std::size_t slot) {
        Deadline* moving = _heap[slot];
        while (slot > 0) {
            const std::size_t parent = (slot - 1) / 2;
            // Strict comparison: an entry stops below a parent with an equal time.
            if (!(moving->_when < _heap[parent]->_when)) {
                break;
            }
            place(_heap[parent], slot);
            slot = parent;
        }
        place(moving, slot);
    }

    void siftDown(std::size_t slot) {
        Deadline* moving = _heap[slot];
        while (true) {
            std::size_t child = 2 * slot + 1;
            if (child >= _heap.size()) {
                break;
            }
            // Follows the earlier of the two children.
            if (child + 1 < _heap.size() && _heap[child + 1]->_when < _heap[child]->_when) {
                ++child;
            }
            if (!(_heap[child]->_when < moving->_when)) {
                break;
            }
            place(_heap[child], slot);
            slot = child;
        }
        place(moving, slot);
    }

    std::vector<Deadline*> _heap;
    std::optional<asio::steady_timer> _timer;
    // When the timer fires; max() while it waits for nothing.
    Clock::time_point _timerAt = Clock::time_point::max();
    bool _stopped = false;
};

asio::execution_context::id DeadlineQueue::id;

namespace {

DeadlineQueue& queueOf(const asio::any_io_executor& executor) {
    // use_service creates the queue on the first request for this context.
    return asio::use_service<DeadlineQueue>(asio::query(executor, asio::execution::context));
}

}  // namespace

Deadline::Deadline(const asio::any_io_executor& executor, Clock::time_point when,
                   std::function<void()> onPassed)
    : _queue(queueOf(executor)), _when(when), _onPassed(std::move(onPassed)) {
    // The timer must exist before add, or armFor would skip the first deadline.
    _queue.setUp(executor);
    _queue.add(*this);
}

Deadline::~Deadline() {
    if (_slot != kNotQueued) {
        _queue.remove(*this);
    }
}

void Deadline::moveTo(Clock::time_point when) {
    // Works whether the deadline is still waiting or has already run; either way it waits again
    // and passed() is false.
    if (_slot != kNotQueued) {
        _queue.remove(*this);
    }
    _when = when;
    _passed = false;
    _queue.add(*this);
}

}  // namespace kenvor::proxy
