#pragma once

// A UDP peer for tests that carry datagrams through a proxy: an echo, or any
// server that answers each datagram on its own (a name server).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace kenvor::test {

// Answers every datagram that reaches `socket` (bound already, IPv4 or IPv6)
// with `answer(datagram)`, the same bytes unless told otherwise, on a thread
// of its own until destroyed, and records every datagram and peer.
class UdpPeer {
public:
    using Answer = std::function<std::string(const std::string& datagram)>;
    static std::string echo(const std::string& datagram) { return datagram; }

    explicit UdpPeer(Socket socket, Answer answer = echo);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const;
    // The peers' addresses, and their addresses with ports ("address:port").
    std::set<std::string> peers() const;
    std::set<std::string> peerEndpoints() const;
    // Every datagram received, in order.
    std::vector<std::string> received() const;

private:
    void serve();

    Socket _socket;
    Answer _answer;
    mutable std::mutex _mutex;
    std::set<std::string> _peers;
    std::set<std::string> _peerEndpoints;
    std::vector<std::string> _received;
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
