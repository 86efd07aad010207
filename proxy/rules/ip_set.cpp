/*
 * Keeps sets of IPv4 and IPv6 addresses as closed ranges of 32-bit and 128-bit numbers, and Bits
 * gives both widths the same arithmetic. addCidr and addRange only append ranges. finish sorts and
 * merges them, and contains and toCidrs rely on that sorted, disjoint form, so finish must follow
 * the last add. contains binary-searches one list and tests IPv4-mapped IPv6 addresses against the
 * IPv4 ranges. toCidrs splits each range back into aligned CIDR blocks.
 */
#include "proxy/rules/ip_set.h"

#include <algorithm>
#include <bit>
#include <charconv>

namespace kenvor::proxy {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

std::uint64_t lowMask64(int count) {
    return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

// The few operations the range code needs, for 32- and 128-bit numbers.
template <class Int>
struct Bits;

template <>
struct Bits<std::uint32_t> {
    static constexpr int width = 32;
    static constexpr std::uint32_t max = ~std::uint32_t{0};
    static std::uint32_t lowMask(int count) { return count >= 32 ? max : (1u << count) - 1; }
    static std::uint32_t orOf(std::uint32_t a, std::uint32_t b) { return a | b; }
    static std::uint32_t andNot(std::uint32_t a, std::uint32_t b) { return a & ~b; }
    static std::uint32_t next(std::uint32_t a) { return a + 1; }
    static std::uint32_t minus(std::uint32_t a, std::uint32_t b) { return a - b; }
    static int trailingZeros(std::uint32_t a) { return std::countr_zero(a); }
    static int bitWidth(std::uint32_t a) { return std::bit_width(a); }
};

template <>
struct Bits<Uint128> {
    static constexpr int width = 128;
    static constexpr Uint128 max{~std::uint64_t{0}, ~std::uint64_t{0}};
    static Uint128 lowMask(int count) {
        if (count >= 128) {
            return max;
        }
        if (count >= 64) {
            return {lowMask64(count - 64), ~std::uint64_t{0}};
        }
        return {0, lowMask64(count)};
    }
    static Uint128 orOf(Uint128 a, Uint128 b) { return {a.high | b.high, a.low | b.low}; }
    static Uint128 andNot(Uint128 a, Uint128 b) { return {a.high & ~b.high, a.low & ~b.low}; }
    // Adds one, carrying into high when low wraps; the maximum wraps to zero.
    static Uint128 next(Uint128 a) {
        return {a.low == ~std::uint64_t{0} ? a.high + 1 : a.high, a.low + 1};
    }
    static Uint128 minus(Uint128 a, Uint128 b) {
        return {a.high - b.high - (a.low < b.low ? 1 : 0), a.low - b.low};
    }
    static int trailingZeros(Uint128 a) {
        return a.low != 0 ? std::countr_zero(a.low) : 64 + std::countr_zero(a.high);
    }
    static int bitWidth(Uint128 a) {
        return a.high != 0 ? 64 + std::bit_width(a.high) : std::bit_width(a.low);
    }
};

// Bytes are in network order, so bytes 0..7 form the high half.
Uint128 toUint128(const address_v6::bytes_type& bytes) {
    Uint128 value;
    for (int i = 0; i < 8; ++i) {
        value.high = value.high << 8 | bytes[i];
        value.low = value.low << 8 | bytes[i + 8];
    }
    return value;
}

address_v6::bytes_type toBytes(Uint128 value) {
    address_v6::bytes_type bytes;
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<unsigned char>(value.high);
        bytes[i + 8] = static_cast<unsigned char>(value.low);
        value.high >>= 8;
        value.low >>= 8;
    }
    return bytes;
}

std::string formatAddress(std::uint32_t value) {
    return address_v4(value).to_string();
}
std::string formatAddress(Uint128 value) {
    return address_v6(toBytes(value)).to_string();
}

template <class Int>
void addPrefix(IpSet::Ranges<Int>& ranges, Int base, int prefix) {
    const Int host = Bits<Int>::lowMask(Bits<Int>::width - prefix);
    ranges.emplace_back(Bits<Int>::andNot(base, host), Bits<Int>::orOf(base, host));
}

template <class Int>
void sortAndMerge(IpSet::Ranges<Int>& ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::size_t kept = 0;
    for (const auto& range : ranges) {
        if (kept > 0) {
            auto& last = ranges[kept - 1];
            // Overlapping or adjacent ranges become one.
            if (last.second == Bits<Int>::max || range.first <= Bits<Int>::next(last.second)) {
                last.second = std::max(last.second, range.second);
                continue;
            }
        }
        ranges[kept++] = range;
    }
    ranges.resize(kept);
    ranges.shrink_to_fit();
}

template <class Int>
bool rangesContain(const IpSet::Ranges<Int>& ranges, Int value) {
    // Finds the first range that starts above `value`; since ranges are sorted and disjoint, only
    // the range before it can hold `value`.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), value,
                                  [](Int v, const auto& range) { return v < range.first; });
    return after != ranges.begin() && value <= std::prev(after)->second;
}

