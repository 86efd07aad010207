// UDP through the proxy core, with real peers over loopback: a SOCKS5 client
// of our own speaking UDP ASSOCIATE to the mixed inbound, a UDP echo and a
// name server as the far ends, and shadowsocks-libev's ss-server -u and
// ss-local -u on either side of our shadowsocks outbound and inbound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/dns/message.h"
#include "tests/proxy/proxy_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_peer.h"

namespace kenvor::test {
namespace {

// Both ends of every shadowsocks hop in these tests use this password, so a datagram sealed by one
// end opens at the other.
constexpr const char* kPassword = "udp-test-password";

// A UDP socket on 127.0.0.1 whose receives give up after 10 seconds.
Socket udpSocket() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so bind gives the socket a free ephemeral port; peers learn it from
    // UdpPeer::port() or from the source of a datagram.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Every later recv on this socket is bounded by this limit, so a datagram that never arrives
    // fails the test after 10 seconds instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

bool sendDatagram(const Socket& socket, std::uint16_t port, std::string_view bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(socket.fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
}

// Network byte order, high byte first: 8388 is 0x20C4, so the result is the two bytes 0x20 and
// 0xC4.
std::string be16(std::uint16_t value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

// The SOCKS5 UDP header for 127.0.0.1:port.
std::string headerTo(std::uint16_t port) {
    return std::string("\0\0\0\x01\x7f\0\0\x01", 8) + be16(port);
}

// The SOCKS5 UDP header for a domain name and port.
std::string headerToName(const std::string& name, std::uint16_t port) {
    // ATYP 3 is followed by a single length byte, then the name, then the port; "localhost" gives
    // a header of 4 + 1 + 9 + 2 = 16 bytes.
    return std::string("\0\0\0\x03", 4) + static_cast<char>(name.size()) + name + be16(port);
}

// A SOCKS5 client's UDP association with the proxy on 127.0.0.1:proxyPort.
class Association {
public:
    explicit Association(std::uint16_t proxyPort) : _tcp(connectTo(proxyPort)), _udp(udpSocket()) {
        // Greeting: version 5, one method, method 0 (no authentication). The server's two-byte
        // choice is read and not checked.
        sendAll(_tcp, std::string("\x05\x01\x00", 3));
        receiveExactly(_tcp, 2);
        sendAll(_tcp, std::string("\x05\x03\x00\x01\0\0\0\0\0\0", 10));
        std::string reply = receiveExactly(_tcp, 10);
        // A reply cut short leaves _code at 0xFF and _relayPort at 0, so granted() is false.
        // Otherwise byte 1 is the reply code and bytes 8 and 9 are the relay's port in network
        // order.
        if (reply.size() == 10) {
            _code = static_cast<std::uint8_t>(reply[1]);
            _relayPort = static_cast<std::uint16_t>(static_cast<std::uint8_t>(reply[8]) << 8 |
                                                    static_cast<std::uint8_t>(reply[9]));
        }
    }

    // Both conditions are needed: a zero code with port 0 would leave nowhere to send datagrams.
    bool granted() const { return _code == 0 && _relayPort != 0; }
    std::uint16_t relayPort() const { return _relayPort; }
    const Socket& udp() const { return _udp; }

    void sendRaw(std::string_view datagram) const { sendDatagram(_udp, _relayPort, datagram); }

    // The next reply: the remote the header names ("127.0.0.1:port") and
    // the payload.
    std::optional<std::pair<std::string, std::string>> receive() const {
        auto reply = receiveDatagram(_udp);
        if (!reply || reply->data.size() < 10 || reply->data[3] != 1) {
            return std::nullopt;
        }
        const std::string& datagram = reply->data;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.data());
        std::string from = std::to_string(bytes[4]) + "." + std::to_string(bytes[5]) + "." +
                           std::to_string(bytes[6]) + "." + std::to_string(bytes[7]) + ":" +
                           std::to_string(bytes[8] << 8 | bytes[9]);
        return std::pair{from, datagram.substr(10)};
    }

    // Closes the TCP connection that holds the association.
    void closeTcp() { _tcp = Socket(); }
    // True once the proxy closed the TCP connection.
    bool tcpClosedByProxy() const {
        char byte;
        // Only an orderly end of stream makes recv return 0. A byte of data or an error, such as
        // the socket's receive limit running out, gives false.
        return ::recv(_tcp.fd(), &byte, 1, 0) == 0;
    }

private:
    Socket _tcp;
    Socket _udp;
    // 0xFF is no success code, so an association whose reply never came counts as refused.
    std::uint8_t _code = 0xFF;
    std::uint16_t _relayPort = 0;
};

class ProxyUdp : public ::testing::Test {
protected:
    // kenvor-proxy with a mixed inbound on a free port (returned) and
    // `rest` (outbounds, route, dns) completing the document.
    std::uint16_t startMixed(const std::string& rest, const std::string& udpTimeout = "5m") {
        // The document is built again for each candidate port. Its log goes to logPath() at debug
        // level, which is the file the malformed-datagram test searches.
        return start([&](std::uint16_t port) {
            return R"({"log": {"level": "debug", "output": ")" + logPath() +
                   R"("}, "inbounds": [{"type": "mixed", "tag": "mixed-in",
                "listen": "127.0.0.1", "listen_port": )" +
                   std::to_string(port) + R"(, "udp_timeout": ")" + udpTimeout + R"("}], )" + rest +
                   "}";
        });
    }

    // Our shadowsocks server with a direct outbound.
    std::uint16_t startShadowsocksServer(const std::string& method) {
        return start([&](std::uint16_t port) {
            return R"({"inbounds": [{"type": "shadowsocks", "tag": "ss-in", "listen": "127.0.0.1",
                "listen_port": )" +
                   std::to_string(port) + R"(, "method": ")" + method + R"(", "password": ")" +
                   kPassword + R"("}], "outbounds": [{"type": "direct", "tag": "direct"}]})";
        });
    }

    // Our mixed inbound with a shadowsocks outbound to 127.0.0.1:serverPort.
    std::uint16_t startMixedToShadowsocks(const std::string& method, std::uint16_t serverPort) {
        // The shadowsocks node is the only outbound, so every flow from the mixed inbound goes to
        // serverPort.
        return startMixed(R"("outbounds": [{"type": "shadowsocks", "tag": "node",
            "server": "127.0.0.1", "server_port": )" +
                          std::to_string(serverPort) + R"(, "method": ")" + method +
                          R"(", "password": ")" + kPassword + R"("}])");
    }

    // shadowsocks-libev's program with UDP relaying on, listening on a port
    // given with `portFlag` (returned).
    std::uint16_t startLibev(std::vector<std::string> args, const std::string& method,
                             const std::string& portFlag) {
        std::uint16_t port = 0;
        _proxies.push_back(startListening(port, [&](std::uint16_t candidate) {
            std::vector<std::string> command = args;
            command.insert(command.end(), {"-u", "-m", method, "-k", kPassword, portFlag,
                                           std::to_string(candidate)});
            return Process(command,
                           _dir.path() / (args[0] + "-" + std::to_string(candidate) + ".log"));
        }));
        // The port returned is whatever startListening leaves in `port`.
        return port;
    }

    // kenvor-proxy with the document `config(port)` on a free port (returned).
    std::uint16_t start(const std::function<std::string(std::uint16_t)>& config) {
        std::uint16_t port = 0;
        _proxies.push_back(startListening(port, [&](std::uint16_t candidate) {
            std::string name = "proxy-" + std::to_string(candidate);
            // The file is named after the candidate port, so each launch writes its own document.
            std::string path = _dir.write(name + ".json", config(candidate));
            return Process({proxyProgram(), "run", "-c", path}, _dir.path() / (name + ".out"));
        }));
        return port;
    }

    std::string logPath() const { return (_dir.path() / "proxy.log").string(); }

    // Members are destroyed in reverse order, so the processes in _proxies go before the directory
    // that holds their configs and logs.
    TempDir _dir;
    std::vector<Process> _proxies;
};

