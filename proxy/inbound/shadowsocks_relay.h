#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/packet.h"
#include "proxy/common/runtime.h"
#include "proxy/config/options.h"
#include "proxy/shadowsocks/aead.h"

namespace kenvor::proxy {

// The UDP side of a shadowsocks server inbound: one socket on the inbound's
// address and port, whose datagrams (AEAD per packet: salt, sealed target
// address and data, tag) are opened and routed. Each client address is one
// flow through the router; at most kMaxSessions at once, the least recently
// used one closed to make room. Datagrams that fail to open, repeat a salt
// seen before (a replay) or carry a malformed address are dropped. Everything runs on one of the
// instance's loops.
class ShadowsocksRelay {
public:
    static constexpr std::size_t kMaxSessions = 1024;

    ShadowsocksRelay(Runtime& runtime, const InboundOptions& options,
                     const shadowsocks::Method& method, const std::vector<std::uint8_t>& key);
    ~ShadowsocksRelay();

    // Binds to `at` and starts receiving. Throws NetError when binding fails.
    void start(const udp::endpoint& at);
    void close();

private:
    class Session;

    awaitable<void> receiveLoop();
    // Routes one session; the router owns it, the table only points at it.
    awaitable<void> runSession(std::unique_ptr<Session> session);
    // The session of `client`, made (evicting the oldest) when it is new.
    Session& sessionFor(const udp::endpoint& client);

    Runtime& _runtime;
    InboundOptions _options;
    std::string _name;
    const shadowsocks::Method& _method;
    const std::vector<std::uint8_t>& _key;
    asio::any_io_executor _executor;
    std::unique_ptr<udp::socket> _socket;
    // Most recently used first.
    std::list<Session*> _order;
    std::map<udp::endpoint, std::list<Session*>::iterator> _sessions;
};

}  // namespace kenvor::proxy
