/*
 * Lets tests make the service misbehave on demand and see how often each path was requested.
 * FaultTable holds pending faults and per-path counts under one mutex. Each request calls
 * onRequest, which counts it and returns the first matching fault, using up one of its turns.
 * delay waits on a condition variable that stopDelays releases for good. dropConnection finds a
 * request's socket among the process's descriptors and shuts it down.
 */
#include "devservice/faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>

namespace kenvor::devservice {

void FaultTable::add(Fault fault) {
    std::lock_guard lock(_mutex);
    _faults.push_back(std::move(fault));
}

void FaultTable::clear() {
    std::lock_guard lock(_mutex);
    _faults.clear();
}

std::optional<Fault> FaultTable::onRequest(const std::string& method, const std::string& path) {
    std::lock_guard lock(_mutex);
    // Every request is counted, with or without a fault, keyed by path alone.
    ++_counts[path];
    for (auto it = _faults.begin(); it != _faults.end(); ++it) {
        // The first match in insertion order wins, so earlier faults for a path are used up before
        // later ones.
        if (it->path == path && (it->method.empty() || it->method == method)) {
            Fault fault = *it;
            // A fault added with remaining 0 or less still applies once and is then removed.
            if (--it->remaining <= 0) {
                _faults.erase(it);
            }
            return fault;
        }
    }
    return std::nullopt;
}

int FaultTable::requestCount(const std::string& path) {
    std::lock_guard lock(_mutex);
    auto it = _counts.find(path);
    return it == _counts.end() ? 0 : it->second;
}

void FaultTable::resetCounts() {
    std::lock_guard lock(_mutex);
    _counts.clear();
}

void FaultTable::delay(int milliseconds) {
    std::unique_lock lock(_mutex);
    // wait_for releases the mutex while waiting, so other threads keep using the table. Once
    // stopped, every later delay returns at once.
    _stopping.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return _stopped; });
}

void FaultTable::stopDelays() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    _stopping.notify_all();
}

namespace {

bool sameEndpoint(const sockaddr_storage& storage, const std::string& address, int port) {
    // Only IPv4 endpoints can match; an IPv6 socket is never dropped.
    if (storage.ss_family != AF_INET) {
        return false;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return ntohs(in.sin_port) == port && address == text;
}

}  // namespace

void dropConnection(const std::string& localAddress, int localPort,
                    const std::string& remoteAddress, int remotePort) {
    // The HTTP library does not hand out the socket, so find it by its address pair.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        // Skips descriptors 0 to 2 and the directory's own. Entries "." and ".." parse to 0 and
        // are skipped as well.
        if (fd <= 2 || fd == dirfd(dir)) {
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // Descriptors that are not connected sockets fail one of these calls and are passed over.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        if (sameEndpoint(local, localAddress, localPort) &&
            sameEndpoint(peer, remoteAddress, remotePort)) {
            // shutdown ends the connection both ways but leaves the descriptor open for its owner
            // to close. Only the first matching socket is shut.
            shutdown(fd, SHUT_RDWR);
            break;
        }
    }
    closedir(dir);
}

}  // namespace kenvor::devservice