// A single direct outbound, so the proxy sends datagrams straight to the loopback peer.
constexpr const char* kDirect = R"("outbounds": [{"type": "direct", "tag": "direct"}])";

// Four sizes are sent, one of them by domain name, which the proxy must resolve. Each reply header
// must name the peer's own address and not the relay's. With 65000 bytes plus the 10-byte header,
// the largest datagram is still under the IPv4 UDP payload limit of 65507.
TEST_F(ProxyUdp, AssociationCarriesDatagramsAndRepliesNameTheTrueRemote) {
    UdpPeer peer(udpSocket());
    std::uint16_t port = startMixed(kDirect);
    Association association(port);
    ASSERT_TRUE(association.granted());
    std::string remote = "127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        std::string header;
        std::size_t size;
    };
    for (const Case& c : std::vector<Case>{{headerTo(peer.port()), 1},
                                           {headerTo(peer.port()), 1400},
                                           {headerToName("localhost", peer.port()), 3000},
                                           {headerTo(peer.port()), 65000}}) {
        std::string data = payload(c.size);
        association.sendRaw(c.header + data);
        auto reply = association.receive();
        ASSERT_TRUE(reply) << c.size;
        EXPECT_EQ(reply->first, remote);
        EXPECT_EQ(reply->second, data) << c.size;
    }
}

