#include "proxy/inbound/inbound.h"

#include "proxy/common/errors.h"
#include "proxy/common/listen.h"
#include "proxy/common/timeout.h"
#include "proxy/router/router.h"

namespace kenvor::proxy {

namespace {

// A client has this long to finish its protocol's request.
constexpr std::chrono::milliseconds kHandshakeTimeout{60'000};

}  // namespace

Inbound::Inbound(Runtime& runtime, const InboundOptions& options)
    : _runtime(runtime), _options(options), _acceptor(runtime.io) {}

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
        // The connection stays on this loop, so its handlers need no strand.
        auto loop = _runtime.loops.next().get_executor();
        auto [ec, socket] = co_await acceptor.async_accept(loop, kAsTuple);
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
        asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
    }
}

awaitable<void> Inbound::serve(tcp::socket socket) {
    boost::system::error_code ec;
    tcp::endpoint source = socket.remote_endpoint(ec);
    std::string from = joinHostPort(source.address().to_string(), source.port());
    std::optional<InboundSession> session;
    try {
        session = co_await withTimeout(
            handshake(std::make_unique<TcpStream>(std::move(socket)), source), kHandshakeTimeout);
    } catch (const std::exception& error) {
        _runtime.log.error(name() + ": process connection from " + from + ": " + error.what());
        co_return;
    }
    if (!session) {
        co_return;
    }
    session->inboundType = type();
    session->inboundTag = tag();
    if (session->source.port() == 0) {
        session->source = source;
    }
    from = joinHostPort(session->source.address().to_string(), session->source.port());
    _runtime.log.info(name() + ": inbound connection from " + from + " to " +
                      session->destination.text());
    co_await _runtime.router->routeTcp(std::move(*session));
}

}  // namespace kenvor::proxy