template <class Int>
void appendCidrs(const IpSet::Ranges<Int>& ranges, std::vector<std::string>& out) {
    for (auto [first, last] : ranges) {
        while (true) {
            // The largest block that starts at `first` and ends at or before `last`.
            const Int span = Bits<Int>::minus(last, first);
            // fitting is the largest h with 2^h at most span+1, the range's size. A span of max
            // means the whole space, whose size would wrap.
            const int fitting = span == Bits<Int>::max
                                    ? Bits<Int>::width
                                    : Bits<Int>::bitWidth(Bits<Int>::next(span)) - 1;
            const int hostBits = std::min(
                first == Int{} ? Bits<Int>::width : Bits<Int>::trailingZeros(first), fitting);
            out.push_back(formatAddress(first) + "/" + std::to_string(Bits<Int>::width - hostBits));
            const Int blockLast = Bits<Int>::orOf(first, Bits<Int>::lowMask(hostBits));
            // Stopping when the block ends exactly at `last` keeps next() from stepping past it,
            // even when `last` is max.
            if (blockLast == last) {
                break;
            }
            first = Bits<Int>::next(blockLast);
        }
    }
}

// Big-endian, matching the network-order bytes that addRange receives.
std::uint32_t readUint32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (unsigned char byte : bytes) {
        value = value << 8 | byte;
    }
    return value;
}

Uint128 readUint128(std::string_view bytes) {
    address_v6::bytes_type array;
    std::copy(bytes.begin(), bytes.end(), array.begin());
    return toUint128(array);
}

}  // namespace

bool IpSet::addCidr(std::string_view text) {
    // Without a slash, substr(0, npos) takes the whole text and the prefix stays at the full
    // width.
    const std::size_t slash = text.find('/');
    boost::system::error_code error;
    const address base = boost::asio::ip::make_address(std::string(text.substr(0, slash)), error);
    // Addresses with an IPv6 scope id are refused, because the ranges hold only the 128-bit
    // address.
    if (error || (base.is_v6() && base.to_v6().scope_id() != 0)) {
        return false;
    }
    const int width = base.is_v4() ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, status] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // from_chars must consume every digit, so trailing text is refused; an empty prefix or one
        // outside 0..width is refused too.
        if (digits.empty() || status != std::errc() || end != digits.data() + digits.size() ||
            prefix < 0 || prefix > width) {
            return false;
        }
    }
    if (base.is_v4()) {
        addPrefix(_v4, base.to_v4().to_uint(), prefix);
    } else {
        addPrefix(_v6, toUint128(base.to_v6().to_bytes()), prefix);
    }
    return true;
}

bool IpSet::addRange(std::string_view first, std::string_view last) {
    // Both ends are raw network-order bytes of one width, so comparing them as strings orders them
    // like the numbers they encode.
    if (first.size() != last.size() || first > last) {
        return false;
    }
    if (first.size() == 4) {
        _v4.emplace_back(readUint32(first), readUint32(last));
    } else if (first.size() == 16) {
        _v6.emplace_back(readUint128(first), readUint128(last));
    } else {
        return false;
    }
    return true;
}

// Anything added after this call leaves the lists unsorted until finish runs again.
void IpSet::finish() {
    sortAndMerge(_v4);
    sortAndMerge(_v6);
}

bool IpSet::contains(const address& address) const {
    if (address.is_v4()) {
        return rangesContain(_v4, address.to_v4().to_uint());
    }
    const address_v6 v6 = address.to_v6();
    // An IPv4-mapped address (::ffff:a.b.c.d) is checked against the IPv4 ranges, so one rule
    // covers both forms.
    if (v6.is_v4_mapped()) {
        return rangesContain(
            _v4, boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
    }
    return rangesContain(_v6, toUint128(v6.to_bytes()));
}

std::vector<std::string> IpSet::toCidrs() const {
    std::vector<std::string> cidrs;
    appendCidrs(_v4, cidrs);
    appendCidrs(_v6, cidrs);
    return cidrs;
}

bool isPrivateAddress(const address& address) {
    // Built once, on the first call; C++ initializes a local static in a thread-safe way.
    static const IpSet privateRanges = [] {
        IpSet set;
        // "This network" (0.0.0.0/8, ::) reaches the local machine like loopback does.
        for (const char* cidr :
             {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "10.0.0.0/8", "172.16.0.0/12",
              "192.168.0.0/16", "::/128", "::1/128", "fe80::/10", "fc00::/7"}) {
            set.addCidr(cidr);
        }
        set.finish();
        return set;
    }();
    return privateRanges.contains(address);
}

}  // namespace kenvor::proxy
