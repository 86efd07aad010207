#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "proxy/common/packet.h"
#include "proxy/common/runtime.h"
#include "proxy/config/options.h"

namespace kenvor::proxy {

// The adapter's UDP flows, one per source address and port of the
// application, whatever it sends to (endpoint-independent mapping, RFC 4787
// REQ-1); replies from any remote reach it (endpoint-independent filtering)
// with the remote's true address as their source. A flow ends after the
// inbound's udp_timeout without a datagram, never sooner than 2 minutes
// (REQ-5); beyond `capacity` flows the least recently used one ends.
class UdpSessions {
public:
    // Hands a finished IP packet to the adapter; safe from any thread.
    using Writer = std::function<void(std::span<const std::uint8_t>)>;

    UdpSessions(Runtime& runtime, const InboundOptions& options, std::size_t capacity,
                Writer writer);
    ~UdpSessions();

    // A datagram the application sent; a new source starts a flow that the
    // router takes.
    void fromApplication(const udp::endpoint& source, const udp::endpoint& destination,
                         std::span<const std::uint8_t> payload);
    std::size_t size() const;
    // Ends every flow.
    void closeAll();

    class Flow;
    // For a flow: hands a reply packet to the adapter, and lets go of the
    // flow once the router closed it.
    void write(std::span<const std::uint8_t> packet);
    void forget(const Flow& flow);

private:
    Runtime& _runtime;
    const InboundOptions& _options;
    std::size_t _capacity;
    Writer _writer;
    mutable std::mutex _mutex;
    // Most recently used first.
    std::list<std::shared_ptr<Flow>> _order;
    std::map<udp::endpoint, std::list<std::shared_ptr<Flow>>::iterator> _flows;
};

}  // namespace kenvor::proxy
