#include "proxy/inbound/inbound.h"

#include <map>
#include <mutex>

#include "proxy/common/deadline.h"
#include "proxy/common/errors.h"
#include "proxy/common/listen.h"
#include "proxy/router/router.h"

namespace kenvor::proxy {

namespace {

// A client has this long to finish its protocol's request, or the inbound's
// idle timeout when that is shorter.
constexpr std::chrono::milliseconds kHandshakeTimeout{60'000};

}  // namespace

Inbound::Inbound(Runtime& runtime, const InboundOptions& options)
    : _runtime(runtime),
      _options(options),
      _acceptor(runtime.io),
      _limits(std::make_shared<ConnectionLimits>(options)) {}

std::string Inbound::name() const {
    return "inbound/" + type() + "[" + tag() + "]";
}

void Inbound::start() {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(_options.listen, ec);
    if (ec) {
        throw std::runtime_error(name() + ": invalid listen address: " + _options.listen);
    }
    listenOn(_acceptor, tcp::endpoint(address, _options.listenPort), _options.tcpFastOpen);
    _runtime.log.info(name() + ": tcp server started at " +
                      joinHostPort(address.to_string(), _acceptor.local_endpoint().port()));
    asio::co_spawn(_runtime.io, acceptLoop(_acceptor), asio::detached);
}

tcp::endpoint Inbound::listeningAt() const {
    boost::system::error_code ignored;
    return _acceptor.local_endpoint(ignored);
}

void Inbound::close() {
    boost::system::error_code ignored;
    _acceptor.close(ignored);
}

awaitable<void> Inbound::acceptLoop(tcp::acceptor& acceptor) {
    while (acceptor.is_open()) {
        tcp::endpoint source;
        auto [ec, socket] = co_await acceptor.async_accept(source, kAsTuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            _runtime.log.error(name() + ": accept: " + errorText(ec));
            // Out of descriptors and the like: wait a moment instead of spinning.
            asio::steady_timer pause(_runtime.io, std::chrono::milliseconds(100));
            co_await pause.async_wait(kAsTuple);
            continue;
        }
        // The connection stays on its loop, so its handlers need no strand.
        IoThreads::Lease lease = _runtime.loops.leastBusy();
        if (&lease.loop() != &_runtime.io) {
            const auto protocol = source.protocol();
            socket = tcp::socket(lease.loop(), protocol, socket.release());
        }
        asio::io_context& loop = lease.loop();
        asio::co_spawn(loop, serve(std::move(socket), source, std::move(lease)), asio::detached);
    }
}

// max_connections and max_connections_per_source: the connections open now.
class Inbound::ConnectionLimits {
public:
    explicit ConnectionLimits(const InboundOptions& options)
        : _max(options.maxConnections), _maxPerSource(options.maxConnectionsPerSource) {}

    // Counts one more connection (of `source`, when given); when a limit is
    // full, the reason instead, or "" when refusals were logged less than a
    // second ago (the next line counts them).
    std::optional<std::string> take(const std::optional<asio::ip::address>& source) {
        std::lock_guard lock(_mutex);
        std::string refusal;
        if (!source && _count >= _max) {
            refusal = std::to_string(_count) + " connections open (max_connections)";
        } else if (source && _bySource[*source] >= _maxPerSource) {
            refusal = std::to_string(_bySource[*source]) + " connections open from " +
                      source->to_string() + " (max_connections_per_source)";
        } else {
            std::size_t& count = source ? _bySource[*source] : _count;
            ++count;
            return std::nullopt;
        }
        // Each limit on its own: one flood must not hide the other limit.
        std::size_t limit = source ? 1 : 0;
        auto now = std::chrono::steady_clock::now();
        if (now - _lastLogged[limit] < std::chrono::seconds(1)) {
            ++_unlogged[limit];
            return "";
        }
        if (_unlogged[limit] > 0) {
            refusal +=
                "; " + std::to_string(_unlogged[limit]) + " more refused since the last line";
        }
        _lastLogged[limit] = now;
        _unlogged[limit] = 0;
        return refusal;
    }

    void give(const std::optional<asio::ip::address>& source) {
        std::lock_guard lock(_mutex);
        if (!source) {
            --_count;
        } else if (--_bySource[*source] == 0) {
            _bySource.erase(*source);
        }
    }

private:
    const std::size_t _max;
    const std::size_t _maxPerSource;
    std::mutex _mutex;
    std::size_t _count = 0;
    std::map<asio::ip::address, std::size_t> _bySource;
    // Per limit: max_connections, max_connections_per_source.
    std::chrono::steady_clock::time_point _lastLogged[2];
    std::size_t _unlogged[2] = {0, 0};
};

// One connection counted until it goes.
class Inbound::Admission {
public:
    Admission(std::shared_ptr<ConnectionLimits> limits, std::optional<asio::ip::address> source)
        : _limits(std::move(limits)), _source(std::move(source)) {}
    Admission(Admission&& other) noexcept = default;
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (_limits) {
            _limits->give(_source);
        }
    }

private:
    std::shared_ptr<ConnectionLimits> _limits;
    std::optional<asio::ip::address> _source;
};

std::optional<Inbound::Admission> Inbound::admit(const std::optional<asio::ip::address>& source,
                                                 const std::string& from) {
    std::optional<std::string> refusal = _limits->take(source);
    if (!refusal) {
        return std::optional<Admission>(std::in_place, _limits, source);
    }
    if (!refusal->empty()) {
        _runtime.log.warn(name() + ": connection from " + from + " refused: " + *refusal);
    }
    return std::nullopt;
}

awaitable<void> Inbound::serve(tcp::socket socket, tcp::endpoint source, IoThreads::Lease lease) {
    std::string from = joinHostPort(addressText(source.address()), source.port());
    // Refused at once, before any work: a flood costs an accept and a close.
    std::optional<Admission> admitted = admit(std::nullopt, from);
    if (!admitted) {
        TcpStream(std::move(socket)).reset();
        co_return;
    }
    std::optional<InboundSession> session;
    {
        auto stream = std::make_unique<TcpStream>(std::move(socket));
        // Valid as long as the handshake runs: the deadline goes before anything
        // else runs on this loop once the handshake returned or failed.
        TcpStream* const client = stream.get();
        Deadline limit(co_await asio::this_coro::executor,
                       std::min(kHandshakeTimeout, _options.tcpIdleTimeout),
                       [client] { client->close(); });
        try {
            session = co_await handshake(std::move(stream), source);
        } catch (const std::exception& error) {
            _runtime.log.error(name() + ": process connection from " + from + ": " +
                               (limit.passed() ? "i/o timeout" : error.what()));
            co_return;
        }
    }
    if (!session) {
        co_return;
    }
    session->inboundType = type();
    session->inboundTag = tag();
    if (session->source.port() == 0) {
        session->source = source;
    }
    from = joinHostPort(addressText(session->source.address()), session->source.port());
    // Counted by the client's own address, which some inbounds (tun) learn
    // only from the handshake.
    std::optional<Admission> admittedFromSource = admit(session->source.address(), from);
    if (!admittedFromSource) {
        session->client->reset();
        co_return;
    }
    session->idleTimeout = _options.tcpIdleTimeout;
    if (_runtime.log.enabled(LogLevel::info)) {
        _runtime.log.info(name() + ": inbound connection from " + from + " to " +
                          session->destination.text());
    }
    co_await _runtime.router->routeTcp(std::move(*session));
}

}  // namespace kenvor::proxy
