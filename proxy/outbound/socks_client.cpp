#include "proxy/common/errors.h"
#include "proxy/common/socks.h"
#include "proxy/dns/dns_router.h"
#include "proxy/outbound/kinds.h"

namespace kenvor::proxy {

namespace {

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

// A SOCKS server used as the next hop.
class SocksOutbound : public ServerOutbound {
public:
    SocksOutbound(Runtime& runtime, const OutboundOptions& options)
        : ServerOutbound(runtime, options),
          _version(options.version),
          _username(options.username),
          _password(options.password) {}

    std::string displayType() const override { return "SOCKS"; }

    awaitable<std::unique_ptr<Stream>> dial(const Destination& destination,
                                            std::vector<std::string>& chain) override {
        auto stream = co_await dialServer();
        if (_version == "5") {
            co_await handshake5(*stream, destination);
        } else {
            co_await handshake4(*stream, destination);
        }
        chain.push_back(tag());
        co_return stream;
    }

private:
    awaitable<void> handshake5(Stream& stream, const Destination& destination) {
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
            std::vector<std::uint8_t> login = {socks::kLoginVersion,
                                               static_cast<std::uint8_t>(_username.size())};
            login.insert(login.end(), _username.begin(), _username.end());
            login.push_back(static_cast<std::uint8_t>(_password.size()));
            login.insert(login.end(), _password.begin(), _password.end());
            co_await stream.write(login);
            std::uint8_t status[2];
            co_await readFull(stream, status);
            if (status[1] != socks::kLoginSucceeded) {
                fail("authentication failed");
            }
        } else if (choice[1] != socks::kMethodNoAuthentication) {
            fail("no acceptable authentication method");
        }
        std::vector<std::uint8_t> request = {socks::kVersion5, socks::kCommandConnect,
                                             socks::kReserved};
        appendSocksAddress(request, destination);
        co_await stream.write(request);
        std::uint8_t reply[4];
        co_await readFull(stream, reply);
        if (reply[1] != socks::kReplySucceeded) {
            fail(socks5ReplyText(reply[1]));
        }
        // Skip the bound address.
        std::uint8_t boundType = reply[3];
        std::size_t rest = socksFixedAddressLength(boundType);
        if (boundType == socks::kAddressDomain) {
            std::uint8_t length;
            co_await readFull(stream, std::span(&length, 1));
            rest = length + 2u;
        }
        std::vector<std::uint8_t> bound(rest);
        co_await readFull(stream, bound);
    }

    awaitable<void> handshake4(Stream& stream, const Destination& destination) {
        std::vector<std::uint8_t> request = {socks::kVersion4, socks::kCommandConnect,
                                             static_cast<std::uint8_t>(destination.port >> 8),
                                             static_cast<std::uint8_t>(destination.port & 0xFF)};
        asio::ip::address_v4 ip;
        bool sendDomain = false;
        if (destination.isDomain()) {
            if (_version == "4a") {
                sendDomain = true;
                ip = asio::ip::make_address_v4("0.0.0.1");
            } else {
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
        request.insert(request.end(), _username.begin(), _username.end());
        request.push_back(0);
        if (sendDomain) {
            request.insert(request.end(), destination.domain.begin(), destination.domain.end());
            request.push_back(0);
        }
        co_await stream.write(request);
        std::uint8_t reply[8];
        co_await readFull(stream, reply);
        if (reply[1] != socks::kReply4Granted) {
            fail("request rejected or failed (code " + std::to_string(reply[1]) + ")");
        }
    }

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
