/*
 * Acts as a SOCKS4, SOCKS4a or SOCKS5 client toward a configured server. dial opens the server
 * stream through ServerOutbound, runs the handshake for the configured version and returns the
 * same stream once the server grants CONNECT. For UDP, only over SOCKS5, listenPacket opens a
 * separate control connection for UDP ASSOCIATE plus a UDP socket toward the server.
 * SocksPacketConn then wraps each datagram in the SOCKS UDP header and sends it to the relay the
 * server named.
 */
#include "proxy/common/errors.h"
#include "proxy/common/socks.h"
#include "proxy/common/socks_datagram.h"
#include "proxy/dns/dns_router.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

// Turns a SOCKS5 reply code into the text passed to fail; an unknown code keeps its number, as in
// "unknown code 9".
std::string socks5ReplyText(std::uint8_t code) {
    switch (code) {
        case socks::kReplyGeneralFailure:
            return "general SOCKS server failure";
        case socks::kReplyNotAllowed:
            return "connection not allowed by ruleset";
        case socks::kReplyNetworkUnreachable:
            return "network unreachable";
        case socks::kReplyHostUnreachable:
            return "host unreachable";
        case socks::kReplyConnectionRefused:
            return "connection refused";
        case socks::kReplyTtlExpired:
            return "TTL expired";
        case socks::kReplyCommandNotSupported:
            return "command not supported";
        case socks::kReplyAddressTypeNotSupported:
            return "address type not supported";
        default:
            return "unknown code " + std::to_string(code);
    }
}

// Datagrams through a SOCKS5 server's UDP association, which lives as long as
// the TCP connection kept here.
class SocksPacketConn : public PacketConn {
public:
    // `control` is held only to keep the association alive; `relay` is where every outgoing
    // datagram is sent.
    SocksPacketConn(std::unique_ptr<Stream> control, std::unique_ptr<PacketConn> inner,
                    Destination relay)
        : _control(std::move(control)), _inner(std::move(inner)), _relay(std::move(relay)) {}

    awaitable<std::size_t> receiveFrom(std::span<std::uint8_t> buffer,
                                       Destination& address) override {
        std::vector<std::uint8_t> datagram(kMaxDatagram);
        while (true) {
            Destination from;
            std::size_t n = co_await _inner->receiveFrom(datagram, from);
            // The header names the remote the payload came from, and it is written into `address`.
            auto payload = parseSocksDatagram(std::span(datagram).first(n), address);
            if (!payload) {
                continue;  // a fragment or a malformed header
            }
            std::size_t size = std::min(buffer.size(), payload->size());
            std::copy_n(payload->begin(), size, buffer.begin());
            co_return size;
        }
    }

    awaitable<void> sendTo(std::span<const std::uint8_t> data,
                           const Destination& address) override {
        std::vector<std::uint8_t> datagram = socksDatagram(data, address);
        co_await _inner->sendTo(datagram, _relay);
    }

    awaitable<void> waitReadable() override { co_await _inner->waitReadable(); }

    // Closing the control stream as well ends the TCP connection the association depends on.
    void close() override {
        _inner->close();
        _control->close();
    }

private:
    std::unique_ptr<Stream> _control;
    std::unique_ptr<PacketConn> _inner;
    Destination _relay;
};

// A SOCKS server used as the next hop.
class SocksOutbound : public ServerOutbound {
public:
    SocksOutbound(Runtime& runtime, const OutboundOptions& options)
        : ServerOutbound(runtime, options),
          _version(options.version),
          _username(options.username),
          _password(options.password) {}

    std::string displayType() const override { return "SOCKS"; }
    // Only version "5" exactly carries UDP; "4" and "4a" are TCP only.
    bool udp() const override { return _version == "5" && carriesUdp(); }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await dialServer();
        if (_version == "5") {
            co_await handshake5(*stream, socks::kCommandConnect, destination);
        } else {
            co_await handshake4(*stream, destination);
        }
        chain.push_back(tag());
        co_return stream;
    }

    // UDP ASSOCIATE over a TCP connection of its own; the server's relay
    // address, or the server's own when it answers 0.0.0.0.
    awaitable<std::unique_ptr<PacketConn>> listenPacket(const Destination& destination,
                                                        std::vector<std::string>& chain) override {
        if (!udp()) {
            fail("udp is not supported by socks" + _version + " or is disabled");
        }
        // Dialed through _dialer rather than dialServer, so the control connection opens even when
        // network is "udp".
        auto control = co_await _dialer.dial(_server);
        // An all-zero source tells the server that the client's UDP address and port are not known
        // yet.
        const Destination anySource = Destination::fromHost("0.0.0.0", 0);
        Destination relay = co_await handshake5(*control, socks::kCommandUdpAssociate, anySource);
        // An unspecified relay address means the server itself, so the server's host is kept with
        // the relay's port.
        if (!relay.isDomain() && relay.ip.is_unspecified()) {
            relay = Destination{_server.domain, _server.ip, relay.port};
        }
        auto inner = co_await listenServer();
        chain.push_back(tag());
        co_return std::make_unique<SocksPacketConn>(std::move(control), std::move(inner), relay);
    }

