#include "proxy/common/tracker.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace kenvor::proxy {

std::shared_ptr<TrackedConnection> ConnectionTracker::add(
    std::shared_ptr<TrackedConnection> connection) {
    std::lock_guard lock(_mutex);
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
    if (connection->close) {
        connection->close();
    }
    return true;
}

void ConnectionTracker::closeAll() {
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
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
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
