#pragma once

// A UDP echo server for tests that carry datagrams through a proxy.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/loopback.h"

namespace kenvor::test {

// Answers every datagram that reaches `socket` (bound already, IPv4 or IPv6)
// with the same bytes, on a thread of its own until destroyed, and records
// every peer.
class UdpEcho {
public:
    explicit UdpEcho(Socket socket);
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;

    std::uint16_t port() const;
    // The peers' addresses, and their addresses with ports ("address:port").
    std::set<std::string> peers() const;
    std::set<std::string> peerEndpoints() const;

private:
    void serve();

    Socket _socket;
    mutable std::mutex _mutex;
    std::set<std::string> _peers;
    std::set<std::string> _peerEndpoints;
    std::thread _thread;
};

struct UdpReply {
    std::string data;
    std::string from;  // "address:port"
};

// The next datagram that reaches `socket`, with where it came from; nothing
// after 10 seconds.
std::optional<UdpReply> receiveDatagram(const Socket& socket);

// Sends `datagram` from `socket` to the IPv4 `address`:`port` and gives the
// first reply as receiveDatagram does.
std::optional<UdpReply> exchangeDatagram(const Socket& socket, const std::string& address,
                                         std::uint16_t port, const std::string& datagram);

}  // namespace kenvor::test
