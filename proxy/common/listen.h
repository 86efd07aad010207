#pragma once

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// Opens, binds and listens `acceptor` on `endpoint`, with no delay and
// keep-alive for the connections it accepts, which inherit both (keep-alive
// even from peers on this host, which configureTcpSocket() spares a dialed
// socket: a listener cannot tell its peers apart). Throws NetError such as
// "listen tcp 127.0.0.1:2080: bind: address already in use"; the acceptor is
// closed again on failure.
void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool tcpFastOpen = false);

}  // namespace kenvor::proxy