TEST_F(ProxyUdp, MalformedDatagramsAreDroppedWithoutTheirBytesInTheLog) {
    UdpPeer peer(udpSocket());
    std::uint16_t port = startMixed(kDirect);
    Association association(port);
    ASSERT_TRUE(association.granted());
    const std::string marker = "MARKER-7f3a";
    struct Case {
        std::string name;
        std::string datagram;
    };
    // In order: FRAG is 1 instead of 0; only 2 bytes arrive; ATYP 9 is undefined; the domain
    // length 0xC8 (200) is longer than the 11 bytes that follow; the IPv4 address has 2 of its 6
    // address and port bytes; the domain has length 0. The marker shows up if any of these is
    // forwarded or logged.
    std::vector<Case> cases = {
        {"fragment", std::string("\0\0\x01\x01\x7f\0\0\x01", 8) + be16(peer.port()) + marker},
        {"header cut short", std::string("\0\0", 2)},
        {"unknown address type", std::string("\0\0\0\x09", 4) + marker},
        {"domain longer than the datagram", std::string("\0\0\0\x03\xc8", 5) + marker},
        {"IPv4 address cut short", std::string("\0\0\0\x01\x7f\0", 6)},
        {"empty domain", std::string("\0\0\0\x03\x00", 5) + be16(peer.port()) + marker},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        association.sendRaw(cases[i].datagram);
        // The next reply answers the valid datagram after it, so the
        // malformed one went nowhere.
        std::string valid = "valid-" + std::to_string(i);
        // The valid datagram is sent after the malformed one on the same socket. Its reply shows
        // that the association still works after each bad input.
        association.sendRaw(headerTo(peer.port()) + valid);
        auto reply = association.receive();
        ASSERT_TRUE(reply) << cases[i].name;
        EXPECT_EQ(reply->second, valid) << cases[i].name;
    }
    // Another socket of the same client may not use the association.
    Socket stranger = udpSocket();
    // The stranger has the same host but a different port. Its datagram carries the marker, so the
    // peer must never receive it.
    sendDatagram(stranger, association.relayPort(), headerTo(peer.port()) + marker);
    association.sendRaw(headerTo(peer.port()) + "last");
    auto reply = association.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, "last");
    // Every datagram the peer got is searched, not just the last one.
    for (const auto& received : peer.received()) {
        EXPECT_EQ(received.find(marker), std::string::npos);
    }
    // The whole log file is read only after all traffic is done, so any line the proxy wrote about
    // the bad datagrams is already in it.
    std::ifstream log(logPath());
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(marker), std::string::npos);
}

