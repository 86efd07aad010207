/*
 * Converts connection destinations between text, the SOCKS5 address bytes and the Destination
 * struct. fromHost decides between a domain and an IP, folding IPv4-mapped IPv6 addresses to plain
 * IPv4. host and text render a destination through addressText and joinHostPort.
 * appendSocksAddress writes the type, address and port form, and parseSocksAddress reads it,
 * returning 0 so a caller can retry once more bytes arrive. parseHostPort splits "host:port" text,
 * including bracketed and bare IPv6 forms, before handing the host to fromHost.
 */
#include "proxy/common/address.h"

#include <charconv>
#include <stdexcept>

#include "proxy/common/errors.h"
#include "proxy/common/socks.h"

namespace kenvor::proxy {

// Any text that asio cannot parse as an address is kept as a domain name; only a parsable literal
// fills `ip`.
Destination Destination::fromHost(const std::string& host, std::uint16_t port) {
    Destination destination;
    destination.port = port;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
        destination.domain = host;
    } else {
        destination.ip =
            ip.is_v6() && ip.to_v6().is_v4_mapped()
                ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()))
                : ip;
    }
    return destination;
}

std::string addressText(const asio::ip::address& address) {
    if (!address.is_v4()) {
        return address.to_string();
    }
    const auto bytes = address.to_v4().to_bytes();
    char text[16];
    char* end = text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            *end++ = '.';
        }
        end = std::to_chars(end, text + sizeof text, bytes[i]).ptr;
    }
    return std::string(text, end);
}

std::string Destination::host() const {
    return isDomain() ? domain : addressText(ip);
}

std::string Destination::text() const {
    return joinHostPort(host(), port);
}

void appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& destination) {
    if (destination.isDomain()) {
        out.push_back(socks::kAddressDomain);
        // The SOCKS form gives a domain's length in one byte before its characters.
        out.push_back(static_cast<std::uint8_t>(destination.domain.size()));
        out.insert(out.end(), destination.domain.begin(), destination.domain.end());
    } else if (destination.ip.is_v4()) {
        out.push_back(socks::kAddressIpv4);
        auto bytes = destination.ip.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(socks::kAddressIpv6);
        auto bytes = destination.ip.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // Big-endian port: 443 is written as 0x01 then 0xBB.
    out.push_back(static_cast<std::uint8_t>(destination.port >> 8));
    out.push_back(static_cast<std::uint8_t>(destination.port & 0xFF));
}

std::size_t socksFixedAddressLength(std::uint8_t type) {
    // The address bytes plus two port bytes; a domain gets 0 because its length is only known from
    // the byte after the type.
    return type == socks::kAddressIpv4 ? 4 + 2 : type == socks::kAddressIpv6 ? 16 + 2 : 0;
}

std::size_t parseSocksAddress(std::span<const std::uint8_t> data, Destination& destination) {
    // No type byte yet: ask for more data rather than fail.
    if (data.empty()) {
        return 0;
    }
    std::size_t addressLength;
    std::size_t offset = 1;
    switch (data[0]) {
        case socks::kAddressIpv4:
            addressLength = 4;
            break;
        case socks::kAddressIpv6:
            addressLength = 16;
            break;
        case socks::kAddressDomain:
            // A domain's length byte must be present before the total length can be known.
            if (data.size() < 2) {
                return 0;
            }
            addressLength = data[1];
            offset = 2;
            if (addressLength == 0) {
                throw std::runtime_error("empty domain name");
            }
            break;
        default:
            throw std::runtime_error("unknown address type " + std::to_string(data[0]));
    }
    // For example, IPv4 needs 1 + 4 + 2 = 7 bytes, and the domain "a.io" needs 2 + 4 + 2 = 8.
    std::size_t total = offset + addressLength + 2;
    if (data.size() < total) {
        return 0;
    }
    // Written only once every byte is present, so a 0 return leaves `destination` as it was.
    destination = {};
    if (data[0] == socks::kAddressIpv4) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(data.begin() + 1, 4, bytes.begin());
        destination.ip = asio::ip::make_address_v4(bytes);
    } else if (data[0] == socks::kAddressIpv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy_n(data.begin() + 1, 16, bytes.begin());
        destination.ip = asio::ip::make_address_v6(bytes);
    } else {
        std::string host(reinterpret_cast<const char*>(data.data() + offset), addressLength);
        // A domain field holding an IP literal becomes an IP destination; the port given here is
        // replaced just below.
        destination = Destination::fromHost(host, 0);
    }
    // The two port bytes follow the address, high byte first.
    destination.port = static_cast<std::uint16_t>(data[offset + addressLength] << 8 |
                                                  data[offset + addressLength + 1]);
    return total;
}

std::optional<Destination> parseHostPort(const std::string& text, std::uint16_t defaultPort) {
    std::string host = text;
    std::string portText;
    // "[::1]:8080" yields host "::1" and port text "8080"; "[::1]" keeps the default port; any
    // character after ']' other than ':' is refused.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') {
                return std::nullopt;
            }
            portText = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        // More than one colon without brackets: the whole text goes to fromHost as the host, e.g.
        // "::1" with the default port.
        if (host.find(':') != colon) {
            // A bare IPv6 address without a port.
            return Destination::fromHost(host, defaultPort);
        }
        portText = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    std::uint16_t port = defaultPort;
    // A trailing ":" with no digits reaches from_chars with empty text, which fails, so "host:" is
    // refused instead of taking the default port.
    if (!portText.empty() || text.ends_with(":")) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // Rejects trailing characters ("80x") and values past the 16-bit range ("70000").
        if (ec != std::errc() || end != portText.data() + portText.size() || value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(value);
    }
    // ":80" leaves an empty host and is refused.
    if (host.empty()) {
        return std::nullopt;
    }
    return Destination::fromHost(host, port);
}

}  // namespace kenvor::proxy
