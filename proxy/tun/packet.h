#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proxy/common/asio.h"

namespace kenvor::proxy {

// IP protocol numbers the adapter handles.
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// One IPv4 or IPv6 packet read from the adapter, parsed in place: where its
// transport header starts and what its addresses and ports are. Only
// unfragmented packets whose transport header directly follows the IP header
// are parsed; anything else is not handled.
struct IpPacket {
    std::span<std::uint8_t> bytes;
    bool v4 = true;
    std::uint8_t protocol = 0;
    std::size_t transportOffset = 0;
    asio::ip::address source;
    asio::ip::address destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    // The transport checksum holds only the pseudo-header sum, uncomplemented,
    // for the system to complete (checksum offload).
    bool checksumPartial = false;

    std::span<std::uint8_t> transport() const { return bytes.subspan(transportOffset); }
    std::span<std::uint8_t> payload() const;

    // Rewrites addresses and ports, patching the IPv4 header checksum and the
    // transport checksum incrementally (RFC 1624) instead of summing anew.
    void rewrite(const asio::ip::address& newSource, std::uint16_t newSourcePort,
                 const asio::ip::address& newDestination, std::uint16_t newDestinationPort);
};

// nullopt for a packet that is malformed, fragmented, or carries neither TCP
// nor UDP with a complete header.
std::optional<IpPacket> parseIpPacket(std::span<std::uint8_t> bytes);

// TCP header flags.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

std::uint8_t tcpFlags(const IpPacket& packet);

// The reset that refuses `packet` (RFC 9293 §3.10.7.1): from its destination
// to its source, acknowledging what it carried.
std::vector<std::uint8_t> tcpResetFor(const IpPacket& packet);

// A UDP datagram from `source` to `destination` carrying `payload`, with
// computed IP and UDP checksums.
std::vector<std::uint8_t> udpPacket(const asio::ip::udp::endpoint& source,
                                    const asio::ip::udp::endpoint& destination,
                                    std::span<const std::uint8_t> payload);

// RFC 1624 eqn. 3: the checksum `check` after the bytes `before` of the
// summed data became `after` (both of even, equal length).
std::uint16_t adjustChecksum(std::uint16_t check, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after);

}  // namespace kenvor::proxy
