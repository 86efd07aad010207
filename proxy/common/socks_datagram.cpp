/*
 * Reads and builds the SOCKS5 UDP header, leaving the address part to the shared SOCKS address
 * coder and adding the three-byte RSV RSV FRAG prefix.
 */
#include "proxy/common/socks_datagram.h"

#include "proxy/common/socks.h"

namespace kenvor::proxy {

namespace {

// RSV (two bytes) and FRAG.
constexpr std::size_t kHeaderPrefix = 3;

}  // namespace

std::size_t parseDatagramAddress(std::span<const std::uint8_t> data, Destination& destination) {
    try {
        // Any exception from the address parser becomes 0, which callers take as malformed.
        return parseSocksAddress(data, destination);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::span<const std::uint8_t>> parseSocksDatagram(
    std::span<const std::uint8_t> datagram, Destination& destination) {
    // At least one byte must follow the prefix, and a nonzero FRAG, a fragment, is refused.
    if (datagram.size() <= kHeaderPrefix || datagram[2] != 0) {
        return std::nullopt;
    }
    std::size_t used = parseDatagramAddress(datagram.subspan(kHeaderPrefix), destination);
    if (used == 0) {
        return std::nullopt;
    }
    return datagram.subspan(kHeaderPrefix + used);
}

std::vector<std::uint8_t> socksDatagram(std::span<const std::uint8_t> data,
                                        const Destination& address) {
    std::vector<std::uint8_t> datagram = {socks::kReserved, socks::kReserved, 0};
    // 19 is the largest fixed address (a type byte, 16 IPv6 bytes and a two-byte port).
    datagram.reserve(kHeaderPrefix + 19 + data.size());
    appendSocksAddress(datagram, address);
    datagram.insert(datagram.end(), data.begin(), data.end());
    return datagram;
}

}  // namespace kenvor::proxy
