/*
 * Keeps the registry of open connections, keyed by id behind one mutex, plus helpers for
 * connection ids and timestamps. Callers add a connection and remove it by id; the byte counters
 * live in the header and need no lock. close and closeAll invoke a connection's close callback
 * only after the lock is released, so a callback that calls remove does not deadlock on the same
 * mutex.
 */
#include "proxy/common/tracker.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

namespace kenvor::proxy {

std::shared_ptr<TrackedConnection> ConnectionTracker::add(
    std::shared_ptr<TrackedConnection> connection) {
    std::lock_guard lock(_mutex);
    // An existing entry with the same id is replaced.
    _connections[connection->id] = connection;
    return connection;
}

void ConnectionTracker::remove(const std::string& id) {
    std::lock_guard lock(_mutex);
    _connections.erase(id);
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTracker::list() const {
    std::lock_guard lock(_mutex);
    std::vector<std::shared_ptr<TrackedConnection>> out;
    out.reserve(_connections.size());
    for (const auto& [id, connection] : _connections) {
        out.push_back(connection);
    }
    // Returned oldest first by start time, whereas the map itself is ordered by id.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->start < b->start; });
    return out;
}

bool ConnectionTracker::close(const std::string& id) {
    std::shared_ptr<TrackedConnection> connection;
    {
        std::lock_guard lock(_mutex);
        auto it = _connections.find(id);
        if (it == _connections.end()) {
            return false;
        }
        connection = it->second;
    }
    // The callback runs outside the lock; the local shared_ptr keeps the entry alive even if it is
    // removed meanwhile.
    if (connection->close) {
        connection->close();
    }
    return true;
}

void ConnectionTracker::closeAll() {
    // Loops over a snapshot from list(), so callbacks may remove entries during the loop.
    for (const auto& connection : list()) {
        if (connection->close) {
            connection->close();
        }
    }
}

void ConnectionTracker::clear() {
    std::lock_guard lock(_mutex);
    _connections.clear();
}

std::string newUuid() {
    // Seeded once per thread from the system's secure source: a connection id
    // needs to be unique, not secret, and comes at every connection.
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    std::uint64_t high = generator();
    std::uint64_t low = generator();
    // Bits 12-15 of the high half form the 13th hex digit, set to 4; the top two bits of the low
    // half become 10, so the 17th digit is 8, 9, a or b.
    high = (high & ~std::uint64_t{0xF000}) | 0x4000;                           // version 4
    low = (low & ~(std::uint64_t{0xC0} << 56)) | (std::uint64_t{0x80} << 56);  // variant 10
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::uint64_t half : {high, low}) {
        for (int shift = 60; shift >= 0; shift -= 4) {
            // Positions 8, 13, 18 and 23 keep their prefilled '-', giving the 8-4-4-4-12 layout
            // from 32 digits in 36 characters.
            if (at == 8 || at == 13 || at == 18 || at == 23) {
                ++at;
            }
            text[at++] = kDigits[(half >> shift) & 0xF];
        }
    }
    return text;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    long nanos = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char base[32];
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
    // Seconds east of UTC: 19800 prints "+05:30", as 19800/3600 = 5 and (19800 % 3600)/60 = 30;
    // zero prints "Z".
    long offset = local.tm_gmtoff;
    char out[64];
    if (offset == 0) {
        std::snprintf(out, sizeof out, "%s.%09ldZ", base, nanos);
    } else {
        char sign = offset < 0 ? '-' : '+';
        offset = offset < 0 ? -offset : offset;
        std::snprintf(out, sizeof out, "%s.%09ld%c%02ld:%02ld", base, nanos, sign, offset / 3600,
                      (offset % 3600) / 60);
    }
    return out;
}

}  // namespace kenvor::proxy
