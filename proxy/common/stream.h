#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// A byte stream of one proxied connection: a TCP socket, or a protocol layered
// on one (shadowsocks). Errors are thrown as NetError.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte; 0 means the peer finished sending.
    virtual awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) = 0;
    virtual awaitable<void> write(std::span<const std::uint8_t> data) = 0;
    // Tells the peer that nothing more will be sent.
    virtual awaitable<void> shutdownWrite() = 0;
    // Ends the stream at once; pending operations fail.
    virtual void close() = 0;
    // Resets the connection instead of closing it gracefully.
    virtual void reset() { close(); }

    // Waits at most `limit` for bytes to read; true only when they came. A
    // stream that cannot wait for them answers false at once.
    virtual awaitable<bool> waitForBytes(std::chrono::milliseconds limit) {
        (void)limit;
        co_return false;
    }
};

// A TCP connection. Its socket is configured where it is made: by
// configureTcpSocket() for a dialed one, by the listener for an accepted one
// (which inherits the listener's options).
class TcpStream : public Stream {
public:
    explicit TcpStream(tcp::socket socket);

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override;
    awaitable<void> shutdownWrite() override;
    void close() override;
    void reset() override;
    awaitable<bool> waitForBytes(std::chrono::milliseconds limit) override;

    tcp::socket& socket() { return _socket; }

private:
    static constexpr int kImmediateCompletionsBeforeYielding = 16;

    // Counts an operation that completed at once; true every so many, when
    // the loop's other work gets its turn (_yield()). Not a coroutine itself,
    // so that the usual case costs no frame.
    bool _dueToYield();
    awaitable<void> _yield();
    awaitable<void> _waitUntilReady(tcp::socket::wait_type wait, const char* what);

    tcp::socket _socket;
    int _immediateCompletions = 0;
};

// Sets the options of every proxied TCP connection on a socket to `peer`: no
// delay for small writes, and keep-alive probes unless the peer is this host.
void configureTcpSocket(tcp::socket& socket, const tcp::endpoint& peer);

// Reads exactly `buffer.size()` bytes; throws NetError("unexpected EOF") when
// the stream ends first.
awaitable<void> readFull(Stream& stream, std::span<std::uint8_t> buffer);

// Writes a text.
awaitable<void> writeText(Stream& stream, const std::string& text);

}  // namespace kenvor::proxy

namespace kenvor::proxy {

// A stream whose first bytes were already read from it (while a protocol was
// recognised); they are handed out again before the rest.
class PrefixedStream : public Stream {
public:
    PrefixedStream(std::unique_ptr<Stream> inner, std::vector<std::uint8_t> prefix)
        : _inner(std::move(inner)), _prefix(std::move(prefix)) {}

    awaitable<std::size_t> readSome(std::span<std::uint8_t> buffer) override;
    awaitable<void> write(std::span<const std::uint8_t> data) override {
        return _inner->write(data);
    }
    awaitable<void> shutdownWrite() override { return _inner->shutdownWrite(); }
    void close() override { _inner->close(); }
    void reset() override { _inner->reset(); }
    awaitable<bool> waitForBytes(std::chrono::milliseconds limit) override;

private:
    std::unique_ptr<Stream> _inner;
    std::vector<std::uint8_t> _prefix;
    std::size_t _offset = 0;
};

}  // namespace kenvor::proxy
