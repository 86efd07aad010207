#pragma once

#include <chrono>
#include <exception>

#include <boost/asio/experimental/parallel_group.hpp>

#include "proxy/common/asio.h"
#include "proxy/common/errors.h"

namespace kenvor::proxy {

// Runs `operation` and gives up with NetError("i/o timeout") when `limit`
// passes first (the operation is then cancelled). A failure of the operation
// is thrown at once. T must be default-constructible.
template <typename T>
awaitable<T> withTimeout(awaitable<T> operation, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto [order, failure, value, timerError] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1) {
        throw NetError("i/o timeout", timeoutError());
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(value);
}

namespace detail {

inline awaitable<bool> finished(awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
}

}  // namespace detail

inline awaitable<void> withTimeout(awaitable<void> operation, std::chrono::milliseconds limit) {
    co_await withTimeout(detail::finished(std::move(operation)), limit);
}

}  // namespace kenvor::proxy