private:
    // Returns the bound address of the reply.
    awaitable<Destination> handshake5(Stream& stream, std::uint8_t command,
                                      const Destination& destination) {
        // Only one method is offered, user/password when either credential is set, else no
        // authentication; the server must pick that one or the handshake fails.
        bool auth = !_username.empty() || !_password.empty();
        // One method offered.
        std::vector<std::uint8_t> hello = {
            socks::kVersion5, 1,
            auth ? socks::kMethodUserPassword : socks::kMethodNoAuthentication};
        co_await stream.write(hello);
        std::uint8_t choice[2];
        co_await readFull(stream, choice);
        if (choice[0] != socks::kVersion5) {
            fail("unexpected protocol version " + std::to_string(choice[0]));
        }
        if (choice[1] == socks::kMethodUserPassword) {
            // Subnegotiation: a version byte, then user and password each as a length byte and its
            // bytes; "u" and "pw" give {version, 1, 'u', 2, 'p', 'w'}.
            std::vector<std::uint8_t> login = {socks::kLoginVersion,
                                               static_cast<std::uint8_t>(_username.size())};
            login.insert(login.end(), _username.begin(), _username.end());
            login.push_back(static_cast<std::uint8_t>(_password.size()));
            login.insert(login.end(), _password.begin(), _password.end());
            co_await stream.write(login);
            std::uint8_t status[2];
            co_await readFull(stream, status);
            // Only the status byte is checked, not its version byte.
            if (status[1] != socks::kLoginSucceeded) {
                fail("authentication failed");
            }
        } else if (choice[1] != socks::kMethodNoAuthentication) {
            fail("no acceptable authentication method");
        }
        std::vector<std::uint8_t> request = {socks::kVersion5, command, socks::kReserved};
        appendSocksAddress(request, destination);
        co_await stream.write(request);
        // The fixed reply head holds version, reply code, a reserved byte and the bound address
        // type, whose value decides how much more to read.
        std::uint8_t reply[4];
        co_await readFull(stream, reply);
        if (reply[1] != socks::kReplySucceeded) {
            fail(socks5ReplyText(reply[1]));
        }
        std::uint8_t boundType = reply[3];
        std::vector<std::uint8_t> bound = {boundType};
        // IPv4 and IPv6 types have fixed lengths; a domain sends its length byte first, so an
        // 11-byte name needs 11 + 2 port bytes = 13 more.
        std::size_t rest = socksFixedAddressLength(boundType);
        if (boundType == socks::kAddressDomain) {
            std::uint8_t length;
            co_await readFull(stream, std::span(&length, 1));
            bound.push_back(length);
            rest = length + 2u;
        }
        bound.resize(bound.size() + rest);
        // Fills only the tail after the type and length bytes already in `bound`.
        co_await readFull(stream, std::span(bound).last(rest));
        Destination boundAddress;
        // `bound` now holds type, address and port in the same layout as datagram headers, so the
        // same parser reads it; 0 bytes used means malformed.
        if (parseDatagramAddress(bound, boundAddress) == 0) {
            fail("malformed bound address");
        }
        co_return boundAddress;
    }

    awaitable<void> handshake4(Stream& stream, const Destination& destination) {
        // The port goes big-endian: 443 becomes 0x01, 0xBB.
        std::vector<std::uint8_t> request = {socks::kVersion4, socks::kCommandConnect,
                                             static_cast<std::uint8_t>(destination.port >> 8),
                                             static_cast<std::uint8_t>(destination.port & 0xFF)};
        asio::ip::address_v4 ip;
        bool sendDomain = false;
        if (destination.isDomain()) {
            // SOCKS4a sends the name itself, with a 0.0.0.x address that tells the server a domain
            // follows the user id.
            if (_version == "4a") {
                sendDomain = true;
                ip = asio::ip::make_address_v4("0.0.0.1");
            } else {
                // Plain SOCKS4 carries only IPv4, so the name is resolved here, without this
                // outbound's resolver name, and the first IPv4 answer is used.
                auto addresses = co_await _runtime.dns->lookup(destination.domain);
                auto v4 = std::find_if(addresses.begin(), addresses.end(),
                                       [](const auto& a) { return a.is_v4(); });
                if (v4 == addresses.end()) {
                    fail("no IPv4 address for " + destination.domain);
                }
                ip = v4->to_v4();
            }
        } else if (destination.ip.is_v4()) {
            ip = destination.ip.to_v4();
        } else {
            fail("SOCKS4 cannot reach an IPv6 address");
        }
        auto bytes = ip.to_bytes();
        request.insert(request.end(), bytes.begin(), bytes.end());
        // The user id ends with a 0 byte; an empty user sends only that byte.
        request.insert(request.end(), _username.begin(), _username.end());
        request.push_back(0);
        if (sendDomain) {
            request.insert(request.end(), destination.domain.begin(), destination.domain.end());
            request.push_back(0);
        }
        co_await stream.write(request);
        std::uint8_t reply[8];
        // The reply is always 8 bytes, and only its second byte, the status, is checked.
        co_await readFull(stream, reply);
        if (reply[1] != socks::kReply4Granted) {
            fail("request rejected or failed (code " + std::to_string(reply[1]) + ")");
        }
    }

    // Every handshake error becomes a NetError with connection_refused and text like
    // "outbound/socks[tag]: socks5: authentication failed".
    [[noreturn]] void fail(const std::string& text) const {
        throw NetError(describeOutbound(*this) + ": socks" + _version + ": " + text,
                       make_error_code(errc::connection_refused));
    }

    std::string _version;
    std::string _username;
    std::string _password;
};

}  // namespace

std::unique_ptr<Outbound> makeSocksOutbound(Runtime& runtime, const OutboundOptions& options) {
    return std::make_unique<SocksOutbound>(runtime, options);
}

}  // namespace kenvor::proxy
