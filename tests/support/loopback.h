#pragma once

// Loopback sockets and child processes for tests that talk to real peers.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kenvor::test {

// An owned socket descriptor (-1: none).
class Socket {
public:
    explicit Socket(int fd = -1) : _fd(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    int fd() const { return _fd; }
    bool valid() const { return _fd >= 0; }

private:
    int _fd;
};

// A listener on 127.0.0.1:port (0: a free port); invalid when the port is taken.
Socket listenOn(uint16_t port);
// The IP address of a peer (IPv4 or IPv6) as text.
std::string addressText(const sockaddr_storage& peer);

// A UDP socket bound to a free port of 127.0.0.1.
Socket udpOnLoopback();
uint16_t portOf(const Socket& socket);
// A port that was free a moment ago.
uint16_t freePort();
bool portIsFree(uint16_t port);
// A connection to 127.0.0.1:port whose reads give up after 10 seconds;
// invalid when refused.
Socket connectTo(uint16_t port);

// Sends every byte; false when the peer is gone.
bool sendAll(const Socket& socket, std::string_view bytes);
// Up to `count` bytes: fewer only when the peer closed or went quiet.
std::string receiveExactly(const Socket& socket, std::size_t count);

// A directory of its own under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }
    // Writes `content` to a file of that name in the directory.
    std::string write(const std::string& name, std::string_view content) const;

private:
    std::filesystem::path _path;
};

// A child process whose standard output and error go to `logPath`. It is
// ended (SIGTERM, then SIGKILL) when the object goes, unless it has exited.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& logPath);
    Process(Process&& other) noexcept;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool running();
    pid_t pid() const { return _pid; }
    // The exit code, or -1 when the process did not end in time or was
    // killed by a signal.
    int wait(std::chrono::milliseconds timeout);
    // Sends SIGTERM and waits for the exit code as wait() does.
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string log() const;

private:
    void _end();

    pid_t _pid = -1;
    int _status = -1;
    std::filesystem::path _logPath;
};

// Waits until `port` accepts connections while `alive` holds.
bool waitForPort(uint16_t port, const std::function<bool()>& alive,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Starts a server with `start(port)` on a free port and waits until it
// listens; tries other ports when one was taken meanwhile. Throws when the
// server never comes up, with its log.
Process startListening(uint16_t& port, const std::function<Process(uint16_t)>& start);

}  // namespace kenvor::test
