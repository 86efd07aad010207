#pragma once

#include <cstdint>

#include "proxy/common/asio.h"
#include "proxy/common/io_threads.h"
#include "proxy/common/log.h"
#include "proxy/common/tracker.h"

namespace kenvor::proxy {

class OutboundManager;
class Router;
class DnsRouter;
class CacheFile;

// The parts of one running instance that its inbounds, outbounds, router and
// control API reach each other through. Owned by the instance.
struct Runtime {
    // The main loop: listeners, the control API and periodic work.
    asio::io_context& io;
    Logger& log;
    ConnectionTracker& tracker;
    // Every loop; accepted connections are spread over them.
    IoThreads& loops;
    OutboundManager* outbounds = nullptr;
    Router* router = nullptr;
    DnsRouter* dns = nullptr;
    CacheFile* cache = nullptr;
    // The mark of outbound sockets without a routing_mark (route.default_mark).
    std::uint32_t defaultMark = 0;
};

}  // namespace kenvor::proxy
