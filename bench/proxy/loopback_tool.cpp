// Loopback measuring tool for the proxy benchmarks.
//
//   kenvor-bench-loopback source
//       serves "GET /<bytes>" over HTTP on a free 127.0.0.1 port, printing the
//       port first; each reply carries that many bytes.
//   kenvor-bench-loopback fetch <target-port> <bytes> [<socks5-port>]
//       downloads <bytes> from the source, directly or through a SOCKS5 proxy,
//       and prints "seconds <s> mbytes_per_second <r>".
//   kenvor-bench-loopback free-port
//       prints a 127.0.0.1 port that was free a moment ago.
//   kenvor-bench-loopback setup <target-port> <count> [<socks5-port>]
//       makes <count> short requests one after the other, each on a new
//       connection, and prints "median_us <m> p90_us <p>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            fail("send");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void receiveExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0) {
            fail("receive");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads up to the end of the HTTP header; returns the bytes after it.
std::string readHeader(int fd) {
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            fail("read header");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

void serve(int peer) {
    static const std::vector<char> payload(1 << 20, 'k');
    try {
        const std::string request = readHeader(peer);
        const std::size_t size = std::stoull(request.substr(request.find('/') + 1));
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                   "\r\nConnection: close\r\n\r\n";
        sendAll(peer, header.data(), header.size());
        for (std::size_t left = size; left > 0;) {
            const std::size_t chunk = std::min(left, payload.size());
            sendAll(peer, payload.data(), chunk);
            left -= chunk;
        }
        ::shutdown(peer, SHUT_WR);
        char drain[256];
        while (::recv(peer, drain, sizeof drain, 0) > 0) {
        }
    } catch (const std::exception&) {
        // The client went away: nothing to report for a source.
    }
    ::close(peer);
}

// Listens on a free 127.0.0.1 port and prints it.
int listenOnFreePort() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 512) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("listen");
    }
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return listener;
}

int source() {
    const int listener = listenOnFreePort();
    while (true) {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) {
            std::thread(serve, peer).detach();
        }
    }
}

// A connection to 127.0.0.1:target, through the SOCKS5 proxy on socksPort
// unless it is 0.
int open(uint16_t target, uint16_t socksPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const sockaddr_in address = loopback(socksPort ? socksPort : target);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("connect");
    }
    if (socksPort) {
        sendAll(fd, "\x05\x01\x00", 3);
        char choice[2];
        receiveExactly(fd, choice, 2);
        const char request[] = {5,
                                1,
                                0,
                                1,
                                127,
                                0,
                                0,
                                1,
                                static_cast<char>(target >> 8),
                                static_cast<char>(target & 0xff)};
        sendAll(fd, request, sizeof request);
        char reply[10];
        receiveExactly(fd, reply, sizeof reply);
        if (choice[1] != 0 || reply[1] != 0) {
            throw std::runtime_error("the SOCKS5 proxy refused the connection");
        }
    }
    return fd;
}

// Requests `size` bytes and reads the whole reply.
void download(int fd, std::size_t size) {
    const std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    sendAll(fd, request.data(), request.size());
    const std::string head = readHeader(fd);
    std::size_t left = size - (head.size() - head.find("\r\n\r\n") - 4);
    std::vector<char> buffer(1 << 20);
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min(left, buffer.size()), 0);
        if (n <= 0) {
            fail("download");
        }
        left -= static_cast<std::size_t>(n);
    }
}

int fetch(uint16_t target, std::size_t size, uint16_t socksPort) {
    const auto started = Clock::now();
    const int fd = open(target, socksPort);
    download(fd, size);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    ::close(fd);
    std::printf("seconds %.3f mbytes_per_second %.1f\n", seconds, size / seconds / 1e6);
    return 0;
}

int setup(uint16_t target, int count, uint16_t socksPort) {
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        const int fd = open(target, socksPort);
        download(fd, 64);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        ::close(fd);
    }
    std::sort(micros.begin(), micros.end());
    std::printf("median_us %.1f p90_us %.1f\n", micros[micros.size() / 2],
                micros[micros.size() * 9 / 10]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "source") {
            return source();
        }
        if (mode == "free-port") {
            ::close(listenOnFreePort());
            return 0;
        }
        if ((mode == "fetch" || mode == "setup") && (argc == 4 || argc == 5)) {
            const auto target = static_cast<uint16_t>(std::stoul(argv[2]));
            const auto socksPort = static_cast<uint16_t>(argc == 5 ? std::stoul(argv[4]) : 0);
            return mode == "fetch" ? fetch(target, std::stoull(argv[3]), socksPort)
                                   : setup(target, std::stoi(argv[3]), socksPort);
        }
        std::fprintf(stderr,
                     "usage: %s source | free-port | fetch PORT BYTES [SOCKS_PORT] | "
                     "setup PORT COUNT [SOCKS_PORT]\n",
                     argv[0]);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
