// The kenvor-proxy program against clients and requests an attacker would
// send: refused logins, malformed and smuggling request heads, forged log
// lines, connections that reset, stall or flood, and the control API reached
// from a web page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/proxy/proxy_test_support.h"

namespace kenvor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;

Json mixedInbound(const std::string& tag, std::uint16_t port) {
    return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// `inbounds` whose connections go out directly, logging from `level` on.
Json directConfig(const std::vector<Json>& inbounds, const std::string& level = "warn") {
    return {{"log", {{"level", level}}},
            {"inbounds", inbounds},
            {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
}

// `config` with the control API on 127.0.0.1:port and `options`.
Json withControlApi(Json config, std::uint16_t port, Json options = Json::object()) {
    options["external_controller"] = "127.0.0.1:" + std::to_string(port);
    config["experimental"]["clash_api"] = options;
    return config;
}

// kenvor-proxy running `config`, ended with the test; `port` is the first
// inbound's, waited for before the constructor returns.
class RunningProxy {
public:
    RunningProxy(const Json& config, std::uint16_t port)
        : _process(runProxy({"run", "-c", _dir.write("config.json", config.dump())},
                            _dir.path() / "log")) {
        if (!waitForPort(port, [&] { return _process.running(); })) {
            throw std::runtime_error("kenvor-proxy did not start: " + _process.log());
        }
    }
    std::string log() const { return _process.log(); }
    bool running() { return _process.running(); }

    // How many descriptors the program holds open.
    std::size_t openDescriptors() const {
        std::filesystem::path fds = "/proc/" + std::to_string(_process.pid()) + "/fd";
        auto entries = std::filesystem::directory_iterator(fds);
        return static_cast<std::size_t>(std::distance(entries, {}));
    }

private:
    TempDir _dir;
    Process _process;
};

// Everything the peer sends until it closes (or is quiet for 10 s).
std::string receiveAll(const Socket& socket) {
    return receiveExactly(socket, 1 << 20);
}

// Sends `request` on a new connection to `port` and returns the whole answer.
std::string sendAndReceive(std::uint16_t port, const std::string& request) {
    Socket socket = connectTo(port);
    sendAll(socket, request);
    return receiveAll(socket);
}

std::string basicAuthorization(const std::string& credentials) {
    return "Proxy-Authorization: Basic " + credentials + "\r\n";
}

// A server that waits for the rest of a request that never comes: it accepts
// and holds every connection, reading and answering nothing.
class HoldingServer {
public:
    HoldingServer() : _listener(listenOn(0)), _port(portOf(_listener)) {
        _thread = std::thread([this] {
            while (true) {
                int fd = ::accept(_listener.fd(), nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                std::lock_guard lock(_mutex);
                _held.emplace_back(fd);
            }
        });
    }
    ~HoldingServer() {
        ::shutdown(_listener.fd(), SHUT_RDWR);
        _thread.join();
    }
    std::uint16_t port() const { return _port; }

private:
    Socket _listener;
    std::uint16_t _port;
    std::thread _thread;
    std::mutex _mutex;
    std::vector<Socket> _held;
};

// A connection to 127.0.0.1:port from the loopback address `source`.
Socket connectFrom(const std::string& source, std::uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return Socket();
    }
    return socket;
}

// Closes with a reset (RST) instead of a FIN.
void resetConnection(Socket& socket) {
    linger option{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket = Socket();
}

// Whether the peer closes the connection (after whatever it still sends)
// within `limit`.
bool closedByPeer(const Socket& socket, std::chrono::seconds limit) {
    timeval timeout{.tv_sec = limit.count(), .tv_usec = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[4096];
    while (true) {
        ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

// Waits (at most 20 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The status code of an HTTP answer, 0 when there is none.
int statusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.starts_with("HTTP/1.") ? std::stoi(answer.substr(9, 3))
                                                                : 0;
}

// What a proxy answers to requests that must not pass: SOCKS4 where users
// must log in, padding that is not base64, empty domain names, header lines
// that servers split differently. Each is answered and refused; the origin
// never sees them.
TEST(HostileClients, MalformedAndUnauthenticatedRequestsAreAnsweredAndRefused) {
    Origin origin;
    std::uint16_t open = freePort();
    std::uint16_t guarded = freePort();
    Json guardedInbound = mixedInbound("guarded", guarded);
    guardedInbound["users"] = {{{"username", "ann"}, {"password", "s3cret"}}};
    Json config = directConfig({mixedInbound("open", open), guardedInbound}, "info");
    RunningProxy proxy(config, open);
    ASSERT_TRUE(waitForPort(guarded, [&] { return proxy.running(); }));
    std::uint16_t originPort = origin.port();
    std::string portBytes{static_cast<char>(originPort >> 8), static_cast<char>(originPort & 0xFF)};
    std::string target = "http://127.0.0.1:" + std::to_string(originPort) + "/bytes/5";

    struct Case {
        std::string name;
        std::uint16_t port;
        std::string request;
        std::string answerStart;
    };
    const std::vector<Case> cases = {
        {"socks4 with a known user id", guarded,
         std::string("\x04\x01", 2) + portBytes +
             std::string("\x7f\x00\x00\x01"
                         "ann\0",
                         8),
         std::string("\x00\x5b", 2)},
        {"socks4a with a known user id", guarded,
         std::string("\x04\x01", 2) + portBytes +
             std::string("\x00\x00\x00\x01"
                         "ann\0"
                         "localhost\0",
                         18),
         std::string("\x00\x5b", 2)},
        {"basic credentials of padding only", guarded,
         "GET " + target + " HTTP/1.1\r\n" + basicAuthorization("====") + "\r\n", "HTTP/1.1 407 "},
        {"socks5 with an empty domain name", open,
         std::string("\x05\x01\x00"
                     "\x05\x01\x00\x03\x00",
                     8) +
             portBytes,
         std::string("\x05\x00\x05\x01", 4)},
        {"a header line ending in a bare LF", open,
         "GET " + target + " HTTP/1.1\r\nX-A: 1\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
        {"a folded header line", open,
         "GET " + target + " HTTP/1.1\r\nX-A: 1\r\n Host: elsewhere.test\r\n\r\n", "HTTP/1.1 400 "},
        {"space before a header's colon", open,
         "GET " + target + " HTTP/1.1\r\nHost : elsewhere.test\r\n\r\n", "HTTP/1.1 400 "},
    };
    for (const auto& c : cases) {
        std::string answer = sendAndReceive(c.port, c.request);
        EXPECT_EQ(answer.substr(0, c.answerStart.size()), c.answerStart) << c.name;
    }
    EXPECT_TRUE(origin.hosts().empty());
    EXPECT_TRUE(proxy.running()) << proxy.log();
}

// A plain request names its server twice, in the URL and in Host; the
// server hears the one the proxy routed by.
TEST(HostileClients, PlainRequestsReachTheServerWithTheHostOfTheirUrl) {
    Origin origin;
    std::uint16_t port = freePort();
    Json config = directConfig({mixedInbound("open", port)});
    RunningProxy proxy(config, port);
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    std::string answer = sendAndReceive(port, "GET http://" + authority +
                                                  "/bytes/5 HTTP/1.1\r\nHost: elsewhere.test\r\n"
                                                  "X-Other: 1\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("200"));
    EXPECT_EQ(origin.hosts(), std::vector<std::string>{authority});
}

// Names and bytes from clients go into log lines escaped: no client can
// write a line of its own or control characters into the log.
TEST(HostileClients, ClientBytesCannotForgeLogLines) {
    std::uint16_t port = freePort();
    Json inbound = mixedInbound("guarded", port);
    inbound["users"] = {{{"username", "ann"}, {"password", "s3cret"}}};
    Json config = directConfig({inbound}, "info");
    RunningProxy proxy(config, port);
    std::string name = "x\nFATAL forged\x1b[2J";
    Socket socket = connectTo(port);
    std::string login = std::string("\x05\x01\x02", 3) + "\x01" + static_cast<char>(name.size()) +
                        name + "\x01" + "p";
    sendAll(socket, login);
    EXPECT_EQ(receiveAll(socket), std::string("\x05\x02\x01\x01", 4));
    // The refusal is logged after the reply has gone.
    const std::string escaped = "username=x\\nFATAL forged\\x1b[2J";
    EXPECT_TRUE(eventually([&] { return proxy.log().find(escaped) != std::string::npos; }));
    std::string log = proxy.log();
    EXPECT_THAT(log, Not(HasSubstr("\nFATAL forged")));
    EXPECT_THAT(log, Not(HasSubstr("\x1b")));
}

// Clients that vanish in the middle of a relay, to a server that waits for
// the rest of their request: a reset reaches the server at once, a
// half-close waits at most the idle timeout, and what the core held for them
// is let go either way.
TEST(HostileClients, ConnectionsThatResetOrStallMidRequestLeaveNothingOpen) {
    const std::string partial = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        std::string name;
        std::string idleTimeout;
        // Through a SOCKS5 CONNECT to the server, or garbage to the proxy.
        bool connects;
        // Ends the client after its partial request; a socket it keeps is
        // checked for the core's close.
        std::function<void(Socket&)> leave;
    };
    const std::vector<Case> cases = {
        {"reset mid-request", "5m", true, [](Socket& socket) { resetConnection(socket); }},
        {"half-closed mid-request", "1s", true,
         [](Socket& socket) { ::shutdown(socket.fd(), SHUT_WR); }},
        {"garbage instead of a request, then closed", "5m", false,
         [](Socket& socket) { socket = Socket(); }},
    };
    for (const auto& c : cases) {
        HoldingServer server;
        std::uint16_t port = freePort();
        Json inbound = mixedInbound("open", port);
        inbound["tcp_idle_timeout"] = c.idleTimeout;
        Json config = directConfig({inbound});
        RunningProxy proxy(config, port);
        std::size_t before = proxy.openDescriptors();
        std::vector<Socket> kept;
        for (int i = 0; i < 200; ++i) {
            Socket client = connectTo(port);
            if (c.connects) {
                ASSERT_TRUE(socks5Connect(client, server.port())) << c.name;
                sendAll(client, partial);
            } else {
                sendAll(client, "\x16\x03\x01 not a request \xff\xfe");
            }
            c.leave(client);
            if (client.valid()) {
                kept.push_back(std::move(client));
            }
        }
        for (const auto& client : kept) {
            EXPECT_TRUE(closedByPeer(client, std::chrono::seconds(20))) << c.name;
        }
        EXPECT_TRUE(eventually([&] { return proxy.openDescriptors() <= before + 5; }))
            << c.name << ": " << proxy.openDescriptors() << " descriptors open, " << before
            << " before";
        EXPECT_TRUE(proxy.running()) << proxy.log();
    }
}

// A client that never finishes its request is let go after the inbound's
// idle timeout when that is shorter than the handshake's own limit, and a
// dial to a server that never answers gives up after the outbound's
// connect_timeout and tells the client.
TEST(HostileClients, HandshakesAndDialsThatHangEndAtTheirLimits) {
    // A listener whose queue of connections is full drops every further SYN,
    // so a connection to it neither succeeds nor fails for minutes.
    Socket full = listenOn(0);
    ASSERT_EQ(::listen(full.fd(), 0), 0);
    Socket queued = connectTo(portOf(full));
    ASSERT_TRUE(queued.valid());

    std::uint16_t port = freePort();
    Json inbound = mixedInbound("open", port);
    inbound["tcp_idle_timeout"] = "1s";
    Json config = directConfig({inbound}, "error");
    config["outbounds"][0]["connect_timeout"] = "300ms";
    RunningProxy proxy(config, port);

    Socket silent = connectTo(port);
    ASSERT_TRUE(sendAll(silent, std::string("\x05", 1)));
    EXPECT_TRUE(closedByPeer(silent, std::chrono::seconds(10)));

    Socket client = connectTo(port);
    EXPECT_FALSE(socks5Connect(client, portOf(full)));
    const std::vector<std::string> lines = {
        "process connection from 127.0.0.1:" + std::to_string(portOf(silent)) + ": i/o timeout",
        "dial tcp 127.0.0.1:" + std::to_string(portOf(full)) + ": i/o timeout"};
    for (const auto& line : lines) {
        EXPECT_TRUE(eventually([&] { return proxy.log().find(line) != std::string::npos; }))
            << line << "\n"
            << proxy.log();
    }
}

// A client of the core's own DNS over TCP (a connection to port 53 taken by
// hijack-dns) that goes quiet is let go after the inbound's idle timeout.
TEST(HostileClients, QuietDnsClientsAreLetGoWhenIdle) {
    std::uint16_t port = freePort();
    Json inbound = mixedInbound("open", port);
    inbound["tcp_idle_timeout"] = "1s";
    Json config = directConfig({inbound});
    config["route"] = {{"rules", {{{"port", 53}, {"action", "hijack-dns"}}}}};
    RunningProxy proxy(config, port);
    Socket client = connectTo(port);
    ASSERT_TRUE(socks5Connect(client, 53)) << proxy.log();
    EXPECT_TRUE(closedByPeer(client, std::chrono::seconds(10)));
}

// max_connections and max_connections_per_source: connections past either
// are closed at once, the log says which limit was hit, and a place that
// frees up is taken again.
TEST(HostileClients, ConnectionsPastTheLimitsAreRefusedWithALogLine) {
    HoldingServer server;
    std::uint16_t port = freePort();
    Json inbound = mixedInbound("open", port);
    inbound["max_connections"] = 4;
    inbound["max_connections_per_source"] = 2;
    Json config = directConfig({inbound}, "info");
    RunningProxy proxy(config, port);
    struct Case {
        std::string source;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},
        {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", false},
    };
    std::vector<Socket> open;
    for (const auto& c : cases) {
        Socket client = connectFrom(c.source, port);
        ASSERT_TRUE(client.valid()) << c.source;
        EXPECT_EQ(socks5Connect(client, server.port()), c.admitted) << c.source;
        open.push_back(std::move(client));
    }
    for (const std::string line : {"refused: 2 connections open from 127.0.0.1 "
                                   "(max_connections_per_source)",
                                   "refused: 4 connections open (max_connections)"}) {
        EXPECT_TRUE(eventually([&] { return proxy.log().find(line) != std::string::npos; }))
            << line << "\n"
            << proxy.log();
    }
    resetConnection(open.front());
    EXPECT_TRUE(eventually([&] {
        Socket again = connectFrom("127.0.0.1", port);
        return socks5Connect(again, server.port());
    }));
}

// The control API waits a few seconds for a request, then closes: for a
// client that sends nothing, one that stops within its request head and a
// kept-alive one that sends no next request.
TEST(HostileClients, ControlApiConnectionsWithoutARequestAreClosed) {
    std::uint16_t port = freePort();
    std::uint16_t apiPort = freePort();
    RunningProxy proxy(withControlApi(directConfig({mixedInbound("open", port)}), apiPort), port);
    ASSERT_TRUE(waitForPort(apiPort, [&] { return proxy.running(); }));
    const std::vector<std::string> sent = {
        "",
        "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n",
        "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    };
    std::vector<std::future<bool>> closed;
    for (const auto& request : sent) {
        closed.push_back(std::async(std::launch::async, [&] {
            Socket client = connectTo(apiPort);
            sendAll(client, request);
            return closedByPeer(client, std::chrono::seconds(60));
        }));
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(closed[i].get()) << sent[i];
    }
}

// Without a secret, a web page must not reach the control API: its Host
// must be a loopback name, and an Origin must be the API's own or one that
// access_control_allow_origin lets in. With a secret, the secret decides.
TEST(HostileClients, ControlApiWithoutASecretAnswersOnlyLoopbackHostsAndAllowedOrigins) {
    std::uint16_t port = freePort();
    std::uint16_t openApi = freePort();
    auto configWith = [&](std::uint16_t inboundPort, std::uint16_t apiPort,
                          const std::string& secret) {
        return withControlApi(
            directConfig({mixedInbound("open", inboundPort)}), apiPort,
            {{"secret", secret}, {"access_control_allow_origin", {"http://dashboard.test"}}});
    };
    RunningProxy open(configWith(port, openApi, ""), port);
    ASSERT_TRUE(waitForPort(openApi, [&] { return open.running(); }));
    std::string own = "127.0.0.1:" + std::to_string(openApi);
    struct Case {
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"Host: " + own + "\r\n", 200},
        {"Host: localhost:" + std::to_string(openApi) + "\r\n", 200},
        {"Host: LOCALHOST\r\n", 200},
        {"Host: [::1]:" + std::to_string(openApi) + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: " + own + "\r\nOrigin: http://dashboard.test\r\n", 200},
        {"Host: " + own + "\r\nOrigin: http://" + own + "\r\n", 200},
        {"Host: rebound.test:" + std::to_string(openApi) + "\r\n", 403},
        {"Host: 127.0.0.1.rebound.test\r\n", 403},
        {"Host: localhost.rebound.test\r\n", 403},
        {"", 403},
        {"Host: " + own + "\r\nOrigin: http://rebound.test\r\n", 403},
        {"Host: " + own + "\r\nOrigin: null\r\n", 403},
    };
    for (const auto& c : cases) {
        for (const std::string method : {"GET", "OPTIONS"}) {
            std::string answer =
                sendAndReceive(openApi, method + " /version HTTP/1.1\r\n" + c.headers +
                                            "Connection: close\r\n\r\n");
            int expected = c.status == 200 && method == "OPTIONS" ? 204 : c.status;
            EXPECT_EQ(statusOf(answer), expected) << method << " " << c.headers;
        }
    }

    std::uint16_t securedPort = freePort();
    std::uint16_t securedApi = freePort();
    RunningProxy secured(configWith(securedPort, securedApi, "s3cret"), securedPort);
    ASSERT_TRUE(waitForPort(securedApi, [&] { return secured.running(); }));
    std::string answer =
        sendAndReceive(securedApi,
                       "GET /version HTTP/1.1\r\nHost: rebound.test\r\n"
                       "Authorization: Bearer s3cret\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200);
}

// A connection whose sniffed domain is not UTF-8 is listed with U+FFFD in
// its place, and /connections keeps answering while it lives.
TEST(HostileClients, ConnectionsWithNamesThatAreNotUtf8AreListed) {
    Origin origin;
    std::uint16_t port = freePort();
    std::uint16_t apiPort = freePort();
    Json config = withControlApi(directConfig({mixedInbound("open", port)}), apiPort);
    config["route"]["rules"] = {{{"action", "sniff"}}};
    RunningProxy proxy(config, port);
    ASSERT_TRUE(waitForPort(apiPort, [&] { return proxy.running(); }));
    Socket client = connectTo(port);
    ASSERT_TRUE(socks5Connect(client, origin.port()));
    sendAll(client, "GET /hold HTTP/1.1\r\nHost: \xff\xfe\xc0.test\r\n\r\n");
    ASSERT_TRUE(origin.waitForHolds(1));
    for (int round = 0; round < 2; ++round) {
        ApiReply reply = apiRequest(apiPort, "GET", "/connections");
        ASSERT_EQ(reply.status, 200) << reply.body;
        auto connections = reply.json()["connections"];
        ASSERT_EQ(connections.size(), 1u) << reply.body;
        EXPECT_EQ(connections[0]["metadata"]["host"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.test");
    }
    origin.release();
}

}  // namespace
}  // namespace kenvor::test
