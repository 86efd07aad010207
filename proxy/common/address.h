#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// The usual text of an address ("127.0.0.1", "::1"), as asio writes it. An
// IPv4 address, the common case on every connection, is written here: the
// system's conversion goes through formatted printing.
std::string addressText(const asio::ip::address& address);

// Where a connection goes: a domain name or an IP address, and a port.
struct Destination {
    std::string domain;    // empty when the destination is an IP address
    asio::ip::address ip;  // unspecified when only the domain is known
    std::uint16_t port = 0;

    static Destination fromHost(const std::string& host, std::uint16_t port);
    bool isDomain() const { return !domain.empty(); }
    // The domain, or the IP address as text.
    std::string host() const;
    // "host:port" with brackets around an IPv6 address.
    std::string text() const;
};

// The SOCKS5 address form that SOCKS and shadowsocks share: a type byte
// (1 IPv4, 3 domain, 4 IPv6), the address, then the port big-endian.
void appendSocksAddress(std::vector<std::uint8_t>& out, const Destination& destination);

// How many bytes follow the type byte of an IPv4 or IPv6 address in that form
// (the address and the port); 0 for a domain name or an unknown type.
std::size_t socksFixedAddressLength(std::uint8_t type);

// Parses an address in that form from the start of `data`. Returns the number
// of bytes used, 0 when more bytes are needed, or throws std::runtime_error
// for a malformed address.
std::size_t parseSocksAddress(std::span<const std::uint8_t> data, Destination& destination);

// Parses "host:port" ("[v6]:port" too); nullopt when malformed.
std::optional<Destination> parseHostPort(const std::string& text, std::uint16_t defaultPort = 0);

}  // namespace kenvor::proxy
