/*
 * Carries TCP and UDP through a shadowsocks AEAD server, with a key derived from the password and
 * the method's key size. dial wraps the server stream in an AeadStream that gets the target as a
 * SOCKS-form header. listenPacket wraps a UDP socket aimed at the server, so each datagram is
 * sealed with its target address in front. Each reply is opened and unwrapped before it reaches
 * the caller.
 */
#include <cstring>

#include "proxy/common/socks_datagram.h"
#include "proxy/outbound/kinds.h"
#include "proxy/shadowsocks/aead.h"

namespace kenvor::proxy {

namespace {

// Datagrams through a shadowsocks server: each one sealed on its own with the
// target address in front of the data.
class ShadowsocksPacketConn : public PacketConn {
public:
    // Holds references to the outbound's method and key, so the outbound must outlive every conn
    // it creates.
    ShadowsocksPacketConn(std::unique_ptr<PacketConn> inner, Destination server,
                          const shadowsocks::Method& method, const std::vector<std::uint8_t>& key)
        : _inner(std::move(inner)), _server(std::move(server)), _method(method), _key(key) {}

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override {
        std::vector<std::uint8_t> datagram(kMaxDatagram);
        while (true) {
            Destination from;
            std::size_t n = co_await _inner->receiveFrom(datagram, from);
            // Each datagram is opened on its own; one that fails to open is dropped and the loop
            // waits for the next.
            auto payload = shadowsocks::openPacket(_method, _key, std::span(datagram).first(n));
            if (!payload) {
                continue;  // not from the server, or damaged
            }
            std::size_t used = parseDatagramAddress(*payload, address);
            if (used == 0) {
                continue;
            }
            // A payload longer than `buffer` is cut to fit and the rest is lost, as with a short
            // UDP read.
            std::size_t size = std::min(buffer.size(), payload->size() - used);
            std::memcpy(buffer.data(), payload->data() + used, size);
            co_return size;
        }
    }

    awaitable<void> sendTo(std::span<const std::uint8_t> data,
                           const Destination& address) override {
        std::vector<std::uint8_t> payload;
        // Room for the address header: at most a type byte, a length byte, 255 domain bytes and 2
        // port bytes.
        payload.reserve(data.size() + 260);
        appendSocksAddress(payload, address);
        payload.insert(payload.end(), data.begin(), data.end());
        std::vector<std::uint8_t> datagram = shadowsocks::sealPacket(_method, _key, payload);
        // Every datagram goes to the server whatever its target, which travels inside the sealed
        // payload.
        co_await _inner->sendTo(datagram, _server);
    }

    awaitable<void> waitReadable() override { co_await _inner->waitReadable(); }

    void close() override { _inner->close(); }

private:
    std::unique_ptr<PacketConn> _inner;
    Destination _server;
    const shadowsocks::Method& _method;
    const std::vector<std::uint8_t>& _key;
};

// A shadowsocks server (AEAD methods) used as the next hop.
class ShadowsocksOutbound : public ServerOutbound {
public:
    // _method is declared before _key, so it is bound first and its keySize is ready when the key
    // is derived.
    ShadowsocksOutbound(Runtime& runtime, const OutboundOptions& options)
        : ServerOutbound(runtime, options),
          _method(shadowsocks::findMethod(options.method)),
          _key(shadowsocks::passwordKey(options.password, _method.keySize)) {}

    std::string displayType() const override { return "Shadowsocks"; }
    bool udp() const override { return carriesUdp(); }
    // The AeadStream sends the target header along with the first client data, so the server sees
    // nothing until then.
    bool sendsRequestWithFirstWrite() const override { return true; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await dialServer();
        std::vector<std::uint8_t> header;
        appendSocksAddress(header, destination);
        chain.push_back(tag());
        co_return std::make_unique<shadowsocks::AeadStream>(std::move(stream), _method, _key,
                                                            std::move(header));
    }

    // `destination` is not used: each datagram carries its own target.
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override {
        auto inner = co_await listenServer();
        chain.push_back(tag());
        co_return std::make_unique<ShadowsocksPacketConn>(std::move(inner), _server, _method, _key);
    }

private:
    const shadowsocks::Method& _method;
    std::vector<std::uint8_t> _key;
};

}  // namespace

std::unique_ptr<Outbound> makeShadowsocksOutbound(Runtime& runtime,
                                                  const OutboundOptions& options) {
    return std::make_unique<ShadowsocksOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
