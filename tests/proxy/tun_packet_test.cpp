// Address translation of packets: after a rewrite the incrementally patched
// checksums must equal checksums computed anew over the whole packet.

#include <gtest/gtest.h>

#include "proxy/tun/packet.h"

namespace kenvor::proxy {
namespace {

// The one's complement sum over `bytes` folded; 0xffff for valid data that
// includes its own checksum.
std::uint16_t foldedSum(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        sum += std::uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The folded sum of the pseudo header of `packet`'s transport checksum.
std::uint16_t pseudoHeaderSum(const IpPacket& packet) {
    std::vector<std::uint8_t> pseudo;
    auto append = [&](const asio::ip::address& address) {
        if (address.is_v4()) {
            auto bytes = address.to_v4().to_bytes();
            pseudo.insert(pseudo.end(), bytes.begin(), bytes.end());
        } else {
            auto bytes = address.to_v6().to_bytes();
            pseudo.insert(pseudo.end(), bytes.begin(), bytes.end());
        }
    };
    append(packet.source);
    append(packet.destination);
    std::uint32_t sum = foldedSum(pseudo);
    sum += packet.protocol + static_cast<std::uint32_t>(packet.transport().size());
    return foldedSum({}, sum);
}

bool checksumsHold(const IpPacket& packet) {
    bool header = !packet.v4 || foldedSum(packet.bytes.first(20)) == 0xffff;
    return header && foldedSum(packet.transport(), pseudoHeaderSum(packet)) == 0xffff;
}

// A bare SYN from `from` to `to`, checksums left zero.
std::vector<std::uint8_t> bareSyn(const asio::ip::address& from, std::uint16_t fromPort,
                                  const asio::ip::address& to, std::uint16_t toPort) {
    bool v4 = from.is_v4();
    std::size_t header = v4 ? 20 : 40;
    std::vector<std::uint8_t> bytes(header + 20, 0);
    auto put = [&](std::size_t at, const asio::ip::address& address) {
        if (v4) {
            auto raw = address.to_v4().to_bytes();
            std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            auto raw = address.to_v6().to_bytes();
            std::copy(raw.begin(), raw.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        }
    };
    if (v4) {
        bytes[0] = 0x45;
        bytes[3] = static_cast<std::uint8_t>(bytes.size());
        bytes[9] = kProtocolTcp;
        put(12, from);
        put(16, to);
    } else {
        bytes[0] = 0x60;
        bytes[5] = 20;
        bytes[6] = kProtocolTcp;
        put(8, from);
        put(24, to);
    }
    bytes[header] = static_cast<std::uint8_t>(fromPort >> 8);
    bytes[header + 1] = static_cast<std::uint8_t>(fromPort);
    bytes[header + 2] = static_cast<std::uint8_t>(toPort >> 8);
    bytes[header + 3] = static_cast<std::uint8_t>(toPort);
    bytes[header + 12] = 5 << 4;
    bytes[header + 13] = kTcpSyn;
    return bytes;
}

struct Case {
    const char* from;
    std::uint16_t fromPort;
    const char* to;
    std::uint16_t toPort;
    const char* newFrom;
    std::uint16_t newFromPort;
    const char* newTo;
    std::uint16_t newToPort;
};
const Case kCases[] = {
    {"172.19.0.1", 40000, "10.213.1.2", 80, "172.19.0.2", 1024, "172.19.0.1", 38211},
    {"172.19.0.1", 38211, "172.19.0.2", 1024, "10.213.1.2", 80, "172.19.0.1", 40000},
    {"255.255.255.254", 65535, "0.0.0.1", 1, "0.0.0.0", 0, "255.255.255.255", 65535},
    {"fdfe:dcba:9876::1", 50000, "fd00:213:1::2", 443, "fdfe:dcba:9876::2", 1025,
     "fdfe:dcba:9876::1", 41000},
    {"::1", 1, "ffff::ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "::", 0},
};

TEST(TunPacket, RewrittenAddressesAndPortsKeepValidChecksums) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.newFrom);
        // A reset is a complete TCP packet with computed checksums; it goes
        // from the destination of the packet it answers to its source.
        auto bare = bareSyn(asio::ip::make_address(c.to), c.toPort, asio::ip::make_address(c.from),
                            c.fromPort);
        auto answered = parseIpPacket(bare);
        ASSERT_TRUE(answered);
        std::vector<std::uint8_t> syn = tcpResetFor(*answered);
        auto packet = parseIpPacket(syn);
        ASSERT_TRUE(packet);
        ASSERT_TRUE(checksumsHold(*packet));
        packet->rewrite(asio::ip::make_address(c.newFrom), c.newFromPort,
                        asio::ip::make_address(c.newTo), c.newToPort);
        auto reread = parseIpPacket(syn);
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->source.to_string(), asio::ip::make_address(c.newFrom).to_string());
        EXPECT_EQ(reread->destinationPort, c.newToPort);
        EXPECT_TRUE(checksumsHold(*reread));
    }
}

// With checksum offload the system hands over a segment whose checksum field
// holds only the pseudo-header sum; after a rewrite it must hold the sum for
// the new addresses, which the system completes over the rewritten segment.
TEST(TunPacket, RewriteOfAnOffloadedSegmentLeavesThePseudoHeaderSumOfTheNewAddresses) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.newFrom);
        auto bytes = bareSyn(asio::ip::make_address(c.from), c.fromPort,
                             asio::ip::make_address(c.to), c.toPort);
        auto packet = parseIpPacket(bytes);
        ASSERT_TRUE(packet);
        std::uint16_t partial = pseudoHeaderSum(*packet);
        packet->transport()[16] = static_cast<std::uint8_t>(partial >> 8);
        packet->transport()[17] = static_cast<std::uint8_t>(partial);
        packet->checksumPartial = true;
        packet->rewrite(asio::ip::make_address(c.newFrom), c.newFromPort,
                        asio::ip::make_address(c.newTo), c.newToPort);
        auto reread = parseIpPacket(bytes);
        ASSERT_TRUE(reread);
        std::uint16_t expected = pseudoHeaderSum(*reread);
        std::uint16_t field =
            static_cast<std::uint16_t>(reread->transport()[16] << 8 | reread->transport()[17]);
        // 0 and 0xffff are the same one's complement number.
        EXPECT_EQ(field % 0xffff, expected % 0xffff);
        EXPECT_EQ(reread->destinationPort, c.newToPort);
    }
}

}  // namespace
}  // namespace kenvor::proxy
