// Full capture through the tun inbound against the mixed inbound and the
// direct veth path, in the namespaces of tests/support/capture_network.h,
// in one run:
//
//   direct   client (socket marked past the capture) -> veth -> source
//   mixed    client -> SOCKS5 to the core's mixed inbound -> node -> source
//   device   client -> adapter -> core -> node -> source
//
// Prints download throughput and connection set-up time per path, their
// ratios (goal: device at least 0.8x mixed), the machine's CPU time per GiB
// downloaded through the mixed inbound and through the device (on a machine
// with few cores the ratio follows it: every program of the path shares
// them), and the core's memory per idle captured TCP connection and per UDP
// flow.
//
// Usage: kenvor-bench-capture [BYTES [CONNECTIONS [UDP_FLOWS]]] (as root)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_network.h"

using namespace kenvor::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kSourcePort = 9000;
constexpr std::uint16_t kMixedPort = 2080;
constexpr std::uint32_t kMark = 0x2023;
// Downloads per path.
constexpr int kRounds = 5;

// The source in the server namespace: reads "N\n", sends N bytes, closes.
// "0\n" keeps the connection open until the client closes it.
class Source {
public:
    explicit Source(Socket listener) : _listener(std::move(listener)) {
        _thread = std::thread([this] {
            while (true) {
                Socket client(::accept4(_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!client.valid()) {
                    return;
                }
                std::thread([client = std::move(client)]() mutable { serve(client); }).detach();
            }
        });
    }
    ~Source() {
        ::shutdown(_listener.fd(), SHUT_RDWR);
        _thread.join();
    }

private:
    static void serve(const Socket& client) {
        std::string line;
        char c;
        while (::recv(client.fd(), &c, 1, 0) == 1 && c != '\n') {
            line += c;
        }
        std::size_t size = line.empty() ? 0 : std::stoull(line);
        std::vector<char> block(1 << 16, 'x');
        while (size > 0) {
            ssize_t n =
                ::send(client.fd(), block.data(), std::min(size, block.size()), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            size -= static_cast<std::size_t>(n);
        }
        if (line == "0") {
            while (::recv(client.fd(), &c, 1, 0) > 0) {
            }
        }
    }

    Socket _listener;
    std::thread _thread;
};

enum class Path { direct, mixed, device };

// Runs `work` on a thread that joined the application namespace, so that its
// sockets are made there.
// A failure is thrown again on the calling thread.
template <typename Work>
void insideApp(const CaptureNetwork& network, Work work) {
    std::exception_ptr failure;
    std::thread thread([&] {
        try {
            int ns = ::open(("/var/run/netns/" + network.app.name()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
                throw std::runtime_error("cannot enter the application namespace");
            }
            ::close(ns);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

sockaddr_in endpoint(const char* address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return to;
}

// A connection to the source along `path`, "N\n" already sent.
Socket open(Path path, std::size_t bytes) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (path == Path::direct) {
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_MARK, &kMark, sizeof(kMark));
    }
    sockaddr_in to = path == Path::mixed ? endpoint("127.0.0.1", kMixedPort)
                                         : endpoint(CaptureNetwork::kServer4, kSourcePort);
    if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    if (path == Path::mixed) {
        // SOCKS5, no authentication, CONNECT to the source by IPv4 address.
        sockaddr_in target = endpoint(CaptureNetwork::kServer4, kSourcePort);
        std::string request("\x05\x01\x00\x05\x01\x00\x01", 7);
        request.append(reinterpret_cast<const char*>(&target.sin_addr), 4);
        request.append(reinterpret_cast<const char*>(&target.sin_port), 2);
        sendAll(socket, request);
        if (receiveExactly(socket, 12).size() != 12) {
            throw std::runtime_error("socks handshake failed");
        }
    }
    sendAll(socket, std::to_string(bytes) + "\n");
    return socket;
}

std::size_t drain(const Socket& socket) {
    std::vector<char> buffer(1 << 18);
    std::size_t total = 0;
    ssize_t n;
    while ((n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0)) > 0) {
        total += static_cast<std::size_t>(n);
    }
    if (n < 0) {
        throw std::runtime_error(std::string("receive: ") + std::strerror(errno));
    }
    return total;
}

// MB/s of one download of `bytes` along `path`.
double downloadRate(const CaptureNetwork& network, Path path, std::size_t bytes) {
    double rate = 0;
    insideApp(network, [&] {
        auto start = Clock::now();
        Socket socket = open(path, bytes);
        std::size_t got = drain(socket);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (got != bytes) {
            throw std::runtime_error("short download: " + std::to_string(got));
        }
        rate = static_cast<double>(bytes) / seconds / 1e6;
    });
    return rate;
}

// Busy CPU time of the whole machine so far, in clock ticks (/proc/stat).
long busyTicks() {
    std::ifstream stat("/proc/stat");
    std::string cpu;
    long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    return user + nice + system + irq + softirq;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Rates {
    double mixed = 0;
    double device = 0;
    double ratio = 0;  // the median of the rounds' device / mixed
    // The machine's busy CPU per GiB downloaded, in seconds.
    double mixedCpu = 0;
    double deviceCpu = 0;
};

// Downloads through the mixed inbound and through the device in turns, so
// that a change in the machine's load between them weighs on both alike;
// the median of `rounds`.
Rates compareMixedAndDevice(const CaptureNetwork& network, std::size_t bytes, int rounds) {
    std::vector<double> mixed, device, ratios;
    long mixedTicks = 0, deviceTicks = 0;
    for (int round = 0; round < rounds; ++round) {
        long before = busyTicks();
        mixed.push_back(downloadRate(network, Path::mixed, bytes));
        long between = busyTicks();
        device.push_back(downloadRate(network, Path::device, bytes));
        deviceTicks += busyTicks() - between;
        mixedTicks += between - before;
        ratios.push_back(device.back() / mixed.back());
    }
    double gibibytes = static_cast<double>(bytes) * rounds / (1u << 30);
    double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {median(mixed), median(device), median(ratios), mixedTicks / tick / gibibytes,
            deviceTicks / tick / gibibytes};
}

// Median milliseconds from connect to the end of a one-byte answer.
double setupTime(const CaptureNetwork& network, Path path, int count) {
    std::vector<double> times;
    insideApp(network, [&] {
        for (int i = 0; i < count; ++i) {
            auto start = Clock::now();
            Socket socket = open(path, 1);
            drain(socket);
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
    });
    return median(times);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// KiB of the core's memory per idle captured TCP connection.
double memoryPerConnection(const CaptureNetwork& network, pid_t core, int count) {
    long before = residentKiB(core);
    std::vector<Socket> idle;
    insideApp(network, [&] {
        for (int i = 0; i < count; ++i) {
            idle.push_back(open(Path::device, 0));
        }
    });
    // Each connection is through once the node's side answers nothing and
    // the core holds both ends; give the relays a moment to settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = residentKiB(core);
    return static_cast<double>(after - before) / count;
}

// KiB of the core's memory per UDP flow from the adapter: `count` sockets
// each send one datagram to a port where nothing answers.
double memoryPerUdpFlow(const CaptureNetwork& network, pid_t core, int count) {
    long before = residentKiB(core);
    std::vector<Socket> flows;
    insideApp(network, [&] {
        sockaddr_in to = endpoint(CaptureNetwork::kServer4, kSourcePort + 1);
        for (int i = 0; i < count; ++i) {
            Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::sendto(socket.fd(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            flows.push_back(std::move(socket));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = residentKiB(core);
    return static_cast<double>(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
    if (!runningAsRoot()) {
        std::fprintf(stderr, "needs root: it makes network namespaces and a tun adapter\n");
        return 1;
    }
    std::size_t bytes = argc > 1 ? std::stoull(argv[1]) : (256u << 20);
    int connections = argc > 2 ? std::stoi(argv[2]) : 1000;
    int udpFlows = argc > 3 ? std::stoi(argv[3]) : 10000;
    std::string program = (std::filesystem::path(argv[0]).parent_path() / "kenvor-proxy").string();
    try {
        // Descriptors for the idle connections on every side: the children
        // (core, node) inherit the limit.
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        CaptureNetwork network;
        TempDir dir;
        Source source(network.server.listenTcp(CaptureNetwork::kServer4, kSourcePort));
        Process node = network.startNode(program, dir);
        std::string config = dir.write(
            "core.json", CaptureNetwork::coreConfig(R"({"type": "mixed", "tag": "mixed-in",
                "listen": "127.0.0.1", "listen_port": 2080})"));
        Process core = network.startCore(program, config, dir.path() / "core.log");

        std::vector<double> directRates;
        for (int round = 0; round < kRounds; ++round) {
            directRates.push_back(downloadRate(network, Path::direct, bytes));
        }
        double direct = median(directRates);
        Rates rates = compareMixedAndDevice(network, bytes, kRounds);
        std::printf("download of %zu MiB (median of %d; mixed and device in turns):\n", bytes >> 20,
                    kRounds);
        std::printf("  direct veth  %8.1f MB/s\n", direct);
        std::printf("  mixed inbound %7.1f MB/s, the machine busy %.2f CPU-s per GiB\n",
                    rates.mixed, rates.mixedCpu);
        std::printf("  device       %8.1f MB/s, the machine busy %.2f CPU-s per GiB\n",
                    rates.device, rates.deviceCpu);
        std::printf("  device / mixed  %.2f (goal >= 0.80)\n", rates.ratio);
        std::printf("  device / direct %.2f\n", rates.device / direct);

        double setupMixed = setupTime(network, Path::mixed, 200);
        double setupDevice = setupTime(network, Path::device, 200);
        std::printf("connection set-up, median of 200:\n");
        std::printf("  mixed inbound %.3f ms, device %.3f ms, device / mixed %.2f\n", setupMixed,
                    setupDevice, setupDevice / setupMixed);

        double perConnection = memoryPerConnection(network, core.pid(), connections);
        std::printf("memory: %d idle captured TCP connections, %.1f KiB each in the core\n",
                    connections, perConnection);
        double perFlow = memoryPerUdpFlow(network, core.pid(), udpFlows);
        std::printf("memory: %d UDP flows, %.1f KiB each in the core\n", udpFlows, perFlow);
        core.terminate();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "capture bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
