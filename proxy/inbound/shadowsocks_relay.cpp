/*
 * Relays shadowsocks datagrams on one UDP socket, all on a single loop. receiveLoop opens each
 * datagram, records its salt, parses its target address and pushes it into the Session of the
 * sending address, which sessionFor finds or makes. Each new Session is routed by its own
 * runSession coroutine: the router reads datagrams through receiveFrom from the session's queue
 * and answers through sendTo, which seals replies and sends them from the relay's socket. Sessions
 * are kept in a map plus a most-recent-first list; the least recently used is closed and dropped
 * from both when the table is full, and a session is removed when its routing ends.
 */
#include "proxy/inbound/shadowsocks_relay.h"

#include <boost/asio/experimental/channel.hpp>

#include "proxy/common/errors.h"
#include "proxy/common/socks_datagram.h"
#include "proxy/router/router.h"
#include "proxy/shadowsocks/salt_filter.h"

namespace kenvor::proxy {

// One client address: its opened datagrams queue here until the router takes
// them; replies are sealed and sent back from the relay's socket.
class ShadowsocksRelay::Session : public PacketConn {
public:
    Session(ShadowsocksRelay& relay, const udp::endpoint& client)
        : _relay(relay), _client(client), _queue(relay._executor, kQueuedDatagrams) {}

    const udp::endpoint& client() const { return _client; }

    void push(Datagram datagram) {
        // try_send never waits: when the queue is full or closed, the datagram is dropped.
        _queue.try_send(boost::system::error_code(), std::move(datagram));
    }

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override {
        auto [ec, datagram] = co_await _queue.async_receive(kAsTuple);
        // After close() the queue reports an error, so the router's read throws and the flow ends.
        throwIf(ec, "read udp");
        co_return takeDatagram(std::move(datagram), buffer, address);
    }

    awaitable<void> sendTo(std::span<const std::uint8_t> data,
                           const Destination& address) override {
        if (!_relay._socket) {
            throw NetError("write udp: closed", asio::error::operation_aborted);
        }
        std::vector<std::uint8_t> payload;
        payload.reserve(data.size() + 19);
        // The reply carries the source address before the data, the same layout as the datagrams
        // received, and is sealed as one packet.
        appendSocksAddress(payload, address);
        payload.insert(payload.end(), data.begin(), data.end());
        std::vector<std::uint8_t> sealed =
            shadowsocks::sealPacket(_relay._method, _relay._key, payload);
        auto [ec, sent] =
            co_await _relay._socket->async_send_to(asio::buffer(sealed), _client, kAsTuple);
        throwIf(ec, "write udp " + joinHostPort(_client.address().to_string(), _client.port()));
    }

    void close() override { _queue.close(); }

private:
    ShadowsocksRelay& _relay;
    udp::endpoint _client;
    asio::experimental::channel<void(boost::system::error_code, Datagram)> _queue;
};

ShadowsocksRelay::ShadowsocksRelay(Runtime& runtime, const InboundOptions& options,
                                   const shadowsocks::Method& method,
                                   const std::vector<std::uint8_t>& key)
    : _runtime(runtime),
      _options(options),
      _name("inbound/" + options.type + "[" + options.tag + "]"),
      _method(method),
      _key(key) {}

ShadowsocksRelay::~ShadowsocksRelay() = default;

void ShadowsocksRelay::start(const udp::endpoint& at) {
    _executor = _runtime.loops.next().get_executor();
    auto socket = std::make_unique<udp::socket>(_executor);
    boost::system::error_code ec;
    socket->open(at.protocol(), ec);
    if (!ec) {
        socket->bind(at, ec);
    }
    // Covers a failure of either open or bind; _socket is set only on success, so close() does
    // nothing after a failed start.
    throwIf(ec, "listen udp " + joinHostPort(at.address().to_string(), at.port()));
    _socket = std::move(socket);
    _runtime.log.info(_name + ": udp server started at " +
                      joinHostPort(at.address().to_string(), at.port()));
    asio::co_spawn(_executor, receiveLoop(), asio::detached);
}

void ShadowsocksRelay::close() {
    if (!_socket) {
        return;
    }
    // The sessions and the socket belong to the relay's loop.
    asio::post(_executor, [this] {
        for (auto& session : _order) {
            // Closing the queues makes each router's receiveFrom throw, and closing the socket
            // ends receiveLoop.
            session->close();
        }
        boost::system::error_code ignored;
        _socket->close(ignored);
    });
}

awaitable<void> ShadowsocksRelay::receiveLoop() {
    std::vector<std::uint8_t> buffer(65535);
    while (true) {
        udp::endpoint from;
        auto [ec, n] = co_await _socket->async_receive_from(asio::buffer(buffer), from, kAsTuple);
        // Abort or a closed socket means close() ran; other receive errors skip only that
        // datagram.
        if (ec == asio::error::operation_aborted || !_socket->is_open()) {
            co_return;
        }
        if (ec) {
            continue;
        }
        auto payload = shadowsocks::openPacket(_method, _key, std::span(buffer).first(n));
        if (!payload) {
            _runtime.log.debug(_name + ": udp: dropped a datagram that failed authentication");
            continue;
        }
        // Checked only after the datagram has opened, so only salts of authentic datagrams are
        // recorded and a later datagram with the same salt is dropped.
        if (!shadowsocks::acceptedSalts().add(std::span(buffer).first(_method.saltSize))) {
            _runtime.log.debug(_name + ": udp: dropped a replayed datagram");
            continue;
        }
        Datagram datagram;
        std::size_t used = parseDatagramAddress(*payload, datagram.destination);
        if (used == 0) {
            _runtime.log.debug(_name + ": udp: dropped a datagram with a malformed address");
            continue;
        }
        datagram.data.assign(payload->begin() + static_cast<std::ptrdiff_t>(used), payload->end());
        sessionFor(from).push(std::move(datagram));
    }
}

ShadowsocksRelay::Session& ShadowsocksRelay::sessionFor(const udp::endpoint& client) {
    auto found = _sessions.find(client);
    if (found != _sessions.end()) {
        // Moves the session to the front; splice keeps the iterator stored in the map valid.
        _order.splice(_order.begin(), _order, found->second);
        return **found->second;
    }
    if (_sessions.size() >= kMaxSessions) {
        Session* oldest = _order.back();
        _runtime.log.debug(_name + ": udp: too many sessions, closing the oldest");
        oldest->close();
        // Only the table forgets the evicted session; its runSession still owns it until routing
        // ends.
        _sessions.erase(oldest->client());
        _order.pop_back();
    }
    auto session = std::make_unique<Session>(*this, client);
    Session& made = *session;
    _order.push_front(session.get());
    // The map holds the list position, so later lookups can move or erase the entry without a
    // search.
    _sessions[client] = _order.begin();
    // The coroutine takes ownership; `made` stays valid because the session lives as long as its
    // routing.
    asio::co_spawn(_executor, runSession(std::move(session)), asio::detached);
    return made;
}

awaitable<void> ShadowsocksRelay::runSession(std::unique_ptr<Session> session) {
    Session* ended = session.get();
    udp::endpoint client = session->client();
    PacketSession packets{std::move(session), _options.type, _options.tag, client,
                          _options.udpTimeout};
    co_await _runtime.router->routeUdp(std::move(packets));
    // Unless it was evicted, when another session may hold its address now.
    auto found = _sessions.find(client);
    // Compared by pointer: after an eviction a newer session may hold the same client address and
    // must stay.
    if (found != _sessions.end() && *found->second == ended) {
        _order.erase(found->second);
        _sessions.erase(found);
    }
}

}  // namespace kenvor::proxy
