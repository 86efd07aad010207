/*
 * Keeps DNS answers in a list ordered by recent use, plus a map from each key to its place in the
 * list, all guarded by one mutex. find and insert move the touched entry to the front, so the back
 * always holds the least recently used answer. makeRoom runs only before a new key is added. It
 * first sweeps out expired entries, then drops entries from the back until one place is free.
 */
#include "proxy/dns/dns_cache.h"

namespace kenvor::proxy {

DnsCache::DnsCache(std::size_t capacity) : _capacity(capacity) {}

std::optional<dns::Response> DnsCache::find(const Key& key, Clock::time_point now) {
    std::lock_guard lock(_mutex);
    auto found = _index.find(key);
    if (found == _index.end()) {
        return std::nullopt;
    }
    // An answer that expires exactly at now counts as expired. It is removed here rather than left
    // for a later sweep in makeRoom.
    if (found->second->expires <= now) {
        erase(found->second);
        return std::nullopt;
    }
    _entries.splice(_entries.begin(), _entries, found->second);
    return found->second->response;
}

void DnsCache::insert(const Key& key, const dns::Response& response, Clock::time_point expires,
                      Clock::time_point now) {
    std::lock_guard lock(_mutex);
    auto found = _index.find(key);
    if (found != _index.end()) {
        found->second->response = response;
        found->second->expires = expires;
        _entries.splice(_entries.begin(), _entries, found->second);
        return;
    }
    makeRoom(now);
    _entries.push_front({key, response, expires});
    _index.emplace(key, _entries.begin());
}

std::size_t DnsCache::size() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

void DnsCache::erase(Order::iterator entry) {
    _index.erase(entry->key);
    _entries.erase(entry);
}

void DnsCache::makeRoom(Clock::time_point now) {
    if (_entries.size() < _capacity) {
        return;
    }
    for (auto entry = _entries.begin(); entry != _entries.end();) {
        auto next = std::next(entry);
        if (entry->expires <= now) {
            erase(entry);
        }
        entry = next;
    }
    while (_entries.size() >= _capacity && !_entries.empty()) {
        erase(std::prev(_entries.end()));
    }
}

}  // namespace kenvor::proxy
