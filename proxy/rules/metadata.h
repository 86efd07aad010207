#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace kenvor::proxy {

// What one connection or DNS query carries for rule matching.
// Every member has an initializer, so designated initializers may name any few.
struct Metadata {
    std::string inboundTag{};
    std::string inboundType{};  // "mixed", "socks", "http", "shadowsocks", ...
    std::string network{};      // "tcp" or "udp"
    std::string protocol{};     // from sniffing: "http", "tls", "dns"; empty when unknown
    // Requested or sniffed host name; empty when only an address is known. Matching
    // ignores case and one trailing dot.
    std::string domain{};
    std::optional<boost::asio::ip::address> destinationIp{};
    std::uint16_t destinationPort = 0;
    std::optional<boost::asio::ip::address> sourceIp{};
    std::uint16_t sourcePort = 0;
    std::optional<std::uint16_t> queryType{};  // DNS query type of a DNS request
};

}  // namespace kenvor::proxy
