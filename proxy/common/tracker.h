#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kenvor::proxy {

// One open connection as the control API reports it. The byte counters are
// updated by the relay while the rest stays as set when routing finished.
struct TrackedConnection {
    std::string id;
    std::string network = "tcp";
    std::string inboundType;
    std::string inboundTag;
    std::string sourceIp;
    std::uint16_t sourcePort = 0;
    std::string destinationIp;
    std::uint16_t destinationPort = 0;
    std::string host;
    std::vector<std::string> chains;
    std::string rule;
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
    // Ends the connection; safe to call from any thread.
    std::function<void()> close;
};

// Every open connection of one instance, and the byte totals since start.
class ConnectionTracker {
public:
    std::shared_ptr<TrackedConnection> add(std::shared_ptr<TrackedConnection> connection);
    void remove(const std::string& id);
    std::vector<std::shared_ptr<TrackedConnection>> list() const;
    // Closes one connection; false when no such id is open.
    bool close(const std::string& id);
    void closeAll();
    // Forgets every connection without closing it (the instance is going away).
    void clear();

    void addUpload(TrackedConnection& connection, std::uint64_t bytes) {
        connection.upload.fetch_add(bytes, std::memory_order_relaxed);
        _uploadTotal.fetch_add(bytes, std::memory_order_relaxed);
    }
    void addDownload(TrackedConnection& connection, std::uint64_t bytes) {
        connection.download.fetch_add(bytes, std::memory_order_relaxed);
        _downloadTotal.fetch_add(bytes, std::memory_order_relaxed);
    }
    std::uint64_t uploadTotal() const { return _uploadTotal.load(std::memory_order_relaxed); }
    std::uint64_t downloadTotal() const { return _downloadTotal.load(std::memory_order_relaxed); }

private:
    mutable std::mutex _mutex;
    std::map<std::string, std::shared_ptr<TrackedConnection>> _connections;
    std::atomic<std::uint64_t> _uploadTotal{0};
    std::atomic<std::uint64_t> _downloadTotal{0};
};

// A random (version 4) UUID as text.
std::string newUuid();

// A time as RFC 3339 text with nanoseconds and the local offset.
std::string rfc3339(std::chrono::system_clock::time_point time);

}  // namespace kenvor::proxy
