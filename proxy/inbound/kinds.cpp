/*
 * Builds the inbound that matches the options' type and supplies each kind's handshake. SOCKS,
 * HTTP and mixed share one class that calls a protocol function through a pointer and adds the UDP
 * timeout to the session; mixed first reads the client's opening bytes and picks SOCKS or HTTP
 * from them. The shadowsocks class decrypts the client stream, reads until a whole target address
 * has arrived and passes the bytes after it on as initial payload. Its UDP relay listens on the
 * same address and port as the TCP listener and is started and closed with it.
 */
#include "proxy/common/errors.h"
#include "proxy/inbound/inbound.h"
#include "proxy/inbound/protocols.h"
#include "proxy/inbound/shadowsocks_relay.h"
#include "proxy/shadowsocks/aead.h"
#include "proxy/tun/tun_inbound.h"

namespace kenvor::proxy {

namespace {

// SOCKS4/4a/5 and HTTP on one port, told apart by the first byte.
awaitable<std::optional<InboundSession>> mixedHandshake(std::unique_ptr<Stream> client,
                                                        std::vector<std::uint8_t> buffered,
                                                        const std::vector<UserOptions>& users) {
    // What the client sent first, which is usually its whole greeting.
    std::vector<std::uint8_t> first(512);
    // One read only; whatever came beyond the first byte goes on to the chosen handshake as its
    // buffered bytes, so nothing the client sent is lost.
    const std::size_t n = co_await client->readSome(first);
    // The client closed without sending anything, so there is no request to answer.
    if (n == 0) {
        co_return std::nullopt;
    }
    first.resize(n);
    // A first byte of 4 or 5 is a SOCKS version; anything else, such as the 'C' of "CONNECT", is
    // handled as HTTP.
    if (first[0] == 4 || first[0] == 5) {
        co_return co_await socksHandshake(std::move(client), std::move(first), users);
    }
    co_return co_await httpHandshake(std::move(client), std::move(first), users);
}

// mixed, socks and http: a proxy protocol with optional users.
class ProxyProtocolInbound : public Inbound {
public:
    using Handshake = awaitable<std::optional<InboundSession>> (*)(std::unique_ptr<Stream>,
                                                                   std::vector<std::uint8_t>,
                                                                   const std::vector<UserOptions>&);

    // All three protocol functions share this signature, so one class serves mixed, socks and
    // http.
    ProxyProtocolInbound(Runtime& runtime, const InboundOptions& options, Handshake protocol)
        : Inbound(runtime, options), _protocol(protocol) {}

protected:
    awaitable<std::optional<InboundSession>> handshake(std::unique_ptr<Stream> client,
                                                       const tcp::endpoint& source) override {
        // Nothing has been read from the client yet, so the buffered bytes start empty.
        auto session =
            co_await _protocol(std::move(client), std::vector<std::uint8_t>(), _options.users);
        if (session) {
            // Only the UDP timeout is filled in here; serve() sets the idle timeout and the
            // inbound's type and tag.
            session->udpTimeout = _options.udpTimeout;
        }
        co_return session;
    }

private:
    Handshake _protocol;
};

// The server side of shadowsocks (AEAD methods): over TCP the first chunk
// carries the target address; datagrams on the same address and port are
// relayed too.
class ShadowsocksInbound : public Inbound {
public:
    // The relay keeps references to _method and _key, so both are declared, and thus initialised,
    // before _relay; _key is derived with the key size of the method found just before it.
    ShadowsocksInbound(Runtime& runtime, const InboundOptions& options)
        : Inbound(runtime, options),
          _method(shadowsocks::findMethod(options.method)),
          _key(shadowsocks::passwordKey(options.password, _method.keySize)),
          _relay(runtime, options, _method, _key) {}

    void start() override {
        Inbound::start();
        // Read back from the bound acceptor, so with listen_port 0 the UDP socket binds the same
        // port the system picked for TCP.
        tcp::endpoint at = listeningAt();
        try {
            _relay.start(udp::endpoint(at.address(), at.port()));
        } catch (...) {
            // When the UDP bind fails, the TCP listener is closed too, so start() does not leave
            // the inbound half listening.
            Inbound::close();
            throw;
        }
    }

    void close() override {
        // Returns at once when the relay never started; otherwise its sockets close later on the
        // relay's own loop.
        _relay.close();
        Inbound::close();
    }

protected:
    awaitable<std::optional<InboundSession>> handshake(std::unique_ptr<Stream> client,
                                                       const tcp::endpoint& source) override {
        auto stream = std::make_unique<shadowsocks::AeadStream>(std::move(client), _method, _key);
        std::vector<std::uint8_t> buffer;
        InboundSession session;
        std::size_t used = 0;
        // Each pass appends one more read of decrypted bytes, at most kMaxPayload of them, and
        // tries to parse the target address from everything gathered so far.
        while (used == 0) {
            std::size_t old = buffer.size();
            buffer.resize(old + shadowsocks::kMaxPayload);
            std::size_t n = co_await stream->readSome(std::span(buffer).subspan(old));
            buffer.resize(old + n);
            if (n == 0) {
                // A client that leaves before its first chunk (a check that
                // the server answers) asked for nothing.
                if (buffer.empty()) {
                    co_return std::nullopt;
                }
                throw NetError("shadowsocks: unexpected EOF before the target address",
                               asio::error::eof);
            }
            // A zero result is taken as an address that is not complete yet; reading goes on until
            // the buffer passes 300 bytes.
            used = parseSocksAddress(buffer, session.destination);
            if (used == 0 && buffer.size() > 300) {
                throw std::runtime_error("shadowsocks: malformed target address");
            }
        }
        // Bytes after the address are the client's first payload, to be sent to the destination
        // before anything else.
        session.initial.assign(buffer.begin() + static_cast<std::ptrdiff_t>(used), buffer.end());
        session.client = std::move(stream);
        co_return session;
    }

private:
    const shadowsocks::Method& _method;
    std::vector<std::uint8_t> _key;
    ShadowsocksRelay _relay;
};

}  // namespace

// Types are matched exactly, so any other string, including an empty one, ends in the exception at
// the end.
std::unique_ptr<Inbound> makeInbound(Runtime& runtime, const InboundOptions& options) {
    if (options.type == "mixed") {
        return std::make_unique<ProxyProtocolInbound>(runtime, options, &mixedHandshake);
    }
    if (options.type == "socks") {
        return std::make_unique<ProxyProtocolInbound>(runtime, options, &socksHandshake);
    }
    if (options.type == "http") {
        return std::make_unique<ProxyProtocolInbound>(runtime, options, &httpHandshake);
    }
    if (options.type == "shadowsocks") {
        return std::make_unique<ShadowsocksInbound>(runtime, options);
    }
    if (options.type == "tun") {
        return makeTunInbound(runtime, options);
    }
    throw std::runtime_error("unknown inbound type: " + options.type);
}

}  // namespace kenvor::proxy
