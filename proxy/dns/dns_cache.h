#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "proxy/dns/message.h"

namespace kenvor::proxy {

// Answers kept until their TTL passes, by server, name and type. Bounded:
// when it is full, the expired answers go first, then the least recently
// used one. Safe to use from several threads.
class DnsCache {
public:
    using Clock = std::chrono::steady_clock;
    // "<server tag>|<name>" and the query type.
    using Key = std::pair<std::string, std::uint16_t>;

    static constexpr std::size_t kCapacity = 4096;

    explicit DnsCache(std::size_t capacity = kCapacity);

    // The answer for `key` if it is still valid at `now`; it becomes the most
    // recently used one.
    std::optional<dns::Response> find(const Key& key, Clock::time_point now);
    // Keeps `response` until `expires`, as the most recently used answer.
    void insert(const Key& key, const dns::Response& response, Clock::time_point expires,
                Clock::time_point now);
    std::size_t size() const;

private:
    struct Entry {
        Key key;
        dns::Response response;
        Clock::time_point expires;
    };
    using Order = std::list<Entry>;

    void erase(Order::iterator entry);
    // Frees one place for a new answer when the cache is full.
    void makeRoom(Clock::time_point now);

    const std::size_t _capacity;
    mutable std::mutex _mutex;
    Order _entries;  // most recently used first
    std::map<Key, Order::iterator> _index;
};

}  // namespace kenvor::proxy
