/*
 * Provides the UDP relay socket of a SOCKS5 association. The constructor binds a socket on the
 * local address with a system-chosen port. receiveFrom drops datagrams that do not come from the
 * client or that parseSocksDatagram rejects, and it returns the payload with the header's
 * destination. The source of the first accepted datagram is remembered, and sendTo sends replies
 * only to that endpoint, wrapped in a SOCKS datagram header. Because of this, sendTo fails until
 * the client has sent at least one valid datagram.
 */
#include "proxy/inbound/socks_udp.h"

#include <cstring>

#include "proxy/common/errors.h"

namespace kenvor::proxy {

SocksAssociation::SocksAssociation(const asio::any_io_executor& executor,
                                   const asio::ip::address& local, const asio::ip::address& client,
                                   std::uint16_t clientPort)
    : _socket(executor), _clientIp(client), _clientPort(clientPort), _buffer(65535) {
    udp::endpoint bind(local, 0);
    boost::system::error_code ec;
    // Bind is attempted only if open succeeded, so a single throwIf reports whichever step failed.
    _socket.open(bind.protocol(), ec);
    if (!ec) {
        _socket.bind(bind, ec);
    }
    throwIf(ec, "listen udp " + joinHostPort(local.to_string(), 0));
}

udp::endpoint SocksAssociation::endpoint() const {
    // Errors are ignored here; the constructor has already thrown if binding failed.
    boost::system::error_code ignored;
    return _socket.local_endpoint(ignored);
}

awaitable<std::size_t> SocksAssociation::receiveFrom(std::span<std::uint8_t> buffer,
                                                     Destination& address) {
    // Loops until a datagram passes every check. Dropped datagrams are not reported to the caller.
    while (true) {
        udp::endpoint from;
        auto [ec, n] = co_await _socket.async_receive_from(asio::buffer(_buffer), from, kAsTuple);
        throwIf(ec, "read udp");
        // Only the client that asked for the association may use it.
        if (from.address() != _clientIp || (_clientPort != 0 && from.port() != _clientPort) ||
            (_client && from != *_client)) {
            continue;
        }
        auto payload = parseSocksDatagram(std::span(_buffer).first(n), address);
        if (!payload) {
            continue;
        }
        // The reply target is locked in only after a well-formed datagram, so an invalid first
        // datagram does not fix the client's endpoint.
        _client = from;
        // A payload larger than the caller's buffer is silently truncated. The returned size is
        // the number of bytes actually copied.
        std::size_t size = std::min(buffer.size(), payload->size());
        std::memcpy(buffer.data(), payload->data(), size);
        co_return size;
    }
}

awaitable<void> SocksAssociation::sendTo(std::span<const std::uint8_t> data,
                                         const Destination& address) {
    if (!_client) {
        throw NetError("socks5: udp reply before the client's first datagram",
                       make_error_code(errc::not_connected));
    }
    // The header names `address`, so the client sees which remote the data came from.
    std::vector<std::uint8_t> datagram = socksDatagram(data, address);
    auto [ec, sent] = co_await _socket.async_send_to(asio::buffer(datagram), *_client, kAsTuple);
    throwIf(ec, "write udp " + joinHostPort(_client->address().to_string(), _client->port()));
}

void SocksAssociation::close() {
    boost::system::error_code ignored;
    // Close errors are ignored.
    _socket.close(ignored);
}

}  // namespace kenvor::proxy
