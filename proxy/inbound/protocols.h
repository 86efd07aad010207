#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "proxy/config/options.h"
#include "proxy/inbound/session.h"

namespace kenvor::proxy {

// The server side of SOCKS4, SOCKS4a and SOCKS5 (CONNECT). `buffered` holds
// bytes already read from the client. With `users`, SOCKS5 asks for a user
// name and password, and SOCKS4, which carries no password, is refused. Throws on a malformed or
// refused request (the client has been answered where the protocol allows).
awaitable<std::optional<InboundSession>> socksHandshake(std::unique_ptr<Stream> client,
                                                        std::vector<std::uint8_t> buffered,
                                                        const std::vector<UserOptions>& users);

// The server side of an HTTP proxy: CONNECT, and plain requests with an
// absolute URL, which go out with "Connection: close".
awaitable<std::optional<InboundSession>> httpHandshake(std::unique_ptr<Stream> client,
                                                       std::vector<std::uint8_t> buffered,
                                                       const std::vector<UserOptions>& users);

}  // namespace kenvor::proxy
