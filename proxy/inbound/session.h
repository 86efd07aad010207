#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/address.h"
#include "proxy/common/errors.h"
#include "proxy/common/packet.h"
#include "proxy/common/stream.h"

namespace kenvor::proxy {

// How routing ended for an inbound protocol that answers its client.
struct ConnectResult {
    enum class Kind { ok, failed, rejected } kind = Kind::ok;
    ErrorCode error;  // failed: the cause
};

// One accepted connection whose inbound protocol told where it goes.
struct InboundSession {
    std::unique_ptr<Stream> client;
    std::string inboundType;
    std::string inboundTag;
    tcp::endpoint source;
    Destination destination;
    // Bytes of the client's payload already read, to be sent first.
    std::vector<std::uint8_t> initial;
    // Answers the client's request (SOCKS reply, "200 Connection
    // established"); empty for protocols without an answer.
    std::function<awaitable<void>(ConnectResult)> reply;
    // A SOCKS5 UDP ASSOCIATE: the client's datagrams, relayed for as long as
    // `client` (the TCP connection) stays open; `destination` is unused and
    // `reply` answers with the relay's address.
    std::unique_ptr<PacketConn> packets;
    // The inbound's udp_timeout, for `packets`.
    std::chrono::milliseconds udpTimeout{5 * 60 * 1000};
    // The inbound's tcp_idle_timeout: the relay ends when nothing passed
    // either way for this long.
    std::chrono::milliseconds idleTimeout{5 * 60 * 1000};
};

}  // namespace kenvor::proxy
