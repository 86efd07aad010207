#pragma once

// One place that pulls in Boost.Asio with the coroutine support the proxy core
// is written with.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kenvor::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// The completion token for operations whose error is inspected, not thrown.
inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace kenvor::proxy
