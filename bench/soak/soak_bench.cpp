// A bounded soak of the proxy core: many connections of every kind, well- and
// ill-behaved, through a client core and a node, then a look at what the two
// processes still hold.
//
//   client -> kenvor-proxy (mixed inbound, shadowsocks outbound, control API)
//          -> kenvor-proxy (shadowsocks inbound, direct outbound) -> origins
//
// The origins run in this program: good ones send a pseudo-random body of the
// requested length that the client checks byte for byte, others stall, reset
// mid-transfer or send garbage and close. Clients ask by SOCKS5 or HTTP
// CONNECT, and some of them reset, half-close or give up early, some even
// before the proxy answers their request. Stalled connections end by the
// cores' short tcp_idle_timeout. Meanwhile the control API is polled a few
// times a second.
//
// Why: a relay that leaks a descriptor, a thread or memory per odd connection,
// hangs, or mixes up bytes under load shows only after thousands of them. So
// descriptors, threads and resident memory of both cores are measured after a
// warm-up (lazily built state exists by then) and again once the load is over
// and the idle timeout has passed. The run fails when a transfer was corrupted,
// a well-behaved transfer broke off, a connection outlived the idle timeout, a
// control-API poll failed, the control API still lists connections, or
// descriptors and threads are not back within their margins. Resident memory
// is also measured between the load's two halves: the allocator keeps the
// pages of the peak working set, so a leak shows as growth over the second.
//
// Usage: kenvor-bench-soak [CONNECTIONS [IN_FLIGHT]]   (defaults 20000, 200)

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using namespace kenvor::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Both cores close a relay through which nothing passed for this long.
constexpr auto kIdleTimeout = 3s;
// Every wait of a client: long past the idle timeout, so that a connection
// still open by then is one the cores failed to end.
constexpr auto kClientWait = kIdleTimeout + 10s;
// Every wait of an origin.
constexpr auto kOriginWait = 30s;
constexpr auto kPollInterval = 250ms;
// How long the cores get after the load to give back what it took.
constexpr auto kSettleLimit = kIdleTimeout * 2 + 20s;
constexpr long kFdMargin = 8;
constexpr long kThreadMargin = 2;
constexpr long kRssMarginKiB = 16 * 1024;
constexpr std::size_t kMaxBody = 1 << 20;

// ---- The bodies: the pseudo-random bytes of a seed, made and checked in order.

class Body {
public:
    explicit Body(std::uint64_t seed) : _engine(seed) {}

    void fill(char* out, std::size_t size) {
        while (size > 0) {
            if (_left == 0) {
                _word = _engine();
                _left = sizeof _word;
            }
            const std::size_t take = std::min(size, _left);
            std::memcpy(out, reinterpret_cast<const char*>(&_word) + sizeof _word - _left, take);
            out += take;
            size -= take;
            _left -= take;
        }
    }

    // Whether `data` are the body's next bytes.
    bool next(const char* data, std::size_t size) {
        thread_local std::vector<char> expected;
        expected.resize(size);
        fill(expected.data(), size);
        return std::memcmp(expected.data(), data, size) == 0;
    }

private:
    std::mt19937_64 _engine;
    std::uint64_t _word = 0;
    std::size_t _left = 0;
};

// ---- Sockets with a deadline on every wait.

