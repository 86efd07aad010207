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
    virtual void start();
    virtual void close();

protected:
    // Speaks the protocol with a new client; nullopt when the exchange ended
    // there (an answered error, a plain request to the proxy itself). The
    // session's source is the peer's address unless the handshake sets it.
    virtual awaitable<std::optional<InboundSession>> handshake(std::unique_ptr<Stream> client,
                                                               const tcp::endpoint& source) = 0;

    // Accepts until `acceptor` closes, each connection on a loop of its own.
    awaitable<void> acceptLoop(tcp::acceptor& acceptor);
    // Where start() listens (the port the system picked for listen_port 0).
    tcp::endpoint listeningAt() const;

    Runtime& _runtime;
    InboundOptions _options;

private:
    class ConnectionLimits;
    class Admission;

    awaitable<void> serve(tcp::socket socket, tcp::endpoint source, IoThreads::Lease lease);
    // Counts one more connection (of `source`, when given) unless that would
    // pass its limit; nullopt (after logging the refusal of `from`) then.
    std::optional<Admission> admit(const std::optional<asio::ip::address>& source,
                                   const std::string& from);

    tcp::acceptor _acceptor;
    // Shared with the connections, whose coroutines may outlive the inbound
    // when the instance shuts down.
    std::shared_ptr<ConnectionLimits> _limits;
};

// Builds the inbound for `options`; throws std::runtime_error when its
// fields cannot be used.
std::unique_ptr<Inbound> makeInbound(Runtime& runtime, const InboundOptions& options);

}  // namespace kenvor::proxy
