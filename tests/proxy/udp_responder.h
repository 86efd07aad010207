#pragma once

// A UDP server on 127.0.0.1 for tests: every datagram goes to a handler, and
// what the handler returns is sent back to its sender.

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/loopback.h"

namespace kenvor::test {

class UdpResponder {
public:
    // The reply to one datagram; nullopt for none. Runs on the server's thread.
    using Handler = std::function<std::optional<std::string>(const std::string& datagram)>;

    explicit UdpResponder(Handler handler)
        : _handler(std::move(handler)), _socket(udpOnLoopback()), _port(portOf(_socket)) {
        // Wakes the loop now and then to see whether it should stop.
        timeval timeout{.tv_sec = 0, .tv_usec = 100'000};
        ::setsockopt(_socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        _thread = std::thread([this] { serve(); });
    }
    ~UdpResponder() {
        _stopping = true;
        _thread.join();
    }
    UdpResponder(const UdpResponder&) = delete;
    UdpResponder& operator=(const UdpResponder&) = delete;

    std::uint16_t port() const { return _port; }

private:
    void serve() {
        std::string buffer(65536, '\0');
        while (!_stopping) {
            sockaddr_storage from{};
            socklen_t fromSize = sizeof from;
            ssize_t n = ::recvfrom(_socket.fd(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n <= 0) {
                continue;
            }
            if (auto reply = _handler(buffer.substr(0, static_cast<std::size_t>(n)))) {
                ::sendto(_socket.fd(), reply->data(), reply->size(), 0,
                         reinterpret_cast<sockaddr*>(&from), fromSize);
            }
        }
    }

    Handler _handler;
    Socket _socket;
    std::uint16_t _port;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

}  // namespace kenvor::test
