#include "proxy/tun/tun_inbound.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "proxy/common/listen.h"
#include "proxy/tun/device.h"
#include "proxy/tun/netlink.h"
#include "proxy/tun/packet.h"
#include "proxy/tun/tcp_nat.h"
#include "proxy/tun/udp_sessions.h"

namespace kenvor::proxy {

namespace {

// Translated TCP connections per address family at a time.
constexpr std::size_t kTcpNatCapacity = 32768;
// UDP flows at a time, both families together.
constexpr std::size_t kUdpCapacity = 16384;
constexpr auto kExpiryInterval = std::chrono::seconds(30);

// The address next to `prefix.address` inside its network, for the far end
// of translated connections; neither the network nor (IPv4) the broadcast
// address.
std::optional<asio::ip::address> spareAddress(const IpPrefix& prefix) {
    auto inside = [&](const asio::ip::address& candidate) {
        if (!prefix.contains(candidate) || candidate == prefix.network()) {
            return false;
        }
        if (prefix.isV4()) {
            auto last = prefix.network().to_v4().to_uint() | (0xffffffffu >> prefix.length);
            return prefix.length >= 32 || candidate.to_v4().to_uint() != last;
        }
        return true;
    };
    auto step = [&](int delta) -> asio::ip::address {
        if (prefix.isV4()) {
            return asio::ip::address_v4(prefix.address.to_v4().to_uint() +
                                        static_cast<std::uint32_t>(delta));
        }
        auto bytes = prefix.address.to_v6().to_bytes();
        for (int i = 15; i >= 0; --i) {
            unsigned value = bytes[i] + static_cast<unsigned>(delta);
            bytes[i] = static_cast<unsigned char>(value);
            bool carry = delta > 0 ? bytes[i] == 0 : bytes[i] == 0xff;
            if (!carry) {
                break;
            }
        }
        return asio::ip::address_v6(bytes);
    };
    for (int delta : {1, -1}) {
        auto candidate = step(delta);
        if (inside(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

class TunInbound : public Inbound {
public:
    TunInbound(Runtime& runtime, const InboundOptions& options)
        : Inbound(runtime, options),
          _expiry(runtime.io),
          _udp(runtime, _options, kUdpCapacity,
               [this](std::span<const std::uint8_t> packet) { send(packet); }) {
        for (const auto& text : options.address) {
            IpPrefix prefix = *parseIpPrefix(text);
            auto& family = prefix.isV4() ? _v4 : _v6;
            if (family) {
                continue;  // the first address of a family is the one translated onto
            }
            auto spare = spareAddress(prefix);
            if (!spare) {
                throw std::runtime_error("address " + text +
                                         ": the network needs a second address for translation");
            }
            family.emplace(runtime.io, prefix, *spare);
        }
        if (!_v4 && !_v6) {
            throw std::runtime_error("missing address");
        }
    }

    ~TunInbound() override { close(); }

    void start() override {
        if (_options.stack != "system") {
            _runtime.log.warn(name() + ": stack " + _options.stack +
                              " is not available here, running the system stack");
        }
        try {
            open();
        } catch (...) {
            close();
            throw;
        }
    }

    void close() override {
        if (_routed) {
            _routed = false;
            try {
                Netlink().removeOurRules();
            } catch (const std::exception& error) {
                _runtime.log.error(name() + ": remove routing rules: " + error.what());
            }
        }
        boost::system::error_code ignored;
        _expiry.cancel();
        _udp.closeAll();
        for (auto* family : {&_v4, &_v6}) {
            if (*family) {
                (*family)->acceptor.close(ignored);
            }
        }
        // The device loop's thread ends before its descriptor closes.
        _deviceIo.stop();
        if (_deviceThread.joinable()) {
            _deviceThread.join();
        }
        if (_descriptor) {
            std::lock_guard lock(_writeMutex);
            _descriptor->close(ignored);
        }
        // The adapter's routes go with it.
        _device.reset();
    }

protected:
    awaitable<std::optional<InboundSession>> handshake(std::unique_ptr<Stream> client,
                                                       const tcp::endpoint& source) override {
        const auto& family = source.address().is_v4() ? _v4 : _v6;
        std::optional<TcpFlow> flow;
        if (family && source.address() == family->spare) {
            flow = family->nat.find(source.port());
        }
        if (!flow) {
            throw std::runtime_error("no translated connection from " +
                                     joinHostPort(source.address().to_string(), source.port()));
        }
        InboundSession session;
        session.client = std::move(client);
        session.source = tcp::endpoint(flow->source, flow->sourcePort);
        session.destination.ip = flow->destination;
        session.destination.port = flow->destinationPort;
        co_return session;
    }

private:
    // The translation of one address family: connections from the adapter
    // become connections from `spare` to the listener on `prefix.address`.
    struct Family {
        Family(asio::io_context& io, const IpPrefix& prefix, const asio::ip::address& spare)
            : prefix(prefix), spare(spare), acceptor(io), nat(kTcpNatCapacity) {}
        IpPrefix prefix;
        asio::ip::address spare;
        tcp::acceptor acceptor;
        std::uint16_t listenPort = 0;
        TcpNat nat;
    };

    void open() {
        _device = std::make_unique<TunDevice>(_options.interfaceName);
        Netlink netlink;
        netlink.setLinkUp(_device->index(), _options.mtu);
        for (const auto& text : _options.address) {
            netlink.addAddress(_device->index(), *parseIpPrefix(text));
        }
        for (auto* family : {&_v4, &_v6}) {
            if (*family) {
                listenOn((*family)->acceptor, tcp::endpoint((*family)->prefix.address, 0));
                (*family)->listenPort = (*family)->acceptor.local_endpoint().port();
            }
        }
        if (_options.autoRoute) {
            // Left-overs of an instance that could not clean up go first.
            netlink.removeOurRules();
            _routed = true;
            route(netlink);
        }
        _descriptor.emplace(_deviceIo, ::dup(_device->fd()));
        _runtime.log.info(name() + ": started at " + _device->name());
        // Every packet of a captured connection crosses the adapter twice, so
        // the device loop gets a thread of its own instead of sharing a loop
        // with the relays.
        asio::co_spawn(_deviceIo, readLoop(), asio::detached);
        _deviceThread = std::thread([this] { _deviceIo.run(); });
        asio::co_spawn(_runtime.io, expiryLoop(), asio::detached);
        for (auto* family : {&_v4, &_v6}) {
            if (*family) {
                asio::co_spawn(_runtime.io, acceptLoop((*family)->acceptor), asio::detached);
            }
        }
    }

    // Policy routing per family, from priority iproute2_rule_index on:
    // excluded destinations look up the main table; without strict_route,
    // more specific main-table routes (the local networks) stay in use; then
    // everything without our mark looks up our table, whose routes lead into
    // the adapter. The instance's own sockets carry the mark and leave by the
    // main table. strict_route captures IPv6 even without an IPv6 address,
    // so that it is refused instead of leaving around the adapter.
    void route(Netlink& netlink) {
        std::uint32_t table = _options.iproute2TableIndex;
        std::uint32_t priority = _options.iproute2RuleIndex;
        for (int familyNumber : {AF_INET, AF_INET6}) {
            bool v4 = familyNumber == AF_INET;
            if (!(v4 ? _v4 : _v6) && !_options.strictRoute) {
                continue;
            }
            std::vector<IpPrefix> captured;
            for (const auto& text : _options.routeAddress) {
                IpPrefix prefix = *parseIpPrefix(text);
                if (prefix.isV4() == v4) {
                    captured.push_back(prefix);
                }
            }
            if (_options.routeAddress.empty()) {
                captured.push_back(IpPrefix{v4 ? asio::ip::address(asio::ip::address_v4())
                                               : asio::ip::address(asio::ip::address_v6()),
                                            0});
            }
            for (const auto& prefix : captured) {
                netlink.addRoute(_device->index(), table, prefix);
            }
            for (const auto& text : _options.routeExcludeAddress) {
                IpPrefix prefix = *parseIpPrefix(text);
                if (prefix.isV4() == v4) {
                    netlink.addRule({familyNumber, priority, RT_TABLE_MAIN, prefix});
                }
            }
            if (!_options.strictRoute) {
                RoutingRule keepMain{familyNumber, priority + 1, RT_TABLE_MAIN};
                keepMain.suppressDefault = true;
                netlink.addRule(keepMain);
            }
            RoutingRule capture{familyNumber, priority + 2, table};
            capture.notMark = _runtime.defaultMark;
            netlink.addRule(capture);
        }
    }

    awaitable<void> readLoop() {
        // A header and a packet of up to 64 KiB, segmentation offload included.
        std::vector<std::uint8_t> buffer(sizeof(TunHeader) + 65536);
        int fd = _descriptor->native_handle();
        while (_descriptor->is_open()) {
            auto [ec] =
                co_await _descriptor->async_wait(asio::posix::descriptor::wait_read, kAsTuple);
            if (ec) {
                co_return;
            }
            // The loop has nothing else to do: read until the queue is empty.
            while (true) {
                ssize_t size = ::read(fd, buffer.data(), buffer.size());
                if (size <= 0) {
                    if (size < 0 && errno != EAGAIN && errno != EINTR) {
                        _runtime.log.error(name() + ": read: " + std::strerror(errno));
                        co_return;
                    }
                    break;
                }
                if (static_cast<std::size_t>(size) < sizeof(TunHeader)) {
                    continue;
                }
                TunHeader header;
                std::memcpy(&header, buffer.data(), sizeof header);
                handlePacket(header,
                             std::span(buffer).subspan(sizeof header, size - sizeof header));
            }
        }
    }

    // TCP is translated; UDP goes to the session table. Everything else,
    // ICMP echo included, is dropped: an echo answered here would claim that
    // a host is reachable which may not be, and one sent on would leave
    // around the node.
    void handlePacket(const TunHeader& header, std::span<std::uint8_t> bytes) {
        auto packet = parseIpPacket(bytes);
        if (!packet) {
            return;
        }
        packet->checksumPartial = header.flags & TunHeader::kNeedsChecksum;
        if (packet->protocol == kProtocolTcp) {
            handleTcp(header, *packet);
        } else if (packet->protocol == kProtocolUdp) {
            _udp.fromApplication(udp::endpoint(packet->source, packet->sourcePort),
                                 udp::endpoint(packet->destination, packet->destinationPort),
                                 packet->payload());
        }
    }

    // A translated packet goes back with the header it came with: its
    // checksum is still to complete and its segments still to cut.
    void handleTcp(const TunHeader& header, IpPacket& packet) {
        auto now = TcpNat::Clock::now();
        std::uint8_t flags = tcpFlags(packet);
        auto& family = packet.v4 ? _v4 : _v6;
        if (!family) {
            // A family without an address (captured by strict_route): refused.
            refuse(packet, flags);
            return;
        }
        if (packet.source == family->prefix.address && packet.sourcePort == family->listenPort &&
            packet.destination == family->spare) {
            auto flow = family->nat.fromListener(packet.destinationPort, flags, now);
            if (flow) {
                packet.rewrite(flow->destination, flow->destinationPort, flow->source,
                               flow->sourcePort);
                send(packet.bytes, header);
            }
            return;
        }
        TcpFlow flow{packet.source, packet.sourcePort, packet.destination, packet.destinationPort};
        auto port = family->nat.fromApplication(flow, flags, now);
        if (!port) {
            refuse(packet, flags);
            return;
        }
        packet.rewrite(family->spare, *port, family->prefix.address, family->listenPort);
        send(packet.bytes, header);
    }

    void refuse(const IpPacket& packet, std::uint8_t flags) {
        if (!(flags & kTcpRst)) {
            send(tcpResetFor(packet));
        }
    }

    // A write to the adapter hands the packet to the system at once; when
    // its queue is full the packet is lost, as on any link. UDP replies come
    // from every loop, and none may write after the adapter closed. A packet
    // of our own goes whole and checksummed, behind an empty header.
    void send(std::span<const std::uint8_t> bytes, const TunHeader& header = {}) {
        std::lock_guard lock(_writeMutex);
        if (!_descriptor || !_descriptor->is_open()) {
            return;
        }
        std::array<iovec, 2> parts{iovec{const_cast<TunHeader*>(&header), sizeof header},
                                   iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()}};
        if (::writev(_descriptor->native_handle(), parts.data(), parts.size()) < 0 &&
            errno != EAGAIN) {
            _runtime.log.debug(name() + ": write: " + std::strerror(errno));
        }
    }

    awaitable<void> expiryLoop() {
        while (_descriptor && _descriptor->is_open()) {
            _expiry.expires_after(kExpiryInterval);
            auto [ec] = co_await _expiry.async_wait(kAsTuple);
            if (ec) {
                co_return;
            }
            for (auto* family : {&_v4, &_v6}) {
                if (*family) {
                    (*family)->nat.expire(TcpNat::Clock::now());
                }
            }
        }
    }

    std::optional<Family> _v4;
    std::optional<Family> _v6;
    std::unique_ptr<TunDevice> _device;
    // The device's read, rewrite and write loop; only readLoop() runs on it.
    asio::io_context _deviceIo{1};
    std::thread _deviceThread;
    std::optional<asio::posix::stream_descriptor> _descriptor;
    asio::steady_timer _expiry;
    std::mutex _writeMutex;
    UdpSessions _udp;
    bool _routed = false;
};

}  // namespace

std::unique_ptr<Inbound> makeTunInbound(Runtime& runtime, const InboundOptions& options) {
    return std::make_unique<TunInbound>(runtime, options);
}

}  // namespace kenvor::proxy
