// Loopback measuring tool for the proxy benchmarks.
//
//   kenvor-bench-loopback source
//       serves "GET /<bytes>" over HTTP on a free 127.0.0.1 port, printing the
//       port first; each reply carries that many bytes.
//   kenvor-bench-loopback free-port
//       prints a 127.0.0.1 port that was free a moment ago.
//   kenvor-bench-loopback fetch <target-port> <bytes> [<socks5-port>]
//       downloads <bytes> from the source, directly or through a SOCKS5 proxy,
//       and prints "seconds <s> mbytes_per_second <r>".
//   kenvor-bench-loopback setup <target-port> <count> [<socks5-port>]
//       makes <count> short requests one after the other, each on a new
//       connection, and prints "median_us <m> p90_us <p>".
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using namespace kenvor::test;
using Clock = std::chrono::steady_clock;

void send(const Socket& socket, std::string_view bytes) {
    if (!sendAll(socket, bytes)) {
        throw std::runtime_error("the peer went away while sending");
    }
}

std::string receive(const Socket& socket, std::size_t count) {
    std::string bytes = receiveExactly(socket, count);
    if (bytes.size() != count) {
        throw std::runtime_error("the peer went away while receiving");
    }
    return bytes;
}

// Reads up to the end of the HTTP header; returns all bytes read.
std::string readHeader(const Socket& socket) {
    std::string text;
    char buffer[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            throw std::runtime_error("no complete HTTP header");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Small writes go out at once, as a proxy's writes do, so that no delay of
// the measuring ends is counted against a proxy.
void sendAtOnce(const Socket& socket) {
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void serve(const Socket& peer) {
    static const std::string payload(1 << 20, 'k');
    sendAtOnce(peer);
    try {
        const std::string request = readHeader(peer);
        const std::size_t size = std::stoull(request.substr(request.find('/') + 1));
        const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                                   "\r\nConnection: close\r\n\r\n";
        // A short reply leaves in one segment with its header.
        const std::size_t first = std::min(size, payload.size() - header.size());
        send(peer, header + payload.substr(0, first));
        for (std::size_t left = size - first; left > 0;) {
            const std::size_t chunk = std::min(left, payload.size());
            send(peer, std::string_view(payload).substr(0, chunk));
            left -= chunk;
        }
        ::shutdown(peer.fd(), SHUT_WR);
        receiveExactly(peer, 1);
    } catch (const std::exception&) {
        // The client went away: nothing to report for a source.
    }
}

Socket listenOnFreePort() {
    Socket listener = listenOn(0);
    if (!listener.valid()) {
        throw std::runtime_error("cannot listen on loopback");
    }
    std::printf("%u\n", portOf(listener));
    std::fflush(stdout);
    return listener;
}

int source() {
    const Socket listener = listenOnFreePort();
    while (true) {
        Socket peer(::accept(listener.fd(), nullptr, nullptr));
        if (peer.valid()) {
            std::thread([peer = std::move(peer)] { serve(peer); }).detach();
        }
    }
}

// A connection to 127.0.0.1:target, through the SOCKS5 proxy on socksPort
// unless it is 0.
Socket open(uint16_t target, uint16_t socksPort) {
    Socket socket = connectTo(socksPort ? socksPort : target);
    if (!socket.valid()) {
        throw std::runtime_error("connection refused");
    }
    sendAtOnce(socket);
    if (socksPort) {
        send(socket, std::string("\x05\x01\x00", 3));
        const std::string choice = receive(socket, 2);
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
        send(socket, std::string_view(request, sizeof request));
        const std::string reply = receive(socket, 10);
        if (choice[1] != 0 || reply[1] != 0) {
            throw std::runtime_error("the SOCKS5 proxy refused the connection");
        }
    }
    return socket;
}

// Requests `size` bytes and reads the whole reply.
void download(const Socket& socket, std::size_t size) {
    send(socket, "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    const std::string head = readHeader(socket);
    std::size_t left = size - (head.size() - head.find("\r\n\r\n") - 4);
    std::vector<char> buffer(1 << 20);
    while (left > 0) {
        const ssize_t n = ::recv(socket.fd(), buffer.data(), std::min(left, buffer.size()), 0);
        if (n <= 0) {
            throw std::runtime_error("the download broke off");
        }
        left -= static_cast<std::size_t>(n);
    }
}

int fetch(uint16_t target, std::size_t size, uint16_t socksPort) {
    const auto started = Clock::now();
    download(open(target, socksPort), size);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("seconds %.3f mbytes_per_second %.1f\n", seconds, size / seconds / 1e6);
    return 0;
}

int setup(uint16_t target, int count, uint16_t socksPort) {
    std::vector<double> micros;
    for (int i = 0; i < count; ++i) {
        const auto started = Clock::now();
        download(open(target, socksPort), 64);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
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
            listenOnFreePort();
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
