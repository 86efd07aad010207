#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/common/address.h"
#include "proxy/common/packet.h"
#include "proxy/common/runtime.h"
#include "proxy/common/stream.h"
#include "proxy/config/options.h"

namespace kenvor::proxy {

// One URL test result kept for the control API's "history".
struct DelayRecord {
    std::chrono::system_clock::time_point time;
    int delay = 0;  // ms
};

// A way out for connections: direct, a proxy server, or a group of outbounds.
class Outbound {
public:
    Outbound(Runtime& runtime, const OutboundOptions& options)
        : _runtime(runtime), _type(options.type), _tag(options.tag) {}
    virtual ~Outbound() = default;

    const std::string& type() const { return _type; }
    const std::string& tag() const { return _tag; }
    // The control API's type name: "Direct", "Shadowsocks", "Selector", ...
    virtual std::string displayType() const = 0;
    // Whether listenPacket carries datagrams.
    virtual bool udp() const { return false; }
    // Whether the streams dial opens send their request (the target) with
    // their first write, so that the server hears nothing of a connection
    // until its client has bytes to send.
    virtual bool sendsRequestWithFirstWrite() const { return false; }

    // Opens a TCP stream to `destination`. Appends to `chain` the outbounds
    // the connection passes, the one that finally carries it first.
    virtual awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                                    std::vector<std::string>& chain) = 0;

    // Opens a UDP flow whose first datagram goes to `destination`; later ones
    // may go anywhere. Appends to `chain` as dial does. Outbounds without UDP
    // throw NetError (operation not supported).
    virtual awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                                std::vector<std::string>& chain);

    // Groups: the member in use now and every member.
    virtual bool isGroup() const { return false; }
    virtual std::string now() const { return {}; }
    virtual std::vector<std::string> members() const { return {}; }

    // Called once every outbound exists: look up members and detours.
    virtual void link() {}
    // Called when the instance starts serving.
    virtual void start() {}

    void recordDelay(int delayMs);
    std::optional<DelayRecord> lastDelay() const;

protected:
    Runtime& _runtime;

private:
    std::string _type;
    std::string _tag;
    mutable std::mutex _historyMutex;
    std::optional<DelayRecord> _lastDelay;
};

// Every outbound of the instance, in configuration order.
class OutboundManager {
public:
    void add(std::unique_ptr<Outbound> outbound);
    Outbound* find(const std::string& tag) const;
    // Like find, but throws std::runtime_error naming `user` for an unknown tag.
    Outbound& require(const std::string& tag, const std::string& user) const;
    const std::vector<std::unique_ptr<Outbound>>& all() const { return _outbounds; }
    // The route's final outbound, or the first outbound.
    Outbound& defaultOutbound() const { return *_default; }
    void setDefault(Outbound& outbound) { _default = &outbound; }

private:
    std::vector<std::unique_ptr<Outbound>> _outbounds;
    Outbound* _default = nullptr;
};

// Builds the outbound for `options`; throws std::runtime_error when its
// fields cannot be used.
std::unique_ptr<Outbound> makeOutbound(Runtime& runtime, const OutboundOptions& options);

// "outbound/<type>[<tag>]" for log lines and errors.
std::string describeOutbound(const Outbound& outbound);

// How an outbound's sockets leave this host: the socket mark (routing_mark,
// else route.default_mark) that policy routing tells them by, and the
// interface they are bound to (bind_interface).
struct SocketMarks {
    std::uint32_t routingMark = 0;
    std::string bindInterface;
};

// Sets SO_MARK and SO_BINDTODEVICE on a socket as `marks` say, `defaultMark`
// when there is no routing mark; throws NetError starting with `op()`, which
// is called only then (writing out an address costs a dial more than the rest).
void applySocketMarks(int fd, const SocketMarks& marks, std::uint32_t defaultMark,
                      const std::function<std::string()>& op);

// Opens TCP connections for an outbound that dials a server: through its
// detour outbound when one is set, otherwise straight from this host,
// resolving a domain name through the instance's DNS.
class Dialer {
public:
    Dialer(Runtime& runtime, const OutboundOptions& options);
    void link();
    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination);
    // A UDP flow, through the detour outbound when one is set.
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination);

private:
    Runtime& _runtime;
    std::string _owner;
    std::string _detourTag;
    Outbound* _detour = nullptr;
    std::string _resolver;
    SocketMarks _marks;
    std::chrono::milliseconds _connectTimeout;
};

// An outbound that reaches a proxy server (socks, http, shadowsocks).
class ServerOutbound : public Outbound {
public:
    ServerOutbound(Runtime& runtime, const OutboundOptions& options);
    void link() override { _dialer.link(); }

protected:
    // Opens the stream to the server; refuses when "network" leaves TCP out.
    awaitable<std::unique_ptr<Stream>> dialServer();
    // Whether "network" lets UDP through.
    bool carriesUdp() const { return _network != "tcp"; }
    // A UDP socket for datagrams to the server (through the detour, if any);
    // refuses when "network" leaves UDP out.
    awaitable<std::unique_ptr<PacketConn>> listenServer();

    Dialer _dialer;
    Destination _server;
    std::string _network;
};

// Connects a TCP socket to `destination` from this host (the DNS resolves a
// domain), marked as `marks` and the instance's default mark say. Errors read
// "dial tcp 127.0.0.1:9: connect: connection refused".
awaitable<std::unique_ptr<Stream>> dialDirect(Runtime& runtime, const Destination& destination,
                                              std::chrono::milliseconds timeout,
                                              const std::string& resolver = "",
                                              const SocketMarks& marks = {});

// A UDP socket of this host for datagrams to any address (the DNS resolves a
// domain); replies come from the remotes' true addresses.
// Opened on the calling coroutine's executor, marked as `marks` say.
awaitable<std::unique_ptr<PacketConn>> listenDirect(Runtime& runtime, const std::string& resolver,
                                                    const SocketMarks& marks);

}  // namespace kenvor::proxy
