#include "proxy/shadowsocks/salt_filter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kenvor::proxy::shadowsocks {

namespace {

// 32 bits per salt and 22 probes: a false positive rate of 2^-22 for a full
// filter, twice that for the pair.
constexpr std::size_t kBitsPerSalt = 32;
constexpr std::size_t kProbes = 22;
constexpr std::size_t kMinimumBits = 1 << 16;

// A 64-bit finalizer (splitmix64): every input bit moves every output bit.
std::uint64_t mix(std::uint64_t value) {
    value ^= value >> 30;
    value *= 0xbf58476d1ce4e5b9ULL;
    value ^= value >> 27;
    value *= 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

}  // namespace

struct SaltFilter::Filter {
    explicit Filter(std::size_t bits) : words(bits / 64) {}

    std::vector<std::uint64_t> words;
    std::size_t count = 0;
};

SaltFilter::SaltFilter(std::size_t capacity) : _capacity(capacity) {
    std::size_t bits = std::max(kMinimumBits, std::bit_ceil(capacity * kBitsPerSalt));
    _newer = std::make_unique<Filter>(bits);
    _older = std::make_unique<Filter>(bits);
    // A seed of its own, so that nobody can pick salts that share probes here.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(_seed), sizeof _seed) != 1) {
        throw std::runtime_error("shadowsocks: no random seed for the salt filter");
    }
}

SaltFilter::~SaltFilter() = default;

bool SaltFilter::add(std::span<const std::uint8_t> salt) {
    // Two hashes of the whole salt; probe i is h1 + i * h2 (double hashing).
    std::uint64_t folded[2] = {_seed[0], _seed[1]};
    for (std::size_t at = 0; at < salt.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, salt.data() + at, std::min<std::size_t>(8, salt.size() - at));
        folded[(at / 8) % 2] = mix(folded[(at / 8) % 2] ^ word);
    }
    const std::uint64_t h1 = folded[0];
    const std::uint64_t h2 = folded[1] | 1;
    const std::uint64_t mask = _newer->words.size() * 64 - 1;

    auto contains = [&](const Filter& filter) {
        for (std::size_t i = 0; i < kProbes; ++i) {
            std::uint64_t bit = (h1 + i * h2) & mask;
            if ((filter.words[bit / 64] >> (bit % 64) & 1) == 0) {
                return false;
            }
        }
        return true;
    };

    std::lock_guard lock(_mutex);
    if (contains(*_newer) || contains(*_older)) {
        return false;
    }
    if (_newer->count >= _capacity) {
        std::swap(_newer, _older);
        std::fill(_newer->words.begin(), _newer->words.end(), 0);
        _newer->count = 0;
    }
    for (std::size_t i = 0; i < kProbes; ++i) {
        std::uint64_t bit = (h1 + i * h2) & mask;
        _newer->words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    ++_newer->count;
    return true;
}

SaltFilter& acceptedSalts() {
    static SaltFilter filter;
    return filter;
}

}  // namespace kenvor::proxy::shadowsocks
