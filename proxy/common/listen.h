#pragma once

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// Opens, binds and listens `acceptor` on `endpoint`, with the options of
// configureTcpSocket() for the connections it accepts. Throws NetError such as
// "listen tcp 127.0.0.1:2080: bind: address already in use"; the acceptor is
// closed again on failure.
void listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool tcpFastOpen = false);

}  // namespace kenvor::proxy
