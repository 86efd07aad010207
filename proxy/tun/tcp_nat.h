#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// A TCP connection as the application sent it into the adapter.
struct TcpFlow {
    asio::ip::address source;
    std::uint16_t sourcePort = 0;
    asio::ip::address destination;
    std::uint16_t destinationPort = 0;

    auto key() const { return std::tie(source, sourcePort, destination, destinationPort); }
    bool operator<(const TcpFlow& other) const { return key() < other.key(); }
};

// The address translation table of the system stack for one address family:
// each connection from the adapter gets a port of its own on the spare
// address, and the local listener's side of it is found by that port. Safe
// to use from several threads.
class TcpNat {
public:
    using Clock = std::chrono::steady_clock;

    // At most `capacity` connections at a time (and never more than there
    // are ports to give).
    explicit TcpNat(std::size_t capacity);

    // The port of a packet the application sent; a connection is entered
    // only by its first packet (SYN without ACK). nullopt: no such
    // connection, or the table is full.
    std::optional<std::uint16_t> fromApplication(const TcpFlow& flow, std::uint8_t flags,
                                                 Clock::time_point now);
    // The connection of a packet the listener sent to `port`.
    std::optional<TcpFlow> fromListener(std::uint16_t port, std::uint8_t flags,
                                        Clock::time_point now);
    // The connection the listener accepted from `port`.
    std::optional<TcpFlow> find(std::uint16_t port) const;

    // Forgets connections idle longer than they may be: 2 hours 4 minutes
    // while established (RFC 5382 REQ-5), 4 minutes once closing or before
    // the handshake ends.
    void expire(Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        TcpFlow flow;
        Clock::time_point lastSeen;
        bool established = false;
        bool finFromApplication = false;
        bool finFromListener = false;
        bool reset = false;
    };

    static void note(Entry& entry, std::uint8_t flags, bool fromApplication, Clock::time_point now);

    mutable std::mutex _mutex;
    std::size_t _capacity;
    std::map<TcpFlow, std::uint16_t> _ports;
    std::unordered_map<std::uint16_t, Entry> _entries;
    std::uint16_t _next;
};

}  // namespace kenvor::proxy
