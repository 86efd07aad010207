/*
 * Parses raw IPv4 or IPv6 packets carrying TCP or UDP into an IpPacket that views the caller's
 * bytes. It rewrites their addresses and ports with incremental checksum updates, and builds new
 * TCP reset and UDP packets. All multi-byte fields are read and written big-endian through read16
 * and its siblings. Checksums are built by summing 16-bit words with sumWords and folding with
 * fold, either over whole segments or only over the words that changed.
 */
#include "proxy/tun/packet.h"

#include <array>

namespace kenvor::proxy {

namespace {

// Header sizes without options. Headers built here never carry options.
constexpr std::size_t kIpv4HeaderSize = 20;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::size_t kTcpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
// Hop limit for built packets: the IPv4 TTL or the IPv6 hop limit.
constexpr std::uint8_t kHopLimit = 64;

// Big-endian: at[0] is the high byte.
std::uint16_t read16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

void write16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

std::uint32_t read32(const std::uint8_t* at) {
    return std::uint32_t(read16(at)) << 16 | read16(at + 2);
}

void write32(std::uint8_t* at, std::uint32_t value) {
    write16(at, static_cast<std::uint16_t>(value >> 16));
    write16(at + 2, static_cast<std::uint16_t>(value));
}

// The bytes of an address in network order (4 or 16 of them).
struct AddressBytes {
    std::array<std::uint8_t, 16> data{};
    // 4 for IPv4 and 16 for IPv6. span() covers only these bytes.
    std::size_t size = 0;

