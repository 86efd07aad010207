#include "proxy/common/errors.h"
#include "proxy/outbound/kinds.h"
#include "proxy/shadowsocks/aead.h"

namespace kenvor::proxy {

namespace {

// A shadowsocks server (AEAD methods) used as the next hop.
class ShadowsocksOutbound : public Outbound {
public:
    ShadowsocksOutbound(Runtime& runtime, const OutboundOptions& options)
        : Outbound(runtime, options),
          _dialer(runtime, options),
          _server(Destination::fromHost(options.server, options.serverPort)),
          _method(shadowsocks::findMethod(options.method)),
          _key(shadowsocks::passwordKey(options.password, _method.keySize)),
          _network(options.network) {}

    std::string displayType() const override { return "Shadowsocks"; }
    void link() override { _dialer.link(); }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        if (_network == "udp") {
            throw NetError(describeOutbound(*this) + ": tcp is disabled",
                           make_error_code(errc::operation_not_supported));
        }
        auto stream = co_await _dialer.dial(_server);
        std::vector<std::uint8_t> header;
        appendSocksAddress(header, destination);
        chain.push_back(tag());
        co_return std::make_unique<shadowsocks::AeadStream>(std::move(stream), _method, _key,
                                                            std::move(header));
    }

private:
    Dialer _dialer;
    Destination _server;
    const shadowsocks::Method& _method;
    std::vector<std::uint8_t> _key;
    std::string _network;
};

}  // namespace

std::unique_ptr<Outbound> makeShadowsocksOutbound(Runtime& runtime,
                                                  const OutboundOptions& options) {
    return std::make_unique<ShadowsocksOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
