/*
 * Parses, masks and compares address prefixes by working on raw network-order bytes. bytesOf
 * widens an address into a 16-byte array and reports its real size, network() clears the host bits
 * there, and addressOf rebuilds an address of the same family from that array and size. contains()
 * rejects a family mismatch, then masks both addresses with this prefix's length and compares the
 * results.
 */
#include "proxy/tun/prefix.h"

#include <array>
#include <charconv>

namespace kenvor::proxy {

namespace {

// The address's bytes in network order: 4 for IPv4, 16 for IPv6.
std::array<unsigned char, 16> bytesOf(const asio::ip::address& address, std::size_t& size) {
    std::array<unsigned char, 16> bytes{};
    if (address.is_v4()) {
        auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), bytes.begin());
        size = 4;
    } else {
        bytes = address.to_v6().to_bytes();
        size = 16;
    }
    return bytes;
}

asio::ip::address addressOf(const std::array<unsigned char, 16>& bytes, std::size_t size) {
    if (size == 4) {
        return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    return asio::ip::address_v6(bytes);
}

}  // namespace

asio::ip::address IpPrefix::network() const {
    std::size_t size = 0;
    auto bytes = bytesOf(address, size);
    for (std::size_t i = 0; i < size; ++i) {
        // Prefix bits that fall in byte i. Example with length 30, byte 3: kept = min(8, 30 - 24)
        // = 6, and 0xff00 >> 6 = 0x3fc truncates to 0xfc. A kept of 0 yields 0x00 and a kept of 8
        // yields 0xff.
        unsigned kept = length > i * 8 ? std::min(8u, length - static_cast<unsigned>(i * 8)) : 0;
        bytes[i] &= static_cast<unsigned char>(0xff00u >> kept);
    }
    return addressOf(bytes, size);
}

bool IpPrefix::contains(const asio::ip::address& other) const {
    if (other.is_v4() != address.is_v4()) {
        return false;
    }
    // Masking the other address with this prefix's length makes both sides differ only where the
    // prefix allows.
    return IpPrefix{other, length}.network() == network();
}

std::string IpPrefix::text() const {
    return address.to_string() + "/" + std::to_string(length);
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
    std::size_t slash = text.find('/');
    boost::system::error_code ec;
    IpPrefix prefix;
    // Without a slash, find gives npos and substr takes the whole text.
    prefix.address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) {
        return std::nullopt;
    }
    unsigned maximum = prefix.address.is_v4() ? 32 : 128;
    prefix.length = maximum;
    if (slash != std::string_view::npos) {
        std::string_view digits = text.substr(slash + 1);
        auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix.length);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            prefix.length > maximum) {
            return std::nullopt;
        }
    }
    return prefix;
}

}  // namespace kenvor::proxy
