/*
 * Holds the machinery shared under every outbound: direct TCP dialing with a connect timeout, a
 * direct UDP socket, socket marking, the registry of outbounds by tag and the factory table.
 * ServerOutbound and its Dialer sit between a proxy outbound and the network. dialServer and
 * listenServer check the configured network, then Dialer either forwards to the detour outbound
 * found in link or falls to dialDirect and listenDirect. dialDirect resolves a domain through the
 * runtime's DNS and tries each address in turn through connectOne.
 */
#include "proxy/outbound/outbound.h"

#include <poll.h>
#include <sys/socket.h>

#include "proxy/common/deadline.h"
#include "proxy/common/errors.h"
#include "proxy/dns/dns_router.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

// Used when the options give no positive connect timeout; each address that dialDirect tries gets
// this whole span.
constexpr std::chrono::milliseconds kDefaultConnectTimeout{15'000};

// Connects `socket` to `endpoint` within `timeout`. The socket is left
// non-blocking, as TcpStream keeps it.
awaitable<void> connectOne(tcp::socket& socket, const tcp::endpoint& endpoint,
                           const SocketMarks& marks, std::uint32_t defaultMark,
                           std::chrono::milliseconds timeout) {
    // Written out only for an error.
    const auto op = [&endpoint] {
        return "dial tcp " + joinHostPort(addressText(endpoint.address()), endpoint.port());
    };
    // Appends the step name, so a refused connect reads "dial tcp host:port: connect: ..."; op()
    // is built only on this error path.
    const auto check = [&op](const ErrorCode& code, const char* step) {
        if (code) {
            throwIf(code, op() + ": " + step);
        }
    };
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    check(ec, "socket");
    // Marks and interface binding go on before connect, so they apply to the connection from its
    // first packet; a failure here throws NetError from applySocketMarks.
    applySocketMarks(socket.native_handle(), marks, defaultMark, op);
    configureTcpSocket(socket, endpoint);
    // Non-blocking, so ::connect below returns EINPROGRESS instead of blocking the event loop's
    // thread.
    socket.non_blocking(true, ec);
    check(ec, "socket");
    // Connected by hand: Asio's own connect asks the socket with poll() once
    // more after the event loop reported it writable.
    if (::connect(socket.native_handle(), endpoint.data(),
                  static_cast<socklen_t>(endpoint.size())) != 0) {
        // EINPROGRESS is the normal start of a non-blocking connect; any other errno, such as a
        // refusal, is final and throws here.
        if (errno != EINPROGRESS) {
            check(ErrorCode(errno, asio::error::get_system_category()), "connect");
        }
        // A peer on this host has answered within the call already: writable
        // and nothing else means connected, without a turn of the event loop.
        pollfd connected{socket.native_handle(), POLLOUT, 0};
        // A zero result, or any extra bit such as POLLERR or POLLHUP, falls through to the
        // event-loop wait, whose SO_ERROR check reports the outcome.
        if (::poll(&connected, 1, 0) == 1 && connected.revents == POLLOUT) {
            co_return;
        }
        // When the time runs out, the deadline closes the socket, which ends the pending wait
        // below with an error.
        Deadline limit(co_await asio::this_coro::executor, timeout, [&socket] {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
        // Checked before ec, so a timeout is reported as an i/o timeout rather than as the aborted
        // wait that its close caused.
        if (limit.passed()) {
            throw NetError(op() + ": i/o timeout", timeoutError());
        }
        check(ec, "connect");
        // Writability only says the attempt ended; SO_ERROR holds its result, 0 when connected,
        // else the connect errno.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size);
        check(ErrorCode(error, asio::error::get_system_category()), "connect");
    }
}

// A UDP socket of this host. IPv6 with IPv4-mapped addresses where the host
// has IPv6, so that one socket reaches both families; IPv4 otherwise.
class DirectPacketConn : public PacketConn {
public:
    // `dualStack` records how listenDirect opened the socket and decides the address family sendTo
    // uses; `resolver` names the DNS resolver for domain targets.
    DirectPacketConn(Runtime& runtime, udp::socket socket, bool dualStack, std::string resolver)
        : _runtime(runtime),
          _socket(std::move(socket)),
          _dualStack(dualStack),
          _resolver(std::move(resolver)) {}

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override {
        udp::endpoint from;
        auto [ec, n] = co_await _socket.async_receive_from(
            asio::buffer(buffer.data(), buffer.size()), from, kAsTuple);
        throwIf(ec, "read udp");
        address = Destination::fromHost(from.address().to_string(), from.port());
        co_return n;
    }

    awaitable<void> waitReadable() override {
        auto [ec] = co_await _socket.async_wait(udp::socket::wait_read, kAsTuple);
        throwIf(ec, "read udp");
    }

    awaitable<void> sendTo(std::span<const std::uint8_t> data,
                           const Destination& address) override {
        // Domain targets resolve through the runtime DNS and take the first answer, except that an
        // IPv4-only socket takes the first IPv4 answer when there is one.
        asio::ip::address ip = address.ip;
        if (address.isDomain()) {
            auto addresses = co_await _runtime.dns->lookup(address.domain, _resolver);
            ip = addresses.front();
            if (!_dualStack) {
                auto v4 = std::find_if(addresses.begin(), addresses.end(),
                                       [](const auto& a) { return a.is_v4(); });
                if (v4 != addresses.end()) {
                    ip = *v4;
                }
            }
        }
        std::string op = "write udp " + joinHostPort(ip.to_string(), address.port);
        if (ip.is_v4() && _dualStack) {
            ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        } else if (ip.is_v6() && !_dualStack) {
            throw NetError(op + ": network unreachable",
                           make_error_code(errc::network_unreachable));
        }
        udp::endpoint to(ip, address.port);
        auto [ec, sent] =
            co_await _socket.async_send_to(asio::buffer(data.data(), data.size()), to, kAsTuple);
        throwIf(ec, op);
    }

    void close() override {
        boost::system::error_code ignored;
        _socket.close(ignored);
    }

private:
    Runtime& _runtime;
    udp::socket _socket;
    bool _dualStack;
    std::string _resolver;
};

}  // namespace

void applySocketMarks(int fd, const SocketMarks& marks, std::uint32_t defaultMark,
                      const std::function<std::string()>& op) {
    // routing_mark wins over the instance default: a routing mark of 0 with a default of 16 marks
    // 16, and both 0 sets nothing.
    std::uint32_t mark = marks.routingMark != 0 ? marks.routingMark : defaultMark;
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
        const ErrorCode code(errno, boost::system::system_category());
        throw NetError(op() + ": set mark", code);
    }
    // SO_BINDTODEVICE takes the interface name with its length; an empty name skips the call.
    if (!marks.bindInterface.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, marks.bindInterface.data(),
                     static_cast<socklen_t>(marks.bindInterface.size())) < 0) {
        const ErrorCode code(errno, boost::system::system_category());
        throw NetError(op() + ": bind to interface " + marks.bindInterface, code);
    }
}

