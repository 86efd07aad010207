#include "proxy/common/stream.h"

#include "proxy/common/deadline.h"
#include "proxy/common/errors.h"

namespace kenvor::proxy {

TcpStream::TcpStream(tcp::socket socket) : _socket(std::move(socket)) {
    // Reads and writes are tried at once and wait for the socket only when it
    // is not ready: an operation that completes at once then costs one system
    // call, where the event loop would take another turn (and another poll of
    // its descriptors) to hand over its result.
    // A socket this program connected is non-blocking already.
    if (!_socket.non_blocking()) {
        boost::system::error_code ignored;
        _socket.non_blocking(true, ignored);
    }
}

void configureTcpSocket(tcp::socket& socket, const tcp::endpoint& peer) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Peers that vanish without a word are found out eventually; one on this
    // host cannot vanish without its system resetting the connection.
    if (!peer.address().is_loopback()) {
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
    }
}

bool TcpStream::_dueToYield() {
    // Bytes that are always there (a fast download) must not keep the other
    // connections of this thread waiting.
    if (++_immediateCompletions < kImmediateCompletionsBeforeYielding) {
        return false;
    }
    _immediateCompletions = 0;
    return true;
}

awaitable<void> TcpStream::_yield() {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
}

awaitable<void> TcpStream::_waitUntilReady(tcp::socket::wait_type wait, const char* what) {
    _immediateCompletions = 0;
    auto [ec] = co_await _socket.async_wait(wait, kAsTuple);
    throwIf(ec, what);
}

awaitable<std::size_t> TcpStream::readSome(std::span<std::uint8_t> buffer) {
    const auto space = asio::buffer(buffer.data(), buffer.size());
    while (true) {
        boost::system::error_code ec;
        const std::size_t n = _socket.read_some(space, ec);
        if (ec == asio::error::would_block) {
            co_await _waitUntilReady(tcp::socket::wait_read, "read tcp");
            continue;
        }
        if (ec == asio::error::eof) {
            co_return 0;
        }
        throwIf(ec, "read tcp");
        if (_dueToYield()) {
            co_await _yield();
        }
        co_return n;
    }
}

awaitable<void> TcpStream::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        boost::system::error_code ec;
        const std::size_t n = _socket.write_some(asio::buffer(data.data(), data.size()), ec);
        if (ec == asio::error::would_block) {
            co_await _waitUntilReady(tcp::socket::wait_write, "write tcp");
            continue;
        }
        throwIf(ec, "write tcp");
        data = data.subspan(n);
    }
    if (_dueToYield()) {
        co_await _yield();
    }
}

awaitable<void> TcpStream::shutdownWrite() {
    boost::system::error_code ignored;
    _socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
}

void TcpStream::close() {
    boost::system::error_code ignored;
    _socket.close(ignored);
}

awaitable<bool> TcpStream::waitForBytes(std::chrono::milliseconds limit) {
    // Waits on the socket itself, which must have no other wait pending: the
    // deadline cancels whatever does.
    Deadline deadline(co_await asio::this_coro::executor, limit, [this] {
        boost::system::error_code ignored;
        _socket.cancel(ignored);
    });
    co_await _socket.async_wait(tcp::socket::wait_read, kAsTuple);
    co_return !deadline.passed();
}

void TcpStream::reset() {
    boost::system::error_code ignored;
    _socket.set_option(asio::socket_base::linger(true, 0), ignored);
    _socket.close(ignored);
}

awaitable<void> readFull(Stream& stream, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        std::size_t n = co_await stream.readSome(buffer.subspan(done));
        if (n == 0) {
            throw NetError("unexpected EOF", asio::error::eof);
        }
        done += n;
    }
}

awaitable<void> writeText(Stream& stream, const std::string& text) {
    co_await stream.write(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace kenvor::proxy

namespace kenvor::proxy {

awaitable<std::size_t> PrefixedStream::readSome(std::span<std::uint8_t> buffer) {
    if (_offset < _prefix.size()) {
        std::size_t n = std::min(buffer.size(), _prefix.size() - _offset);
        std::copy_n(_prefix.begin() + static_cast<std::ptrdiff_t>(_offset), n, buffer.begin());
        _offset += n;
        if (_offset == _prefix.size()) {
            _prefix = {};
            _offset = 0;
        }
        co_return n;
    }
    co_return co_await _inner->readSome(buffer);
}

awaitable<bool> PrefixedStream::waitForBytes(std::chrono::milliseconds limit) {
    if (_offset < _prefix.size()) {
        co_return true;
    }
    co_return co_await _inner->waitForBytes(limit);
}

}  // namespace kenvor::proxy
