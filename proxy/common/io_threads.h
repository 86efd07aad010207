#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// The event loops of one instance, each run by a thread of its own. An
// accepted connection stays on the loop it is given, so its handlers never
// move between threads and need no strand. The first loop also carries the
// listeners, the control API and the periodic work.
class IoThreads {
public:
    explicit IoThreads(unsigned count);
    ~IoThreads();

    // A connection's place on a loop, counted as long as it lives.
    class Lease {
    public:
        Lease(asio::io_context& loop, std::atomic<std::size_t>& connections)
            : _loop(&loop), _connections(&connections) {}
        Lease(Lease&& other) noexcept
            : _loop(other._loop), _connections(std::exchange(other._connections, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (_connections != nullptr) {
                _connections->fetch_sub(1, std::memory_order_relaxed);
            }
        }
        asio::io_context& loop() const { return *_loop; }

    private:
        asio::io_context* _loop;
        std::atomic<std::size_t>* _connections;
    };

    asio::io_context& main() { return *_loops.front(); }
    // The loop for the next datagram flow, each in turn.
    asio::io_context& next();
    // The loop with the fewest connections for an accepted connection; the
    // main loop, which accepted it, unless it holds kMainLoopMargin more than
    // that one: handing a connection to another thread costs a wake-up of
    // that thread, and one after another, a connection often comes while the
    // last one is still closing.
    Lease leastBusy();

    // Starts the threads; the loops run until stop().
    void start();
    // Makes every loop return; safe from any thread, the loops' own included.
    void stop();
    // Waits for the threads to end; not from one of them.
    void join();

private:
    static constexpr std::size_t kMainLoopMargin = 2;

    std::vector<std::unique_ptr<asio::io_context>> _loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::thread> _threads;
    std::atomic<std::size_t> _next{0};
    std::unique_ptr<std::atomic<std::size_t>[]> _connections;
};

}  // namespace kenvor::proxy