awaitable<std::unique_ptr<PacketConn>> Outbound::listenPacket(const Destination& destination,
                                                              std::vector<std::string>& chain) {
    // The co_return below makes this a coroutine, so the exception reaches the caller at its
    // co_await rather than at the call itself.
    throw NetError(describeOutbound(*this) + ": udp is not supported",
                   make_error_code(errc::operation_not_supported));
    co_return nullptr;
}

// Only the latest result is kept, stamped with wall-clock time; the mutex pairs this write with
// reads through lastDelay.
void Outbound::recordDelay(int delayMs) {
    std::lock_guard lock(_historyMutex);
    _lastDelay = DelayRecord{std::chrono::system_clock::now(), delayMs};
}

// A copy taken under the lock; empty until the first recordDelay.
std::optional<DelayRecord> Outbound::lastDelay() const {
    std::lock_guard lock(_historyMutex);
    return _lastDelay;
}

void OutboundManager::add(std::unique_ptr<Outbound> outbound) {
    // Tags are unique: a repeat throws before anything is stored, and the new outbound is
    // destroyed with its unique_ptr.
    if (find(outbound->tag()) != nullptr) {
        throw std::runtime_error("duplicate outbound tag: " + outbound->tag());
    }
    _outbounds.push_back(std::move(outbound));
    // The first outbound added stays the default until setDefault replaces it.
    if (_default == nullptr) {
        _default = _outbounds.back().get();
    }
}

// Linear scan in configuration order; nullptr for an unknown tag.
Outbound* OutboundManager::find(const std::string& tag) const {
    for (const auto& outbound : _outbounds) {
        if (outbound->tag() == tag) {
            return outbound.get();
        }
    }
    return nullptr;
}

Outbound& OutboundManager::require(const std::string& tag, const std::string& user) const {
    Outbound* outbound = find(tag);
    if (outbound == nullptr) {
        throw std::runtime_error(user + ": outbound not found: " + tag);
    }
    return *outbound;
}

std::string describeOutbound(const Outbound& outbound) {
    return "outbound/" + outbound.type() + "[" + outbound.tag() + "]";
}

std::unique_ptr<Outbound> makeOutbound(Runtime& runtime, const OutboundOptions& options) {
    using Factory = std::unique_ptr<Outbound> (*)(Runtime&, const OutboundOptions&);
    // Matched by exact string, so "http" yields makeHttpOutbound's result; any other string,
    // including one in a different case, throws below.
    static const std::pair<const char*, Factory> kFactories[] = {
        {"direct", &makeDirectOutbound},     {"block", &makeBlockOutbound},
        {"dns", &makeDnsOutbound},           {"socks", &makeSocksOutbound},
        {"http", &makeHttpOutbound},         {"shadowsocks", &makeShadowsocksOutbound},
        {"selector", &makeSelectorOutbound}, {"urltest", &makeUrlTestOutbound},
    };
    for (const auto& [type, factory] : kFactories) {
        if (options.type == type) {
            return factory(runtime, options);
        }
    }
    throw std::runtime_error("unknown outbound type: " + options.type);
}

