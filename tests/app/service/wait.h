#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace kenvor::test {

// Runs the event loop until `task` ends and gives its result, or raises what it
// raised. A task that never ends fails after a generous limit instead of
// hanging the test.
template <typename T>
T wait(QCoro::Task<T>& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QEventLoop loop;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr failure;
    bool done = false;
    auto run = [&]() -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
            } else {
                result.emplace(co_await task);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = run();
    if (!done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!done) {
        throw std::runtime_error("the task did not end in time");
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

template <typename T>
T wait(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait(task, limit);
}

}  // namespace kenvor::test
