/*
 * Turns the adapter's UDP datagrams into router sessions, one per application source endpoint.
 * fromApplication looks the source up under the mutex. A known flow moves to the front of the
 * recency list and gets the datagram queued. An unknown one is created on a runtime loop with its
 * first datagram already queued, and a FlowConn wrapping it is spawned into the router. The router
 * reads through FlowConn from the flow's channel and writes replies back through the Writer as
 * packets from the remote. _flows maps each source to its node in _order.
 */
#include "proxy/tun/udp_sessions.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <optional>

#include "proxy/common/errors.h"
#include "proxy/router/router.h"
#include "proxy/tun/packet.h"

namespace kenvor::proxy {

namespace {

// Lower bound for a session's idle timeout: 2 * 60 * 1000 ms is two minutes. A udpTimeout of 30 s
// still gives 120 s, while 5 min stays 5 min.
constexpr std::chrono::milliseconds kShortestIdle{2 * 60 * 1000};

}  // namespace

// One source's flow: the application's datagrams queue here until the
// router takes them.
class UdpSessions::Flow {
public:
    Flow(UdpSessions& owner, asio::any_io_executor executor, const udp::endpoint& source)
        : owner(owner), source(source), queue(executor, kQueuedDatagrams) {}

    void push(Datagram datagram) {
        // try_send never waits. When the channel already holds kQueuedDatagrams or has been
        // closed, the datagram is dropped.
        queue.try_send(boost::system::error_code(), std::move(datagram));
    }

    UdpSessions& owner;
    const udp::endpoint source;
    asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)> queue;
};

namespace {

// The router's side of a flow: replies are written into the adapter as
// coming from the remote.
class FlowConn : public PacketConn {
public:
    using Flow = UdpSessions::Flow;
    explicit FlowConn(std::shared_ptr<Flow> flow) : _flow(std::move(flow)) {}

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override {
        // Goes through waitReadable, so a datagram that waitReadable already took is the one
        // returned rather than lost.
        co_await waitReadable();
        Datagram datagram = std::move(*_next);
        _next.reset();
        co_return takeDatagram(std::move(datagram), buffer, address);
    }

    awaitable<void> waitReadable() override {
        if (_next) {
            co_return;
        }
        // Once the queue is closed, by eviction, closeAll or close(), the receive fails and
        // throwIf turns that into an exception for the router.
        auto [ec, datagram] = co_await _flow->queue.async_receive(kAsTuple);
        throwIf(ec, "read udp");
        _next = std::move(datagram);
    }

    awaitable<void> sendTo(std::span<const std::uint8_t> data,
                           const Destination& address) override {
        asio::ip::address from = address.ip;
        // A dual-stack socket reports IPv4 remotes as mapped IPv6 addresses.
        if (from.is_v6() && from.to_v6().is_v4_mapped()) {
            // A mapped address turns back into its plain IPv4 form, so it can be compared with an
            // IPv4 source below.
            from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
        }
        // No packet of the application's family could say where this came from.
        if (!address.isDomain() && from.is_v4() == _flow->source.address().is_v4()) {
            // The packet's source is the remote and its destination the application's own
            // endpoint. A domain reply, or one whose family differs from the source's, is dropped
            // without a packet.
            _flow->owner.write(udpPacket(udp::endpoint(from, address.port), _flow->source, data));
        }
        co_return;
    }

    void close() override {
        // Closing the queue first ends any pending receive. forget then drops the flow from the
        // maps unless eviction already did.
        _flow->queue.close();
        _flow->owner.forget(*_flow);
    }

private:
    // Shared with the owner's list, so the flow outlives its eviction for as long as this
    // connection exists.
    std::shared_ptr<Flow> _flow;
    // A datagram taken from the queue by waitReadable, for the next receiveFrom.
    std::optional<Datagram> _next;
};

}  // namespace

UdpSessions::UdpSessions(Runtime& runtime, const InboundOptions& options, std::size_t capacity,
                         Writer writer)
    : _runtime(runtime), _options(options), _capacity(capacity), _writer(std::move(writer)) {}

UdpSessions::~UdpSessions() {
    closeAll();
}

void UdpSessions::fromApplication(const udp::endpoint& source, const udp::endpoint& destination,
                                  std::span<const std::uint8_t> payload) {
    // Built before taking the lock, so copying the payload does not hold up other sources.
    Datagram datagram{Destination{{}, destination.address(), destination.port()},
                      {payload.begin(), payload.end()}};
    std::shared_ptr<Flow> evicted;
    std::lock_guard lock(_mutex);
    if (auto known = _flows.find(source); known != _flows.end()) {
        // splice moves the node without invalidating it, so the iterator stored in _flows stays
        // valid.
        _order.splice(_order.begin(), _order, known->second);
        (*known->second)->push(std::move(datagram));
        return;
    }
    if (_flows.size() >= _capacity) {
        // The least recently used flow is the list's back. Closing its queue makes its router
        // session's next read fail.
        _order.back()->queue.close();
        // Its close() from the router then finds it gone already.
        for (auto entry = _flows.begin(); entry != _flows.end(); ++entry) {
            // _flows is keyed by source, not by list node, so the evicted entry is found by a
            // linear search over the stored iterators.
            if (entry->second == std::prev(_order.end())) {
                _flows.erase(entry);
                break;
            }
        }
        // Popped only after the map entry is gone, so no map iterator is left pointing at a freed
        // node.
        _order.pop_back();
    }
    auto& loop = _runtime.loops.next();
    auto flow = std::make_shared<Flow>(*this, loop.get_executor(), source);
    // Queued before the router starts, so its first receive finds this datagram.
    flow->push(std::move(datagram));
    _order.push_front(flow);
    // With capacity 2 and sources A then B, a datagram from A moves A to the front, and a new
    // source C then evicts B.
    _flows.emplace(source, _order.begin());

    PacketSession session;
    session.client = std::make_unique<FlowConn>(flow);
    session.inboundType = _options.type;
    session.inboundTag = _options.tag;
    session.source = source;
    session.idleTimeout = std::max(_options.udpTimeout, kShortestIdle);
    // Detached: the session holds the FlowConn, and that connection's close() is what later calls
    // forget.
    asio::co_spawn(loop, _runtime.router->routeUdp(std::move(session)), asio::detached);
}

void UdpSessions::write(std::span<const std::uint8_t> packet) {
    _writer(packet);
}

void UdpSessions::forget(const Flow& flow) {
    std::lock_guard lock(_mutex);
    auto known = _flows.find(flow.source);
    // The pointer check matters once an evicted source has sent again. Its new flow has the same
    // key, and the old connection's close must not remove it.
    if (known != _flows.end() && known->second->get() == &flow) {
        _order.erase(known->second);
        _flows.erase(known);
    }
}

std::size_t UdpSessions::size() const {
    std::lock_guard lock(_mutex);
    return _flows.size();
}

void UdpSessions::closeAll() {
    std::lock_guard lock(_mutex);
    // Closing every queue ends the router sessions' reads. Their later close() calls find the maps
    // already empty.
    for (auto& flow : _order) {
        flow->queue.close();
    }
    _flows.clear();
    _order.clear();
}

}  // namespace kenvor::proxy