ServerOutbound::ServerOutbound(Runtime& runtime, const OutboundOptions& options)
    : Outbound(runtime, options),
      _dialer(runtime, options),
      _server(Destination::fromHost(options.server, options.serverPort)),
      _network(options.network) {}

awaitable<std::unique_ptr<Stream>> ServerOutbound::dialServer() {
    // Only "udp" turns TCP off; "tcp", an empty value or anything else leaves it on.
    if (_network == "udp") {
        throw NetError(describeOutbound(*this) + ": tcp is disabled",
                       make_error_code(errc::operation_not_supported));
    }
    co_return co_await _dialer.dial(_server);
}

awaitable<std::unique_ptr<PacketConn>> ServerOutbound::listenServer() {
    if (!carriesUdp()) {
        throw NetError(describeOutbound(*this) + ": udp is disabled",
                       make_error_code(errc::operation_not_supported));
    }
    co_return co_await _dialer.listenPacket(_server);
}

// _owner has describeOutbound's form, so require's errors name this outbound; a zero or negative
// timeout falls back to 15 s.
Dialer::Dialer(Runtime& runtime, const OutboundOptions& options)
    : _runtime(runtime),
      _owner("outbound/" + options.type + "[" + options.tag + "]"),
      _detourTag(options.detour),
      _resolver(options.domainResolver),
      _marks{options.routingMark, options.bindInterface},
      _connectTimeout(options.connectTimeout.count() > 0 ? options.connectTimeout
                                                         : kDefaultConnectTimeout) {}

void Dialer::link() {
    // Must run after every outbound is added, since require throws for a tag it cannot find;
    // without link the detour stays unset and dial goes direct.
    if (!_detourTag.empty()) {
        _detour = &_runtime.outbounds->require(_detourTag, _owner);
    }
}

awaitable<std::unique_ptr<Stream>> Dialer::dial(const Destination& destination) {
    if (_detour != nullptr) {
        std::vector<std::string> chain;
        // The detour's chain is dropped, so the caller's chain records only the outbound that owns
        // this dialer.
        co_return co_await _detour->dial(destination, chain);
    }
    co_return co_await dialDirect(_runtime, destination, _connectTimeout, _resolver, _marks);
}

awaitable<std::unique_ptr<PacketConn>> Dialer::listenPacket(const Destination& destination) {
    if (_detour != nullptr) {
        std::vector<std::string> chain;
        co_return co_await _detour->listenPacket(destination, chain);
    }
    // The destination plays no part here: a direct socket can reach any address per datagram.
    co_return co_await listenDirect(_runtime, _resolver, _marks);
}

awaitable<std::unique_ptr<PacketConn>> listenDirect(Runtime& runtime, const std::string& resolver,
                                                    const SocketMarks& marks) {
    static const std::string kOp = "listen udp";
    const auto op = [] { return kOp; };
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // An IPv6 socket with v6_only off reaches both families; failing to open, configure or bind it
    // falls back to a plain IPv4 socket.
    socket.open(udp::v6(), ec);
    bool dualStack = !ec;
    if (dualStack) {
        socket.set_option(asio::ip::v6_only(false), ec);
        if (!ec) {
            // applySocketMarks throws instead of setting ec, so a marking failure propagates
            // rather than falling back to IPv4.
            applySocketMarks(socket.native_handle(), marks, runtime.defaultMark, op);
            // Port 0 lets the system pick a free port.
            socket.bind(udp::endpoint(udp::v6(), 0), ec);
        }
        if (ec) {
            dualStack = false;
            socket.close(ec);
        }
    }
    if (!dualStack) {
        socket.open(udp::v4(), ec);
        throwIf(ec, kOp);
        applySocketMarks(socket.native_handle(), marks, runtime.defaultMark, op);
        socket.bind(udp::endpoint(udp::v4(), 0), ec);
        throwIf(ec, kOp);
    }
    co_return std::make_unique<DirectPacketConn>(runtime, std::move(socket), dualStack, resolver);
}

awaitable<std::unique_ptr<Stream>> dialDirect(Runtime& runtime, const Destination& destination,
                                              std::chrono::milliseconds timeout,
                                              const std::string& resolver,
                                              const SocketMarks& marks) {
    std::vector<asio::ip::address> addresses;
    // IP destinations skip DNS and make a single attempt.
    if (destination.isDomain()) {
        addresses = co_await runtime.dns->lookup(destination.domain, resolver);
    } else {
        addresses.push_back(destination.ip);
    }
    std::optional<NetError> failure;
    // Addresses are tried in resolver order, each with its own socket and a full timeout; the
    // first connect wins, and each failure replaces the remembered one, so the last error is the
    // one thrown.
    for (const auto& address : addresses) {
        tcp::endpoint endpoint(address, destination.port);
        tcp::socket socket(co_await asio::this_coro::executor);
        try {
            co_await connectOne(socket, endpoint, marks, runtime.defaultMark, timeout);
            co_return std::make_unique<TcpStream>(std::move(socket));
        } catch (const NetError& error) {
            failure = error;
        }
    }
    throw *failure;
}

}  // namespace kenvor::proxy