// Waits until `condition` holds; false after 20 seconds.
bool eventually(const std::function<bool()>& condition) {
    // At most 200 tries 100 ms apart, which is 20 seconds. The condition is checked before each
    // sleep, so one that already holds returns at once.
    for (int i = 0; i < 200; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// True once nothing listens on 127.0.0.1:port (UDP): a connected socket
// learns of the port-unreachable answer to its datagram.
bool udpPortClosed(std::uint16_t port) {
    Socket probe = udpSocket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::send(probe.fd(), "x", 1, 0);
    char byte;
    // A 200 ms limit replaces udpSocket's 10 seconds. An open relay drops the bare "x", so recv
    // times out with another errno and the result is false.
    timeval limit{0, 200'000};
    ::setsockopt(probe.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return ::recv(probe.fd(), &byte, 1, 0) < 0 && errno == ECONNREFUSED;
}

// The relay port must answer while the TCP connection lives and must stop answering soon after the
// client closes it.
TEST_F(ProxyUdp, AnAssociationEndsWithItsTcpConnection) {
    UdpPeer peer(udpSocket());
    std::uint16_t port = startMixed(kDirect);
    Association association(port);
    ASSERT_TRUE(association.granted());
    association.sendRaw(headerTo(peer.port()) + "before");
    ASSERT_TRUE(association.receive());
    EXPECT_FALSE(udpPortClosed(association.relayPort()));
    association.closeTcp();
    EXPECT_TRUE(eventually([&] { return udpPortClosed(association.relayPort()); }));
}

TEST_F(ProxyUdp, AnIdleAssociationIsClosedWithItsTcpConnection) {
    UdpPeer peer(udpSocket());
    // A udp_timeout of "1s" makes the single exchange below go idle almost at once.
    std::uint16_t port = startMixed(kDirect, "1s");
    Association association(port);
    ASSERT_TRUE(association.granted());
    association.sendRaw(headerTo(peer.port()) + "once");
    ASSERT_TRUE(association.receive());
    // The proxy closes the TCP connection once the flow went idle (the
    // client's read gives up after 10 seconds).
    EXPECT_TRUE(association.tcpClosedByProxy());
    EXPECT_TRUE(eventually([&] { return udpPortClosed(association.relayPort()); }));
}

TEST_F(ProxyUdp, AssociationsAreBoundedAndAFreedPlaceIsTakenAgain) {
    std::uint16_t port = startMixed(kDirect);
    // The test expects the proxy to hold exactly this many associations: 512 succeed and the 513th
    // is refused.
    constexpr std::size_t kBound = 512;
    std::vector<std::unique_ptr<Association>> open;
    for (std::size_t i = 0; i < kBound; ++i) {
        open.push_back(std::make_unique<Association>(port));
        ASSERT_TRUE(open.back()->granted()) << i;
    }
    EXPECT_FALSE(Association(port).granted());
    open.front()->closeTcp();
    // The freed place comes back asynchronously, so each try opens a fresh association until one
    // is granted or 20 seconds pass.
    EXPECT_TRUE(eventually([&] { return Association(port).granted(); }));
}

TEST_F(ProxyUdp, HijackDnsAnswersQueriesSentToPort53) {
    UdpPeer nameServer(udpSocket(), answerDns);
    std::uint16_t port = startMixed(R"("dns": {"servers": [{"type": "udp", "tag": "peer",
        "server": "127.0.0.1", "server_port": )" +
                                    std::to_string(nameServer.port()) + R"(}]},
        "outbounds": [{"type": "direct", "tag": "direct"}],
        "route": {"rules": [{"port": 53, "action": "hijack-dns"}]})");
    Association association(port);
    ASSERT_TRUE(association.granted());
    struct Case {
        std::string name;
        std::uint8_t rcode;
        std::vector<std::string> addresses;
    };
    // The expected answers are those that answerDns gives: an A record for svc.test, and NXDOMAIN
    // with no addresses for missing.test.
    for (const Case& c : std::vector<Case>{{"svc.test", proxy::dns::kRcodeNoError, {"127.0.0.1"}},
                                           {"missing.test", proxy::dns::kRcodeNameError, {}}}) {
        auto query = proxy::dns::buildQuery(9, {c.name, proxy::dns::kTypeA});
        association.sendRaw(headerTo(53) + std::string(query.begin(), query.end()));
        auto reply = association.receive();
        ASSERT_TRUE(reply) << c.name;
        // The reply must name the address the query was sent to, not the name server that answered
        // it.
        EXPECT_EQ(reply->first, "127.0.0.1:53");
        auto response = proxy::dns::parseResponse(
            std::vector<std::uint8_t>(reply->second.begin(), reply->second.end()));
        EXPECT_EQ(response.rcode, c.rcode) << c.name;
        std::vector<std::string> addresses;
        for (const auto& address : response.addresses) {
            addresses.push_back(address.to_string());
        }
        EXPECT_EQ(addresses, c.addresses) << c.name;
    }
}

// shadowsocks-libev drops datagrams larger than its default MTU allows, so
// the sizes here stay below it.
const std::vector<std::string> kMethods = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

// Sends `data` to the echo through `association` and expects it back from
// the echo's true address.
void expectEcho(const Association& association, const UdpPeer& peer, const std::string& data) {
    // Shared by the relaying tests below: one datagram out, one reply in, and both the header's
    // address and the payload are checked.
    association.sendRaw(headerTo(peer.port()) + data);
    auto reply = association.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(reply->second, data);
}

TEST_F(ProxyUdp, OurShadowsocksOutboundRelaysThroughSsServer) {
    UdpPeer peer(udpSocket());
    for (const auto& method : kMethods) {
        SCOPED_TRACE(method);
        // A fresh ss-server and a fresh proxy are started for each method. Earlier ones stay in
        // _proxies until the test ends.
        std::uint16_t server = startLibev({"ss-server", "-s", "127.0.0.1"}, method, "-p");
        Association association(startMixedToShadowsocks(method, server));
        ASSERT_TRUE(association.granted());
        expectEcho(association, peer, payload(1000));
        expectEcho(association, peer, payload(1300));
    }
}

TEST_F(ProxyUdp, SsLocalRelaysThroughOurShadowsocksInbound) {
    UdpPeer peer(udpSocket());
    for (const auto& method : kMethods) {
        SCOPED_TRACE(method);
        std::uint16_t server = startShadowsocksServer(method);
        // The chain is client, then ss-local's SOCKS5 port (-l), then our shadowsocks inbound at
        // `server`, then direct, then the peer.
        std::uint16_t local = startLibev(
            {"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server), "-b", "127.0.0.1"},
            method, "-l");
        Association association(local);
        ASSERT_TRUE(association.granted());
        expectEcho(association, peer, payload(1000));
        expectEcho(association, peer, payload(1300));
    }
}

TEST_F(ProxyUdp, EchoAndDnsThroughMixedShadowsocksAndOurServer) {
    UdpPeer peer(udpSocket());
    UdpPeer nameServer(udpSocket(), answerDns);
    std::uint16_t server = startShadowsocksServer("aes-128-gcm");
    // The chain is client, then our mixed inbound, then our shadowsocks outbound and inbound, then
    // direct, then the peer or the name server.
    Association association(startMixedToShadowsocks("aes-128-gcm", server));
    ASSERT_TRUE(association.granted());
    expectEcho(association, peer, payload(1200));
    auto query = proxy::dns::buildQuery(11, {"svc.test", proxy::dns::kTypeA});
    association.sendRaw(headerTo(nameServer.port()) + std::string(query.begin(), query.end()));
    auto reply = association.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->first, "127.0.0.1:" + std::to_string(nameServer.port()));
    auto response = proxy::dns::parseResponse(
        std::vector<std::uint8_t>(reply->second.begin(), reply->second.end()));
    ASSERT_EQ(response.addresses.size(), 1u);
    EXPECT_EQ(response.addresses[0].to_string(), "127.0.0.1");
    // Datagrams sealed with another password are dropped by our server.
    std::uint16_t wrong = start([&](std::uint16_t port) {
        return R"({"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1",
            "listen_port": )" +
               std::to_string(port) + R"(}], "outbounds": [{"type": "shadowsocks", "tag": "node",
            "server": "127.0.0.1", "server_port": )" +
               std::to_string(server) +
               R"(, "method": "aes-128-gcm", "password": "not-the-password"}]})";
    });
    // This second proxy reaches the same server with a wrong password, so the server cannot open
    // its sealed datagrams.
    Association stranger(wrong);
    ASSERT_TRUE(stranger.granted());
    stranger.sendRaw(headerTo(peer.port()) + "from a stranger");
    // The valid echo after the stranger shows that the server still serves the good association;
    // the peer's whole history is then checked for the stranger's payload.
    expectEcho(association, peer, "after the stranger");
    for (const auto& received : peer.received()) {
        EXPECT_NE(received, "from a stranger");
    }
}

TEST_F(ProxyUdp, OurSocksOutboundRelaysThroughTheNextProxysAssociation) {
    UdpPeer peer(udpSocket());
    // Two proxies: the front one's socks outbound opens its own UDP association on `next`. The
    // 20000-byte payload goes well beyond the sizes used with shadowsocks-libev.
    std::uint16_t next = startMixed(kDirect);
    std::uint16_t front = startMixed(R"("outbounds": [{"type": "socks", "tag": "next",
        "server": "127.0.0.1", "server_port": )" +
                                     std::to_string(next) + "}]");
    Association association(front);
    ASSERT_TRUE(association.granted());
    expectEcho(association, peer, payload(1000));
    expectEcho(association, peer, payload(20000));
}

}  // namespace
}  // namespace kenvor::test
