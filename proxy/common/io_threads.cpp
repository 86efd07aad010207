#include "proxy/common/io_threads.h"

#include <algorithm>

namespace kenvor::proxy {

IoThreads::IoThreads(unsigned count)
    : _connections(std::make_unique<std::atomic<std::size_t>[]>(std::max(count, 1u))) {
    for (unsigned i = 0; i < std::max(count, 1u); ++i) {
        // A concurrency hint of 1: each loop has one thread, so Asio keeps
        // what a loop posts to itself off the shared queue.
        _loops.push_back(std::make_unique<asio::io_context>(1));
    }
}

IoThreads::~IoThreads() {
    stop();
    join();
    _work.clear();
    // The main loop first: a pending accept there holds a socket of the loop
    // it was meant for.
    for (auto& loop : _loops) {
        loop.reset();
    }
}

asio::io_context& IoThreads::next() {
    return *_loops[_next.fetch_add(1, std::memory_order_relaxed) % _loops.size()];
}

IoThreads::Lease IoThreads::leastBusy() {
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < _loops.size(); ++i) {
        if (_connections[i].load(std::memory_order_relaxed) <
            _connections[chosen].load(std::memory_order_relaxed)) {
            chosen = i;
        }
    }
    if (_connections[0].load(std::memory_order_relaxed) <=
        _connections[chosen].load(std::memory_order_relaxed) + kMainLoopMargin) {
        chosen = 0;
    }
    _connections[chosen].fetch_add(1, std::memory_order_relaxed);
    return Lease(*_loops[chosen], _connections[chosen]);
}

void IoThreads::start() {
    for (auto& loop : _loops) {
        _work.push_back(asio::make_work_guard(*loop));
        _threads.emplace_back([&context = *loop] { context.run(); });
    }
}

void IoThreads::stop() {
    for (auto& loop : _loops) {
        loop->stop();
    }
}

void IoThreads::join() {
    for (auto& thread : _threads) {
        thread.join();
    }
    _threads.clear();
}

}  // namespace kenvor::proxy