void setWaitLimit(int fd, std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timeval timeout{.tv_sec = seconds.count(),
                    .tv_usec = static_cast<suseconds_t>((limit - seconds).count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A connection to 127.0.0.1:port (connect, reads and writes bounded by
// `limit`); invalid when it fails.
Socket connectWithin(std::uint16_t port, std::chrono::milliseconds limit) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setWaitLimit(socket.fd(), limit);
    const int on = 1;
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return Socket();
    }
    return socket;
}

// Closes with a reset (RST) instead of a FIN.
void resetAndClose(Socket& socket) {
    linger option{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket = Socket();
}

// Reads until `text` holds `marker`; false when the peer ends or is quiet.
bool receiveUntil(const Socket& socket, std::string& text, std::string_view marker) {
    char buffer[4096];
    while (text.find(marker) == std::string::npos) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes; false when it goes quiet or fails first.
bool receiveToEnd(const Socket& socket, std::string& text) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            return n == 0;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// ---- What each connection does, fixed by its number.

enum class OriginKind { good, stall, reset, garbage };
constexpr std::array kOriginKinds = {OriginKind::good, OriginKind::stall, OriginKind::reset,
                                     OriginKind::garbage};
constexpr std::array<const char*, 4> kOriginNames = {"good", "stall", "reset", "garbage"};

enum class ClientConduct { polite, reset, halfClose, giveUp, leavesInHandshake };
constexpr std::array<const char*, 5> kConductNames = {
    "polite", "resets mid-transfer", "half-closes", "gives up early", "resets in the handshake"};

enum class Handshake { socks5, httpConnect };

struct Plan {
    OriginKind origin = OriginKind::good;
    ClientConduct conduct = ClientConduct::polite;
    Handshake handshake = Handshake::socks5;
    std::size_t size = 0;  // the body asked for
    std::size_t cut = 0;   // where a resetting or giving-up client stops reading
    std::uint64_t seed = 0;
};

// Origins by share: 80 % good, 7 % stall, 7 % reset, 6 % garbage; clients: 88 %
// polite, 3 % reset, 3 % half-close, 3 % give up, 3 % reset before the proxy
// answers their request. Bodies from 0 B to 1 MiB, spread evenly over the
// sizes' logarithm, so that most are short and some long.
Plan planFor(std::uint64_t number) {
    std::mt19937_64 random(number);
    auto percent = [&] { return static_cast<int>(random() % 100); };
    Plan plan;
    const int origin = percent();
    plan.origin = origin < 80   ? OriginKind::good
                  : origin < 87 ? OriginKind::stall
                  : origin < 94 ? OriginKind::reset
                                : OriginKind::garbage;
    const int conduct = percent();
    plan.conduct = conduct < 88   ? ClientConduct::polite
                   : conduct < 91 ? ClientConduct::reset
                   : conduct < 94 ? ClientConduct::halfClose
                   : conduct < 97 ? ClientConduct::giveUp
                                  : ClientConduct::leavesInHandshake;
    plan.handshake = random() % 2 == 0 ? Handshake::socks5 : Handshake::httpConnect;
    const double exponent = std::uniform_real_distribution<double>(0, 20)(random);
    plan.size = std::min(kMaxBody, static_cast<std::size_t>(std::exp2(exponent))) - 1;
    // A resetting or giving-up client leaves a stalled origin at once.
    plan.cut = plan.size == 0 || plan.origin == OriginKind::stall ? 0 : random() % plan.size;
    plan.seed = random();
    return plan;
}

// ---- The origins: one listener per kind, a thread per connection.

class Origins {
public:
    Origins() {
        for (OriginKind kind : kOriginKinds) {
            Socket listener = listenOn(0);
            // Room for every connection in flight at once.
            ::listen(listener.fd(), 1024);
            _ports[index(kind)] = portOf(listener);
            _acceptors.emplace_back([this, kind, fd = listener.fd()] { acceptLoop(kind, fd); });
            _listeners.push_back(std::move(listener));
        }
    }
    ~Origins() {
        for (const Socket& listener : _listeners) {
            ::shutdown(listener.fd(), SHUT_RDWR);
        }
        for (std::thread& acceptor : _acceptors) {
            acceptor.join();
        }
        // Every wait of a connection is bounded: they all end.
        while (_live > 0) {
            std::this_thread::sleep_for(50ms);
        }
    }
    std::uint16_t port(OriginKind kind) const { return _ports[index(kind)]; }
    // Stalled connections that the node ended, and those still open when the
    // origin gave up on them.
    int stallsEnded() const { return _stallsEnded; }
    int stallsOutlived() const { return _stallsOutlived; }

private:
    static std::size_t index(OriginKind kind) { return static_cast<std::size_t>(kind); }

    void acceptLoop(OriginKind kind, int listener) {
        while (true) {
            Socket peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.valid()) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) {
                    continue;
                }
                return;
            }
            ++_live;
            std::thread([this, kind, peer = std::move(peer)]() mutable {
                serve(kind, peer);
                peer = Socket();
                --_live;
            }).detach();
        }
    }

    // "<size> <seed>\n", or nothing when the client left first.
    static std::optional<std::pair<std::size_t, std::uint64_t>> readRequest(const Socket& peer) {
        std::string line;
        if (!receiveUntil(peer, line, "\n")) {
            return std::nullopt;
        }
        std::size_t size = 0;
        unsigned long long seed = 0;
        if (std::sscanf(line.c_str(), "%zu %llu", &size, &seed) != 2 || size > kMaxBody) {
            return std::nullopt;
        }
        return std::pair(size, static_cast<std::uint64_t>(seed));
    }

    static bool sendBody(const Socket& peer, std::uint64_t seed, std::size_t size) {
        Body body(seed);
        std::vector<char> chunk(64 * 1024);
        for (std::size_t sent = 0; sent < size;) {
            const std::size_t n = std::min(chunk.size(), size - sent);
            body.fill(chunk.data(), n);
            if (!sendAll(peer, std::string_view(chunk.data(), n))) {
                return false;
            }
            sent += n;
        }
        return true;
    }

    // True when the peer closed (or reset), false when it stayed quiet.
    static bool waitForClose(const Socket& peer) {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return true;
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    void serve(OriginKind kind, Socket& peer) {
        setWaitLimit(peer.fd(), kOriginWait);
        const auto request = readRequest(peer);
        if (!request) {
            return;
        }
        const auto [size, seed] = *request;
        switch (kind) {
            case OriginKind::good:
                if (sendBody(peer, seed, size)) {
                    ::shutdown(peer.fd(), SHUT_WR);
                    waitForClose(peer);
                }
                return;
            case OriginKind::stall:
                ++(waitForClose(peer) ? _stallsEnded : _stallsOutlived);
                return;
            case OriginKind::reset:
                sendBody(peer, seed, size / 2);
                resetAndClose(peer);
                return;
            case OriginKind::garbage: {
                std::string garbage(64 + seed % 4000, '\0');
                std::mt19937 random(static_cast<std::uint32_t>(seed));
                std::generate(garbage.begin(), garbage.end(),
                              [&] { return static_cast<char>(random()); });
                sendAll(peer, garbage);
                return;
            }
        }
    }

    std::array<std::uint16_t, 4> _ports{};
    std::vector<Socket> _listeners;
    std::vector<std::thread> _acceptors;
    std::atomic<int> _live{0};
    std::atomic<int> _stallsEnded{0};
    std::atomic<int> _stallsOutlived{0};
};

// ---- The clients.

struct Tally {
    std::array<std::atomic<int>, 4> byOrigin{};
    std::array<std::atomic<int>, kConductNames.size()> byConduct{};
    std::atomic<int> socks5{0};
    std::atomic<int> httpConnect{0};
    // Good transfers read to the end and checked byte for byte.
    std::atomic<int> verified{0};
    std::atomic<std::uint64_t> verifiedBytes{0};
    // A byte that differs from the body, or more bytes than it has.
    std::atomic<int> corrupted{0};
    // A polite client's good transfer (or its handshake) that broke off.
    std::atomic<int> broken{0};
    // A connection still open when the client's wait ran out.
    std::atomic<int> outlived{0};
};

// What asks the mixed inbound for a tunnel to 127.0.0.1:target (SOCKS5:
// the greeting and the request at once).
std::string tunnelRequest(Handshake kind, std::uint16_t target) {
    if (kind == Handshake::httpConnect) {
        const std::string authority = "127.0.0.1:" + std::to_string(target);
        return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    }
    std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    request.push_back(static_cast<char>(target >> 8));
    request.push_back(static_cast<char>(target & 0xff));
    return request;
}

// Whether the proxy's answer opens the tunnel; bytes that came with it are
// left in `early`.
bool tunnelOpened(const Socket& socket, Handshake kind, std::string& early) {
    if (kind == Handshake::httpConnect) {
        std::string answer;
        if (!receiveUntil(socket, answer, "\r\n\r\n") || !answer.starts_with("HTTP/1.1 200")) {
            return false;
        }
        early = answer.substr(answer.find("\r\n\r\n") + 4);
        return true;
    }
    // The greeting's answer, then the request's with an IPv4 or IPv6 address.
    if (receiveExactly(socket, 2) != std::string("\x05\x00", 2)) {
        return false;
    }
    const std::string head = receiveExactly(socket, 4);
    if (head.size() != 4 || head[1] != 0) {
        return false;
    }
    const std::size_t rest = head[3] == 4 ? 18 : 6;
    return receiveExactly(socket, rest).size() == rest;
}

// Reads what the origin sends, checking it against the body where the origin
// sends one, until the end, an error or the client's own cut.
void receiveBody(Socket& socket, const Plan& plan, std::string early, Tally& tally) {
    const bool checked = plan.origin == OriginKind::good || plan.origin == OriginKind::reset;
    const bool cuts = plan.conduct == ClientConduct::reset || plan.conduct == ClientConduct::giveUp;
    Body body(plan.seed);
    std::vector<char> buffer(64 * 1024);
    std::size_t got = 0;
    bool intact = true;
    ssize_t n = static_cast<ssize_t>(early.size());
    std::memcpy(buffer.data(), early.data(), early.size());
    while (true) {
        if (n > 0) {
            const auto size = static_cast<std::size_t>(n);
            if (checked && (got + size > plan.size || !body.next(buffer.data(), size))) {
                intact = false;
            }
            got += size;
        }
        if (cuts && got >= plan.cut) {
            break;
        }
        n = ::recv(socket.fd(), buffer.data(), buffer.size(), 0);
        if (n == 0 || (n < 0 && errno != EINTR)) {
            break;
        }
    }
    if (!intact) {
        ++tally.corrupted;
    }
    const bool timedOut = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (timedOut) {
        ++tally.outlived;
    }
    if (plan.origin != OriginKind::good || cuts) {
        return;
    }
    if (intact && n == 0 && got == plan.size) {
        ++tally.verified;
        tally.verifiedBytes += got;
    } else if (!timedOut) {
        ++tally.broken;
    }
}

void runConnection(const Plan& plan, const Origins& origins, std::uint16_t mixedPort,
                   Tally& tally) {
    ++tally.byOrigin[static_cast<std::size_t>(plan.origin)];
    ++tally.byConduct[static_cast<std::size_t>(plan.conduct)];
    ++(plan.handshake == Handshake::socks5 ? tally.socks5 : tally.httpConnect);
    Socket socket = connectWithin(mixedPort, kClientWait);
    if (!socket.valid() ||
        !sendAll(socket, tunnelRequest(plan.handshake, origins.port(plan.origin)))) {
        ++tally.broken;
        return;
    }
    if (plan.conduct == ClientConduct::leavesInHandshake) {
        resetAndClose(socket);
        return;
    }
    std::string early;
    if (!tunnelOpened(socket, plan.handshake, early) ||
        !sendAll(socket, std::to_string(plan.size) + " " + std::to_string(plan.seed) + "\n")) {
        ++tally.broken;
        return;
    }
    if (plan.conduct == ClientConduct::halfClose) {
        ::shutdown(socket.fd(), SHUT_WR);
    }
    receiveBody(socket, plan, std::move(early), tally);
    if (plan.conduct == ClientConduct::reset) {
        resetAndClose(socket);
    }
}

// Runs connections number `first` to `first + count - 1` as `plan` makes
// them, `inFlight` at once.
void runLoad(std::uint64_t first, int count, int inFlight, const Origins& origins,
             std::uint16_t mixedPort, Tally& tally,
             const std::function<Plan(std::uint64_t)>& plan = planFor) {
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < inFlight; ++i) {
        clients.emplace_back([&] {
            for (int n = next++; n < count; n = next++) {
                runConnection(plan(first + static_cast<std::uint64_t>(n)), origins, mixedPort,
                              tally);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
}

// The warm-up: the load's mix, but every body full-sized, so that each
// connection in flight fills its buffers. The memory allocator keeps what it
// once held, so the cores' working set at full concurrency belongs to "before".
Plan warmUpPlan(std::uint64_t number) {
    Plan plan = planFor(number);
    plan.size = kMaxBody;
    return plan;
}

// ---- What a process holds.

struct Usage {
    long fds = 0;
    long threads = 0;
    long rssKiB = 0;
};

long entriesIn(const std::filesystem::path& directory) {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator(directory, ec);
    return ec ? -1 : static_cast<long>(std::distance(entries, {}));
}

Usage usageOf(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    Usage usage{entriesIn(proc / "fd"), entriesIn(proc / "task"), -1};
    std::ifstream status(proc / "status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            usage.rssKiB = std::stol(line.substr(6));
        }
    }
    return usage;
}

Usage maxOf(const Usage& a, const Usage& b) {
    return {std::max(a.fds, b.fds), std::max(a.threads, b.threads), std::max(a.rssKiB, b.rssKiB)};
}

// ---- The two cores.

struct Cores {
    TempDir dir;
    std::uint16_t nodePort = 0;
    std::uint16_t mixedPort = 0;
    std::uint16_t apiPort = 0;
    std::string secret;
    std::optional<Process> node;
    std::optional<Process> client;
};

std::string randomText() {
    std::random_device device;
    char text[33];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
    return text;
}

Json coreConfig(const Json& inbound, const Json& outbound) {
    Json withLimits = inbound;
    withLimits["listen"] = "127.0.0.1";
    withLimits["tcp_idle_timeout"] = std::to_string(kIdleTimeout.count()) + "s";
    return {{"log", {{"level", "warn"}}}, {"inbounds", {withLimits}}, {"outbounds", {outbound}}};
}

Process startCore(const Cores& cores, const std::string& program, const std::string& name,
                  std::uint16_t& port, const std::function<Json(std::uint16_t)>& config) {
    return startListening(port, [&](std::uint16_t free) {
        const std::string path = cores.dir.write(name + ".json", config(free).dump(2));
        return Process({program, "run", "-c", path}, cores.dir.path() / (name + ".log"));
    });
}

void startCores(Cores& cores, const std::string& program) {
    const std::string password = randomText();
    cores.secret = randomText();
    cores.node.emplace(startCore(cores, program, "node", cores.nodePort, [&](std::uint16_t port) {
        return coreConfig({{"type", "shadowsocks"},
                           {"tag", "node-in"},
                           {"listen_port", port},
                           {"method", "aes-128-gcm"},
                           {"password", password}},
                          {{"type", "direct"}, {"tag", "direct"}});
    }));
    cores.apiPort = freePort();
    cores.client.emplace(
        startCore(cores, program, "client", cores.mixedPort, [&](std::uint16_t port) {
            Json config =
                coreConfig({{"type", "mixed"}, {"tag", "mixed-in"}, {"listen_port", port}},
                           {{"type", "shadowsocks"},
                            {"tag", "node"},
                            {"server", "127.0.0.1"},
                            {"server_port", cores.nodePort},
                            {"method", "aes-128-gcm"},
                            {"password", password}});
            config["experimental"]["clash_api"] = {
                {"external_controller", "127.0.0.1:" + std::to_string(cores.apiPort)},
                {"secret", cores.secret}};
            return config;
        }));
    if (!waitForPort(cores.apiPort, [&] { return cores.client->running(); })) {
        throw std::runtime_error("the control API never listened:\n" + cores.client->log());
    }
}

// ---- The control API, polled while the load runs; the cores' peak usage
// is sampled on the same beat.

// The JSON body of GET `target` (with the secret) when the answer is 200;
// nothing otherwise. /traffic streams: its first line.
std::optional<Json> apiGet(const Cores& cores, const std::string& target) {
    Socket socket = connectWithin(cores.apiPort, 5s);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cores.apiPort) +
        "\r\nAuthorization: Bearer " + cores.secret + "\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (!socket.valid() || !sendAll(socket, request) || !receiveUntil(socket, answer, "\r\n\r\n") ||
        !answer.starts_with("HTTP/1.1 200")) {
        return std::nullopt;
    }
    const bool streamed = target == "/traffic";
    // A streamed answer is chunked: its first chunk is one JSON line.
    if (streamed ? !receiveUntil(socket, answer, "}\n") : !receiveToEnd(socket, answer)) {
        return std::nullopt;
    }
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (streamed) {
        const std::size_t start = body.find("\r\n") + 2;
        body = body.substr(start, body.find("}\n") + 1 - start);
    }
    Json json = Json::parse(body, nullptr, false);
    return json.is_discarded() ? std::nullopt : std::optional(std::move(json));
}

// How many connections the client core's control API lists; nothing when
// the answer is not a list of them.
std::optional<std::size_t> listedConnections(const Cores& cores) {
    const std::optional<Json> answer = apiGet(cores, "/connections");
    if (!answer || !answer->is_object() || !answer->contains("connections")) {
        return std::nullopt;
    }
    const Json& list = answer->at("connections");
    // An empty list may come as null.
    return list.is_array() || list.is_null() ? std::optional(list.size()) : std::nullopt;
}

bool trafficAnswers(const Cores& cores) {
    const std::optional<Json> line = apiGet(cores, "/traffic");
    return line && line->is_object() && line->contains("up") && line->at("up").is_number();
}

class Poller {
public:
    explicit Poller(const Cores& cores) : _cores(cores) {
        _thread = std::thread([this] { run(); });
    }
    ~Poller() { stop(); }
    void stop() {
        _stopping = true;
        if (_thread.joinable()) {
            _thread.join();
        }
    }
    int polls() const { return _polls; }
    int failures() const { return _failures; }
    Usage nodePeak() const { return _nodePeak; }
    Usage clientPeak() const { return _clientPeak; }

private:
    void run() {
        for (int beat = 0; !_stopping; ++beat) {
            const bool fine =
                beat % 2 == 0 ? listedConnections(_cores).has_value() : trafficAnswers(_cores);
            ++_polls;
            _failures += fine ? 0 : 1;
            _nodePeak = maxOf(_nodePeak, usageOf(_cores.node->pid()));
            _clientPeak = maxOf(_clientPeak, usageOf(_cores.client->pid()));
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    const Cores& _cores;
    std::thread _thread;
    std::atomic<bool> _stopping{false};
    int _polls = 0;
    int _failures = 0;
    Usage _nodePeak;
    Usage _clientPeak;
};

// ---- The report.

// Waits until both cores hold no more descriptors and threads than before
// (within the margins: the control API may be polled meanwhile), or the
// limit passes; their usage then.
std::pair<Usage, Usage> settle(const Cores& cores, const Usage& nodeBefore,
                               const Usage& clientBefore) {
    const auto deadline = Clock::now() + kSettleLimit;
    const auto back = [](const Usage& now, const Usage& before) {
        return now.fds <= before.fds + kFdMargin && now.threads <= before.threads + kThreadMargin;
    };
    // The idle timeout first: the last stalled relays end only then.
    std::this_thread::sleep_for(kIdleTimeout + 1s);
    while (true) {
        const Usage node = usageOf(cores.node->pid());
        const Usage client = usageOf(cores.client->pid());
        if ((back(node, nodeBefore) && back(client, clientBefore)) || Clock::now() > deadline) {
            return {node, client};
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// One core's usage: after the warm-up, its peak, once the first half of the
// load and once all of it have settled.
struct CoreUsage {
    Usage before, peak, half, after;
};

void printUsageRows(const char* name, const CoreUsage& usage) {
    const auto row = [&](const char* what, long Usage::*field) {
        std::printf("  %-8s %-10s %10ld %10ld %10ld %10ld %+10ld\n", name, what,
                    usage.before.*field, usage.peak.*field, usage.half.*field, usage.after.*field,
                    usage.after.*field - usage.before.*field);
    };
    row("fds", &Usage::fds);
    row("threads", &Usage::threads);
    row("RSS KiB", &Usage::rssKiB);
}

// Prints one verdict line; returns whether it passed.
bool verdict(bool passed, const std::string& text) {
    std::printf("  %-4s %s\n", passed ? "ok" : "FAIL", text.c_str());
    return passed;
}

// Descriptors and threads must be back where they were before the load.
// Resident memory is not: the allocator keeps the pages of the load's peak
// working set for reuse (malloc_trim gives them back), so the whole load's
// growth is reported, and a leak is judged by the growth over the second
// half, when that working set was already there.
bool usageVerdicts(const char* name, const CoreUsage& usage) {
    const std::string core = name;
    const long fds = usage.after.fds - usage.before.fds;
    const long threads = usage.after.threads - usage.before.threads;
    const long secondHalfKiB = usage.after.rssKiB - usage.half.rssKiB;
    bool passed = verdict(fds <= kFdMargin, core + " fds back within " + std::to_string(kFdMargin) +
                                                " (" + std::to_string(fds) + ")");
    passed &= verdict(threads <= kThreadMargin, core + " threads back within " +
                                                    std::to_string(kThreadMargin) + " (" +
                                                    std::to_string(threads) + ")");
    passed &=
        verdict(secondHalfKiB <= kRssMarginKiB,
                core + " RSS grew by at most " + std::to_string(kRssMarginKiB / 1024) +
                    " MiB over the second half (" + std::to_string(secondHalfKiB / 1024) +
                    " MiB; over the whole load " +
                    std::to_string((usage.after.rssKiB - usage.before.rssKiB) / 1024) + " MiB)");
    return passed;
}

struct Run {
    int connections = 0;
    int inFlight = 0;
    double loadSeconds = 0;
    double wallSeconds = 0;
    CoreUsage node;
    CoreUsage client;
    int polls = 0;
    int pollFailures = 0;
    std::optional<std::size_t> listedAfter;
    int stallsEnded = 0;
    int stallsOutlived = 0;
    bool coresAlive = false;
};

// Twice the connections in flight: all of them at once, with room for stragglers.
int warmUpConnections(const Run& run) {
    return 2 * run.inFlight;
}

bool report(const Run& run, const Tally& tally) {
    std::printf("soak: %d connections, %d in flight, idle timeout %llds, load took %.1f s\n",
                run.connections, run.inFlight, static_cast<long long>(kIdleTimeout.count()),
                run.loadSeconds);
    std::printf("  origins:");
    for (std::size_t i = 0; i < kOriginNames.size(); ++i) {
        std::printf(" %s %d", kOriginNames[i], tally.byOrigin[i].load());
    }
    std::printf("\n  clients:");
    for (std::size_t i = 0; i < kConductNames.size(); ++i) {
        std::printf(" %s %d%s", kConductNames[i], tally.byConduct[i].load(),
                    i + 1 < kConductNames.size() ? "," : "");
    }
    std::printf("\n  handshakes: SOCKS5 %d, HTTP CONNECT %d\n", tally.socks5.load(),
                tally.httpConnect.load());
    std::printf("  stalled connections the node ended: %d (still open after %llds: %d)\n",
                run.stallsEnded, static_cast<long long>(kOriginWait.count()), run.stallsOutlived);
    std::printf("  good transfers verified byte for byte: %d (%.1f MiB)\n", tally.verified.load(),
                static_cast<double>(tally.verifiedBytes.load()) / (1 << 20));
    std::printf("  control API: %d polls of /connections and /traffic\n", run.polls);
    std::printf("  wall time %.1f s\n", run.wallSeconds);
    std::printf(
        "\n  before: after a warm-up of %d connections with full-sized bodies; half, "
        "after: once the idle timeout has passed\n",
        warmUpConnections(run));
    std::printf("  %-8s %-10s %10s %10s %10s %10s %10s\n", "core", "", "before", "peak", "half",
                "after", "diff");
    printUsageRows("node", run.node);
    printUsageRows("client", run.client);
    std::printf("\n");
    bool passed = verdict(tally.corrupted == 0,
                          "corrupted transfers: " + std::to_string(tally.corrupted.load()));
    passed &= verdict(tally.broken == 0, "polite good transfers or handshakes that broke off: " +
                                             std::to_string(tally.broken.load()));
    passed &=
        verdict(tally.outlived == 0,
                "connections a client left after waiting " + std::to_string(kClientWait.count()) +
                    " s for the cores to end them: " + std::to_string(tally.outlived.load()));
    passed &= verdict(run.pollFailures == 0,
                      "control-API polls failed: " + std::to_string(run.pollFailures));
    passed &= verdict(run.listedAfter == 0,
                      "connections the control API lists after the load: " +
                          (run.listedAfter ? std::to_string(*run.listedAfter) : "no answer"));
    passed &= verdict(run.coresAlive, "both cores still running");
    passed &= usageVerdicts("node", run.node);
    passed &= usageVerdicts("client", run.client);
    return passed;
}

void raiseDescriptorLimit() {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.connections = argc > 1 ? std::stoi(argv[1]) : 20000;
    run.inFlight = argc > 2 ? std::stoi(argv[2]) : 200;
    const std::string program =
        (std::filesystem::path(argv[0]).parent_path() / "kenvor-proxy").string();
    try {
        raiseDescriptorLimit();
        const auto started = Clock::now();
        Origins origins;
        Cores cores;
        startCores(cores, program);

        Tally warmUp;
        const int warmUpCount = warmUpConnections(run);
        runLoad(0, warmUpCount, run.inFlight, origins, cores.mixedPort, warmUp, warmUpPlan);
        std::this_thread::sleep_for(kIdleTimeout + 1s);
        run.node.before = usageOf(cores.node->pid());
        run.client.before = usageOf(cores.client->pid());
        const int stallsEndedBefore = origins.stallsEnded();
        const int stallsOutlivedBefore = origins.stallsOutlived();

        Tally tally;
        Poller poller(cores);
        const auto loadStarted = Clock::now();
        const int half = run.connections / 2;
        runLoad(warmUpCount, half, run.inFlight, origins, cores.mixedPort, tally);
        std::tie(run.node.half, run.client.half) =
            settle(cores, run.node.before, run.client.before);
        runLoad(warmUpCount + half, run.connections - half, run.inFlight, origins, cores.mixedPort,
                tally);
        run.loadSeconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();
        poller.stop();
        run.polls = poller.polls();
        run.pollFailures = poller.failures();
        std::tie(run.node.after, run.client.after) =
            settle(cores, run.node.before, run.client.before);
        run.listedAfter = listedConnections(cores);
        run.node.peak = maxOf(poller.nodePeak(), run.node.after);
        run.client.peak = maxOf(poller.clientPeak(), run.client.after);
        run.stallsEnded = origins.stallsEnded() - stallsEndedBefore;
        run.stallsOutlived = origins.stallsOutlived() - stallsOutlivedBefore;
        run.coresAlive = cores.node->running() && cores.client->running();
        run.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
        return report(run, tally) ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak bench: %s\n", error.what());
        return 1;
    }
}
