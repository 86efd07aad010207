#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/address.h"
#include "proxy/common/asio.h"

namespace kenvor::proxy {

using udp = asio::ip::udp;

// The largest datagram the core carries: the largest UDP payload over IPv4.
// Buffers handed to receiveFrom should be at least this large; a longer
// datagram is cut to the buffer.
inline constexpr std::size_t kMaxDatagram = 65507;

// Datagrams an inbound queues for the router per flow; more are dropped, as a
// full queue would.
inline constexpr std::size_t kQueuedDatagrams = 64;

// A client's datagram waiting in an inbound's queue, with where it goes.
struct Datagram {
    Destination destination;
    std::vector<std::uint8_t> data;
};

// Hands a queued datagram to a receiveFrom: its bytes into `buffer` (cut to
// fit), its destination into `address`; the number of bytes.
inline std::size_t takeDatagram(Datagram datagram, std::span<std::uint8_t> buffer,
                                Destination& address) {
    address = std::move(datagram.destination);
    const std::size_t size = std::min(buffer.size(), datagram.data.size());
    std::memcpy(buffer.data(), datagram.data.data(), size);
    return size;
}

// One UDP flow's datagrams, each with the far address it goes to or came from.
// Errors are thrown as NetError; after close() every call fails. A pending
// receiveFrom must end on Asio's per-operation cancellation (as socket and
// channel operations do): the router cancels it when the flow goes idle.
//
// An outbound's side (Outbound::listenPacket): sendTo sends a datagram to a
// remote, receiveFrom waits for the next one from any remote and tells which.
//
// An inbound's side (the client of a PacketSession): receiveFrom waits for
// the client's next datagram and tells the destination the client wants;
// sendTo hands the client a reply, shown as coming from `address` (the true
// remote). An inbound that learned the first destination before the router
// took the flow still returns that first datagram from receiveFrom.
class PacketConn {
public:
    virtual ~PacketConn() = default;

    virtual awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                               Destination& address) = 0;
    // Waits until a datagram is there for receiveFrom, so that a caller needs
    // a receive buffer only while one passes: an idle flow then holds none.
    // Ends on cancellation as receiveFrom does. The default answers at once
    // (receiveFrom itself waits).
    virtual awaitable<void> waitReadable() { co_return; }
    virtual awaitable<void> sendTo(std::span<const std::uint8_t> data,
                                   const Destination& address) = 0;
    // Ends the flow at once: pending calls fail, as do later ones.
    virtual void close() = 0;
};

// One UDP flow an inbound hands to Router::routeUdp: every datagram of one
// client (a SOCKS association, a shadowsocks client's address, one source
// address and port of the virtual adapter).
struct PacketSession {
    std::unique_ptr<PacketConn> client;
    std::string inboundType;
    std::string inboundTag;
    udp::endpoint source;
    // The flow ends when no datagram passed either way for this long (the
    // inbound's udp_timeout).
    std::chrono::milliseconds idleTimeout{5 * 60 * 1000};
};

}  // namespace kenvor::proxy
