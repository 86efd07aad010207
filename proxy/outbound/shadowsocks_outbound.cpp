#include "proxy/outbound/kinds.h"
#include "proxy/shadowsocks/aead.h"

namespace kenvor::proxy {

namespace {

// A shadowsocks server (AEAD methods) used as the next hop.
class ShadowsocksOutbound : public ServerOutbound {
public:
    ShadowsocksOutbound(Runtime& runtime, const OutboundOptions& options)
        : ServerOutbound(runtime, options),
          _method(shadowsocks::findMethod(options.method)),
          _key(shadowsocks::passwordKey(options.password, _method.keySize)) {}

    std::string displayType() const override { return "Shadowsocks"; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await dialServer();
        std::vector<std::uint8_t> header;
        appendSocksAddress(header, destination);
        chain.push_back(tag());
        co_return std::make_unique<shadowsocks::AeadStream>(std::move(stream), _method, _key,
                                                            std::move(header));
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
