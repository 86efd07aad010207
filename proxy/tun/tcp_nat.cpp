/*
 * Keeps a two-way map between each application flow and its own port on the spare address. _ports
 * finds a port by flow, and _entries finds the flow, last-seen time and close state by port. Every
 * public method holds _mutex. Only fromApplication creates entries, on a bare SYN, handing out
 * ports round-robin. Both directions pass flags through note(), which refreshes the idle clock and
 * close state. expire() uses that state to choose each entry's timeout and removes stale entries
 * from both maps.
 */
#include "proxy/tun/tcp_nat.h"

#include <vector>

#include "proxy/tun/packet.h"

namespace kenvor::proxy {

namespace {

// Ports handed out on the spare address: above the well-known ones, so that
// no translated connection looks like a service's.
constexpr std::uint16_t kFirstPort = 1024;
// 64512 ports, 1024 through 65535.
constexpr std::size_t kPortCount = 65536 - kFirstPort;

constexpr auto kEstablishedIdle = std::chrono::minutes(124);
constexpr auto kTransitoryIdle = std::chrono::minutes(4);

}  // namespace

// The clamp keeps _entries.size() below the port count whenever a port is sought, so the search
// loop in fromApplication always finds a free one.
TcpNat::TcpNat(std::size_t capacity)
    : _capacity(std::min(capacity, kPortCount)), _next(kFirstPort) {}

void TcpNat::note(Entry& entry, std::uint8_t flags, bool fromApplication, Clock::time_point now) {
    entry.lastSeen = now;
    // A SYN+ACK does not count as established, so the listener's handshake reply alone keeps the
    // short timeout.
    if ((flags & kTcpAck) && !(flags & kTcpSyn)) {
        entry.established = true;
    }
    if (flags & kTcpRst) {
        entry.reset = true;
    }
    if (flags & kTcpFin) {
        (fromApplication ? entry.finFromApplication : entry.finFromListener) = true;
    }
}

std::optional<std::uint16_t> TcpNat::fromApplication(const TcpFlow& flow, std::uint8_t flags,
                                                     Clock::time_point now) {
    std::lock_guard lock(_mutex);
    auto known = _ports.find(flow);
    if (known != _ports.end()) {
        note(_entries.at(known->second), flags, true, now);
        return known->second;
    }
    // A SYN+ACK or a RST from an unknown flow creates nothing; the caller refuses it.
    bool opening = (flags & (kTcpSyn | kTcpAck | kTcpRst)) == kTcpSyn;
    if (!opening || _entries.size() >= _capacity) {
        return std::nullopt;
    }
    // The next free port after the last one given: a port comes back into
    // use as late as possible, long after the listener forgot its last use.
    while (_entries.contains(_next)) {
        // After 65535 the search wraps to 1024.
        _next = _next == 65535 ? kFirstPort : static_cast<std::uint16_t>(_next + 1);
    }
    std::uint16_t port = _next;
    // The port just given is skipped, so the next search starts after it.
    _next = _next == 65535 ? kFirstPort : static_cast<std::uint16_t>(_next + 1);
    _ports.emplace(flow, port);
    _entries.emplace(port, Entry{flow, now});
    return port;
}

std::optional<TcpFlow> TcpNat::fromListener(std::uint16_t port, std::uint8_t flags,
                                            Clock::time_point now) {
    std::lock_guard lock(_mutex);
    auto entry = _entries.find(port);
    if (entry == _entries.end()) {
        return std::nullopt;
    }
    note(entry->second, flags, false, now);
    return entry->second.flow;
}

std::optional<TcpFlow> TcpNat::find(std::uint16_t port) const {
    std::lock_guard lock(_mutex);
    auto entry = _entries.find(port);
    if (entry == _entries.end()) {
        return std::nullopt;
    }
    return entry->second.flow;
}

void TcpNat::expire(Clock::time_point now) {
    std::lock_guard lock(_mutex);
    for (auto entry = _entries.begin(); entry != _entries.end();) {
        const Entry& e = entry->second;
        // With a RST or FINs seen from both sides, the entry falls back to the 4-minute timeout.
        // For example, a closed connection goes after 4 minutes and an open one after 124 minutes
        // of silence.
        bool closing = e.reset || (e.finFromApplication && e.finFromListener);
        auto idle = e.established && !closing ? kEstablishedIdle : kTransitoryIdle;
        if (now - e.lastSeen > idle) {
            // Both maps are erased together so that they stay in step.
            _ports.erase(e.flow);
            entry = _entries.erase(entry);
        } else {
            ++entry;
        }
    }
}

std::size_t TcpNat::size() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

}  // namespace kenvor::proxy
