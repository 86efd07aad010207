#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace kenvor::proxy::shadowsocks {

// The salts of sessions and datagrams a server has accepted, so that a
// recorded one sent again is refused. Two Bloom filters of fixed size take
// turns: when the newer one has taken `capacity` salts, the older is cleared
// and becomes the newer. So the last `capacity` salts, and up to as many
// before them, are remembered; a fresh salt is taken for a seen one with a
// probability below one in a million. Safe to use from several threads.
class SaltFilter {
public:
    static constexpr std::size_t kCapacity = 1 << 17;

    explicit SaltFilter(std::size_t capacity = kCapacity);
    ~SaltFilter();

    // Remembers `salt` (at least 16 bytes); false when it was seen before.
    bool add(std::span<const std::uint8_t> salt);

private:
    struct Filter;

    const std::size_t _capacity;
    std::mutex _mutex;
    std::unique_ptr<Filter> _newer;
    std::unique_ptr<Filter> _older;
    std::uint64_t _seed[2];
};

// The filter of every shadowsocks server in this process: salts are random,
// so one filter serves all of them.
SaltFilter& acceptedSalts();

}  // namespace kenvor::proxy::shadowsocks
