#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "proxy/common/packet.h"
#include "proxy/common/socks_datagram.h"

namespace kenvor::proxy {

// The relay socket of one SOCKS5 UDP association (RFC 1928 §7). Datagrams
// are taken only from the client's address (and from its port, when the
// request named one); each carries the header RSV RSV FRAG ATYP DST.ADDR
// DST.PORT. Fragments (FRAG != 0) and malformed headers are dropped. Replies
// carry the remote that sent them as their address.
class SocksAssociation : public PacketConn {
public:
    // Binds to `local` (the address the client reached the proxy on) with a
    // port the system picks. Throws NetError when binding fails.
    SocksAssociation(const asio::any_io_executor& executor, const asio::ip::address& local,
                     const asio::ip::address& client, std::uint16_t clientPort);

    // BND.ADDR and BND.PORT of the reply.
    udp::endpoint endpoint() const;

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override;
    awaitable<void> sendTo(std::span<const std::uint8_t> data, const Destination& address) override;
    void close() override;

private:
    udp::socket _socket;
    asio::ip::address _clientIp;
    std::uint16_t _clientPort;
    // Where replies go: the source of the client's first accepted datagram.
    std::optional<udp::endpoint> _client;
    std::vector<std::uint8_t> _buffer;
};

}  // namespace kenvor::proxy
