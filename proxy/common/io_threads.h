#pragma once

#include <atomic>
#include <memory>
#include <thread>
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

    asio::io_context& main() { return *_loops.front(); }
    // The loop for the next accepted connection, each in turn.
    asio::io_context& next();

    // Starts the threads; the loops run until stop().
    void start();
    // Makes every loop return; safe from any thread, the loops' own included.
    void stop();
    // Waits for the threads to end; not from one of them.
    void join();

private:
    std::vector<std::unique_ptr<asio::io_context>> _loops;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> _work;
    std::vector<std::thread> _threads;
    std::atomic<std::size_t> _next{0};
};

}  // namespace kenvor::proxy