    explicit AddressBytes(const asio::ip::address& address) {
        if (address.is_v4()) {
            auto bytes = address.to_v4().to_bytes();
            std::copy(bytes.begin(), bytes.end(), data.begin());
            size = 4;
        } else {
            data = address.to_v6().to_bytes();
            size = 16;
        }
    }
    std::span<const std::uint8_t> span() const { return {data.data(), size}; }
};

// Reads 4 or 16 bytes from `at`. The caller must have checked that they lie inside the packet.
asio::ip::address addressAt(const std::uint8_t* at, bool v4) {
    if (v4) {
        return asio::ip::address_v4({at[0], at[1], at[2], at[3]});
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy(at, at + 16, bytes.begin());
    return asio::ip::address_v6(bytes);
}

// The one's complement sum of 16-bit words, not yet folded.
std::uint32_t sumWords(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += read16(&bytes[i]);
    }
    // An odd trailing byte counts as the high byte of a word padded with zero. For
    // {0x12,0x34,0x56} the sum is 0x1234 + 0x5600 = 0x6834.
    if (i < bytes.size()) {
        sum += std::uint32_t(bytes[i]) << 8;
    }
    return sum;
}

// Adds the carries back in until 16 bits remain, then complements. For 0x1fffe: 0xfffe + 1 =
// 0xffff, and ~0xffff = 0. This is why UDP has to turn a zero result into all ones.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// The checksum of a transport segment with its pseudo header.
std::uint16_t transportChecksum(const asio::ip::address& source,
                                const asio::ip::address& destination, std::uint8_t protocol,
                                std::span<const std::uint8_t> segment) {
    std::uint32_t sum = sumWords(AddressBytes(source).span());
    sum = sumWords(AddressBytes(destination).span(), sum);
    // The pseudo-header's protocol and length are added as plain numbers. This gives the same sum
    // as IPv6's 32-bit length field while the segment is under 65536 bytes.
    sum += protocol;
    sum += static_cast<std::uint32_t>(segment.size());
    return fold(sumWords(segment, sum));
}

// A packet with an IP header from `source` to `destination` and room for a
// transport segment of `segmentSize` bytes after it; returns the packet and
// where the segment starts.
std::vector<std::uint8_t> ipPacket(const asio::ip::address& source,
                                   const asio::ip::address& destination, std::uint8_t protocol,
                                   std::size_t segmentSize, std::size_t& segmentOffset) {
    std::vector<std::uint8_t> packet;
    AddressBytes from(source);
    AddressBytes to(destination);
    if (source.is_v4()) {
        segmentOffset = kIpv4HeaderSize;
        packet.assign(kIpv4HeaderSize + segmentSize, 0);
        // 0x45 is version 4 with a header of 5 words. The total length includes the header.
        packet[0] = 0x45;
        write16(&packet[2], static_cast<std::uint16_t>(packet.size()));
        write16(&packet[6], 0x4000);  // don't fragment
        packet[8] = kHopLimit;
        packet[9] = protocol;
        std::copy(from.span().begin(), from.span().end(), &packet[12]);
        std::copy(to.span().begin(), to.span().end(), &packet[16]);
        // Computed last, while the checksum field (bytes 10 to 11) is still zero.
        write16(&packet[10], fold(sumWords({packet.data(), kIpv4HeaderSize})));
    } else {
        segmentOffset = kIpv6HeaderSize;
        packet.assign(kIpv6HeaderSize + segmentSize, 0);
        // Version 6 with zero traffic class and flow label. The payload length excludes the
        // 40-byte header.
        packet[0] = 0x60;
        write16(&packet[4], static_cast<std::uint16_t>(segmentSize));
        packet[6] = protocol;
        packet[7] = kHopLimit;
        std::copy(from.span().begin(), from.span().end(), &packet[8]);
        std::copy(to.span().begin(), to.span().end(), &packet[24]);
    }
    return packet;
}

}  // namespace

// `before` and `after` must have the same even length; an odd last byte is ignored. Example: check
// 0xfffd with one word going from 0x0001 to 0x0002 gives 0x0002 + 0xfffe + 0x0002 = 0x10002. That
// folds to 0x0003, and the new check is 0xfffc.
std::uint16_t adjustChecksum(std::uint16_t check, std::span<const std::uint8_t> before,
                             std::span<const std::uint8_t> after) {
    // HC' = ~(~HC + ~m + m'), summed over every changed word at once.
    std::uint32_t sum = static_cast<std::uint16_t>(~check);
    for (std::size_t i = 0; i + 1 < before.size(); i += 2) {
        sum += static_cast<std::uint16_t>(~read16(&before[i]));
        sum += read16(&after[i]);
    }
    return fold(sum);
}

std::span<std::uint8_t> IpPacket::payload() const {
    // For TCP the data offset is the high nibble of byte 12 in 4-byte words. UDP's header is
    // always 8 bytes.
    std::size_t header =
        protocol == kProtocolTcp ? std::size_t(transport()[12] >> 4) * 4 : kUdpHeaderSize;
    // A data offset past the end of the segment gives an empty payload rather than a span out of
    // range.
    return transport().subspan(std::min(header, transport().size()));
}

void IpPacket::rewrite(const asio::ip::address& newSource, std::uint16_t newSourcePort,
                       const asio::ip::address& newDestination, std::uint16_t newDestinationPort) {
    // The words that change, before and after: both addresses, then both ports.
    std::array<std::uint8_t, 36> before{};
    // 16 + 16 bytes of addresses plus 4 bytes of ports, enough for IPv6. IPv4 uses 12 of them.
    std::array<std::uint8_t, 36> after{};
    std::size_t addressSize = v4 ? 4 : 16;
    std::size_t addressOffset = v4 ? 12 : 8;
    AddressBytes oldFrom(source), oldTo(destination), newFrom(newSource), newTo(newDestination);
    std::copy_n(oldFrom.data.begin(), addressSize, before.begin());
    std::copy_n(oldTo.data.begin(), addressSize, before.begin() + addressSize);
    std::copy_n(newFrom.data.begin(), addressSize, after.begin());
    std::copy_n(newTo.data.begin(), addressSize, after.begin() + addressSize);
    std::size_t addressesSize = 2 * addressSize;
    write16(&before[addressesSize], sourcePort);
    write16(&before[addressesSize + 2], destinationPort);
    write16(&after[addressesSize], newSourcePort);
    write16(&after[addressesSize + 2], newDestinationPort);
    std::span<const std::uint8_t> oldAll(before.data(), addressesSize + 4);
    std::span<const std::uint8_t> newAll(after.data(), addressesSize + 4);

    // The IPv4 header checksum covers the addresses but not the ports. IPv6 has no header
    // checksum.
    if (v4) {
        write16(&bytes[10], adjustChecksum(read16(&bytes[10]), oldAll.first(addressesSize),
                                           newAll.first(addressesSize)));
    }
    std::uint8_t* segment = bytes.data() + transportOffset;
    // The transport checksum sits at offset 16 in TCP and offset 6 in UDP.
    std::uint8_t* check = segment + (protocol == kProtocolTcp ? 16 : 6);
    // Only IPv4 UDP may carry zero to mean "no checksum". That zero is kept rather than adjusted.
    bool udpWithoutChecksum = protocol == kProtocolUdp && v4 && read16(check) == 0;
    // With offload, the field holds the uncomplemented pseudo-header sum for the adapter to
    // finish. Complementing around adjustChecksum adds the address change to that sum instead.
    if (checksumPartial) {
        // The ports are summed later with the rest of the segment.
        auto sum = static_cast<std::uint16_t>(~read16(check));
        sum = adjustChecksum(sum, oldAll.first(addressesSize), newAll.first(addressesSize));
        write16(check, static_cast<std::uint16_t>(~sum));
    } else if (!udpWithoutChecksum) {
        std::uint16_t adjusted = adjustChecksum(read16(check), oldAll, newAll);
        // In UDP a computed zero is sent as all ones (zero means "none").
        write16(check, protocol == kProtocolUdp && adjusted == 0 ? 0xffff : adjusted);
    }
    // Source and destination addresses are adjacent in both headers, so one copy writes both. The
    // checksums above had to be computed from the old member values before anything here is
    // overwritten.
    std::copy_n(after.begin(), addressesSize, bytes.data() + addressOffset);
    write16(segment, newSourcePort);
    write16(segment + 2, newDestinationPort);
    source = newSource;
    destination = newDestination;
    sourcePort = newSourcePort;
    destinationPort = newDestinationPort;
}

// The result views `bytes`, so the buffer must outlive it. Bytes past the header's total length
// are left out, and anything that is not a whole TCP or UDP packet gives nullopt.
std::optional<IpPacket> parseIpPacket(std::span<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    IpPacket packet;
    std::size_t total = 0;
    std::size_t headerSize = 0;
    std::size_t addressOffset = 0;
    switch (bytes[0] >> 4) {
        case 4:
            if (bytes.size() < kIpv4HeaderSize) {
                return std::nullopt;
            }
            // The header length in 4-byte words. A value under 5 is rejected below.
            headerSize = std::size_t(bytes[0] & 0x0f) * 4;
            total = read16(&bytes[2]);
            // More fragments, or a fragment offset: a piece of a packet.
            if ((read16(&bytes[6]) & 0x3fff) != 0) {
                return std::nullopt;
            }
            packet.protocol = bytes[9];
            addressOffset = 12;
            break;
        case 6:
            if (bytes.size() < kIpv6HeaderSize) {
                return std::nullopt;
            }
            packet.v4 = false;
            headerSize = kIpv6HeaderSize;
            total = kIpv6HeaderSize + read16(&bytes[4]);
            // This is the next-header field. Any extension header makes it neither TCP nor UDP, so
            // the packet is rejected.
            packet.protocol = bytes[6];
            addressOffset = 8;
            break;
        default:
            return std::nullopt;
    }
    if (headerSize < kIpv4HeaderSize || total < headerSize || total > bytes.size()) {
        return std::nullopt;
    }
    std::size_t minimum = packet.protocol == kProtocolTcp   ? kTcpHeaderSize
                          : packet.protocol == kProtocolUdp ? kUdpHeaderSize
                                                            : 0;
    // The minimum size ensures both ports, and for TCP the flags and data offset, lie inside the
    // packet.
    if (minimum == 0 || total - headerSize < minimum) {
        return std::nullopt;
    }
    packet.bytes = bytes.first(total);
    packet.transportOffset = headerSize;
    packet.source = addressAt(&bytes[addressOffset], packet.v4);
    packet.destination = addressAt(&bytes[addressOffset + (packet.v4 ? 4 : 16)], packet.v4);
    packet.sourcePort = read16(&bytes[headerSize]);
    packet.destinationPort = read16(&bytes[headerSize + 2]);
    return packet;
}

// TCP flags are byte 13 of the TCP header.
std::uint8_t tcpFlags(const IpPacket& packet) {
    return packet.transport()[13];
}

std::vector<std::uint8_t> tcpResetFor(const IpPacket& packet) {
    auto incoming = packet.transport();
    std::uint8_t flags = tcpFlags(packet);
    std::size_t offset = 0;
    // The reset goes back the other way, with addresses and ports swapped.
    auto reset = ipPacket(packet.destination, packet.source, kProtocolTcp, kTcpHeaderSize, offset);
    std::uint8_t* segment = reset.data() + offset;
    write16(segment, packet.destinationPort);
    write16(segment + 2, packet.sourcePort);
    // An incoming ACK gives the reset the sequence number that was acknowledged, with no ACK flag.
    // Otherwise the sequence is 0, and the reset acknowledges everything the packet used. Example:
    // a SYN with seq 1000 and no data gives ack 1001.
    if (flags & kTcpAck) {
        write32(segment + 4, read32(&incoming[8]));
        segment[13] = kTcpRst;
    } else {
        std::uint32_t length = static_cast<std::uint32_t>(packet.payload().size()) +
                               ((flags & kTcpSyn) ? 1 : 0) + ((flags & kTcpFin) ? 1 : 0);
        write32(segment + 8, read32(&incoming[4]) + length);
        segment[13] = kTcpRst | kTcpAck;
    }
    // Data offset 5 words, no options.
    segment[12] = (kTcpHeaderSize / 4) << 4;
    // Computed while the checksum field is still zero.
    write16(segment + 16, transportChecksum(packet.destination, packet.source, kProtocolTcp,
                                            {segment, kTcpHeaderSize}));
    return reset;
}

std::vector<std::uint8_t> udpPacket(const asio::ip::udp::endpoint& source,
                                    const asio::ip::udp::endpoint& destination,
                                    std::span<const std::uint8_t> payload) {
    std::size_t offset = 0;
    std::size_t size = kUdpHeaderSize + payload.size();
    auto packet = ipPacket(source.address(), destination.address(), kProtocolUdp, size, offset);
    std::uint8_t* segment = packet.data() + offset;
    write16(segment, source.port());
    write16(segment + 2, destination.port());
    // The length covers the UDP header plus the payload, held in 16 bits.
    write16(segment + 4, static_cast<std::uint16_t>(size));
    std::copy(payload.begin(), payload.end(), segment + kUdpHeaderSize);
    std::uint16_t check =
        transportChecksum(source.address(), destination.address(), kProtocolUdp, {segment, size});
    // Zero means "no checksum"; a computed zero is sent as all ones.
    write16(segment + 6, check == 0 ? 0xffff : check);
    return packet;
}

}  // namespace kenvor::proxy
