#pragma once

#include <memory>
#include <optional>
#include <string>

#include "proxy/common/runtime.h"
#include "proxy/config/options.h"
#include "proxy/inbound/session.h"

namespace kenvor::proxy {

// A listener that accepts connections, speaks its protocol with each client
// until the destination is known, and hands the connection to the router.
class Inbound {
public:
    Inbound(Runtime& runtime, const InboundOptions& options);
    virtual ~Inbound() = default;

    const std::string& type() const { return _options.type; }
    const std::string& tag() const { return _options.tag; }
    // "inbound/<type>[<tag>]".
    std::string name() const;

    // Binds and listens; throws NetError such as "listen tcp 127.0.0.1:2080:
    // bind: address already in use". Accepting runs on the instance's threads.
    void start();
    void close();

protected:
    // Speaks the protocol with a new client; nullopt when the exchange ended
    // there (an answered error, a plain request to the proxy itself).
    virtual awaitable<std::optional<InboundSession>> handshake(std::unique_ptr<Stream> client,
                                                               const tcp::endpoint& source) = 0;

    Runtime& _runtime;
    InboundOptions _options;

private:
    awaitable<void> acceptLoop();
    awaitable<void> serve(tcp::socket socket);

    tcp::acceptor _acceptor;
};

// Builds the inbound for `options`; throws std::runtime_error when its
// fields cannot be used.
std::unique_ptr<Inbound> makeInbound(Runtime& runtime, const InboundOptions& options);

}  // namespace kenvor::proxy
