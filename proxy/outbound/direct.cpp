/*
 * Defines three outbounds that do not forward to other outbounds, with their factories.
 * DirectOutbound opens streams and UDP flows through a Dialer built from the same runtime and
 * options, and it appends its tag once that succeeds. BlockOutbound appends its tag and then fails
 * every request with permission_denied. DnsOutbound fails a dial with operation_not_supported
 * without touching the chain. All three report UDP support.
 */
#include "proxy/common/errors.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

class DirectOutbound : public Outbound {
public:
    DirectOutbound(Runtime& runtime, const OutboundOptions& options)
        : Outbound(runtime, options), _dialer(runtime, options) {}

    std::string displayType() const override { return "Direct"; }
    bool udp() const override { return true; }
    // Linking is delegated to the dialer, which holds this outbound's options.
    void link() override { _dialer.link(); }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await _dialer.dial(destination);
        // The tag is appended only after a successful dial, so a failure leaves the chain as it
        // was.
        chain.push_back(tag());
        co_return stream;
    }

    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override {
        auto conn = co_await _dialer.listenPacket(destination);
        chain.push_back(tag());
        co_return conn;
    }

private:
    Dialer _dialer;
};

// Refuses every connection.
class BlockOutbound : public Outbound {
public:
    using Outbound::Outbound;

    std::string displayType() const override { return "Reject"; }
    bool udp() const override { return true; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        // The tag is pushed before throwing, so the chain names the block outbound even though the
        // request fails.
        chain.push_back(tag());
        throw NetError("blocked", make_error_code(errc::permission_denied));
        // This unreachable co_return makes the function a coroutine, so the exception is raised
        // when the result is awaited rather than when dial is called.
        co_return nullptr;
    }

    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override {
        chain.push_back(tag());
        throw NetError("blocked", make_error_code(errc::permission_denied));
        co_return nullptr;
    }
};

// Connections routed here are DNS queries, answered by the instance's DNS
// (the router serves them; dialing is never asked of it).
class DnsOutbound : public Outbound {
public:
    using Outbound::Outbound;

    std::string displayType() const override { return "Dns"; }
    bool udp() const override { return true; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        // The chain is not modified.
        throw NetError(describeOutbound(*this) + ": not a dialer",
                       make_error_code(errc::operation_not_supported));
        co_return nullptr;
    }
};

}  // namespace

std::unique_ptr<Outbound> makeDirectOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<DirectOutbound>(runtime, options);
}

std::unique_ptr<Outbound> makeBlockOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<BlockOutbound>(runtime, options);
}

std::unique_ptr<Outbound> makeDnsOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<DnsOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
