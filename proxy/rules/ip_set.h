#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace kenvor::proxy {

// A 128-bit unsigned number: an IPv6 address in host order.
struct Uint128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    friend constexpr auto operator<=>(const Uint128&, const Uint128&) = default;
};

// A set of IPv4 and IPv6 addresses kept as sorted, non-overlapping, non-adjacent
// inclusive ranges per family; lookups are binary searches. An IPv4-mapped
// IPv6 address is looked up as the IPv4 address it carries.
class IpSet {
public:
    template <class Int>
    using Ranges = std::vector<std::pair<Int, Int>>;

    // Adds one CIDR ("10.0.0.0/8", "2001:db8::/32"; a bare address is a
    // single host). Host bits under the prefix are ignored. Returns false for
    // text that is not a CIDR.
    bool addCidr(std::string_view text);
    // Adds the inclusive range first..last of one family (4- or 16-byte
    // network-order addresses). Returns false when the lengths differ or
    // first > last.
    bool addRange(std::string_view first, std::string_view last);
    // Sorts and merges what was added; call before contains() and after the
    // last add.
    void finish();

    bool contains(const boost::asio::ip::address& address) const;
    bool empty() const { return _v4.empty() && _v6.empty(); }
    std::size_t rangeCount() const { return _v4.size() + _v6.size(); }

    const Ranges<std::uint32_t>& v4() const { return _v4; }
    const Ranges<Uint128>& v6() const { return _v6; }
    // The fewest CIDRs that cover exactly this set, IPv4 first.
    std::vector<std::string> toCidrs() const;

private:
    Ranges<std::uint32_t> _v4;
    Ranges<Uint128> _v6;
};

// Loopback (127.0.0.0/8, ::1), link-local unicast (169.254.0.0/16, fe80::/10)
// and private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7) addresses.
bool isPrivateAddress(const boost::asio::ip::address& address);

}  // namespace kenvor::proxy
