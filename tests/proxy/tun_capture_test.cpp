// Full capture through the tun inbound, in network namespaces of the test's
// own: "app" runs the core with its adapter and a real default route out of
// a veth (so that a leak would get through and be seen), "net" routes and
// holds a resolver that must never be asked, "server" runs the node (our
// shadowsocks inbound) and an HTTP server on a non-loopback address.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "tests/proxy/proxy_test_support.h"
#include "tests/support/capture_network.h"
#include "tests/support/udp_peer.h"

namespace kenvor::test {
namespace {

using Net = CaptureNetwork;

// An HTTP server that answers GET /bytes/N with N pattern bytes, POST
// /upload with "ok" when the body is the pattern of its length ("differs"
// otherwise), and records the address of every peer.
class PeerRecordingServer {
public:
    explicit PeerRecordingServer(std::vector<Socket> listeners) : _listeners(std::move(listeners)) {
        for (const auto& listener : _listeners) {
            _threads.emplace_back([this, fd = listener.fd()] { acceptLoop(fd); });
        }
    }
    ~PeerRecordingServer() {
        _stopping = true;
        for (const auto& listener : _listeners) {
            ::shutdown(listener.fd(), SHUT_RDWR);
        }
        for (auto& thread : _threads) {
            thread.join();
        }
    }
    std::set<std::string> peers() const {
        std::lock_guard lock(_mutex);
        return _peers;
    }

private:
    void acceptLoop(int fd) {
        while (!_stopping) {
            sockaddr_storage peer{};
            socklen_t size = sizeof(peer);
            Socket client(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC));
            if (!client.valid()) {
                return;
            }
            {
                std::lock_guard lock(_mutex);
                _peers.insert(addressText(peer));
            }
            std::thread([client = std::move(client)]() mutable { answer(client); }).detach();
        }
    }

    static void answer(const Socket& client) {
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(client.fd(), buffer, sizeof(buffer), 0);
            if (n <= 0) {
                return;
            }
            request.append(buffer, static_cast<std::size_t>(n));
        }
        std::smatch match;
        std::string body;
        if (std::regex_search(request, match,
                              std::regex("^POST /upload [^]*Content-Length: ([0-9]+)"))) {
            std::size_t length = std::stoul(match[1]);
            std::string received = request.substr(request.find("\r\n\r\n") + 4);
            while (received.size() < length) {
                ssize_t n = ::recv(client.fd(), buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    return;
                }
                received.append(buffer, static_cast<std::size_t>(n));
            }
            body = received == payload(length) ? "ok" : "differs";
        } else {
            std::regex bytes("^GET /bytes/([0-9]+) ");
            std::size_t size = std::regex_search(request, match, bytes) ? std::stoul(match[1]) : 0;
            body = payload(size);
        }
        std::size_t size = body.size();
        sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                            "\r\nConnection: close\r\n\r\n");
        sendAll(client, body);
    }

    std::vector<Socket> _listeners;
    std::vector<std::thread> _threads;
    mutable std::mutex _mutex;
    std::set<std::string> _peers;
    std::atomic<bool> _stopping{false};
};

class TunCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!runningAsRoot()) {
            return;
        }
        _net = std::make_unique<CaptureNetwork>();
        _net->app.setResolver(Net::kRouter4);
        _net->countLeaks();
        std::vector<Socket> listeners;
        listeners.push_back(_net->server.listenTcp(Net::kServer4, 80));
        listeners.push_back(_net->server.listenTcp(Net::kServer6, 80));
        _web = std::make_unique<PeerRecordingServer>(std::move(listeners));
        _resolver = std::make_unique<Socket>(_net->net.bindUdp(Net::kRouter4, 53));
        _dir = std::make_unique<TempDir>();
        _node = std::make_unique<Process>(_net->startNode(proxyProgram(), *_dir));
    }

    static void TearDownTestSuite() {
        _node.reset();
        _web.reset();
        _resolver.reset();
        _net.reset();
        _dir.reset();
    }

    void SetUp() override {
        if (!runningAsRoot()) {
            GTEST_SKIP() << "needs root to make network namespaces and a tun adapter";
        }
    }

    static Process startCore(const std::string& logName) {
        std::string config = _dir->write("core.json", Net::coreConfig());
        return _net->startCore(proxyProgram(), config, _dir->path() / logName);
    }

    static std::uint64_t leakedPackets() { return _net->leakedPackets(); }

    static std::string ourRules() {
        return _net->app.run(std::string("ip rule; ip -6 rule; ip route show table ") +
                             Net::kTable + "; ip -6 route show table " + Net::kTable +
                             " 2>/dev/null || true");
    }

    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    static inline std::unique_ptr<CaptureNetwork> _net;
    static inline std::unique_ptr<PeerRecordingServer> _web;
    static inline std::unique_ptr<Socket> _resolver;
    static inline std::unique_ptr<TempDir> _dir;
    static inline std::unique_ptr<Process> _node;
};

TEST_F(TunCapture, PlainCurlGoesThroughTheNodeAndNothingLeaks) {
    Process core = startCore("core.log");
    struct Case {
        const char* url;
        std::size_t size;
    };
    const Case cases[] = {
        {"http://10.213.1.2/bytes/1000", 1000},
        {"http://10.213.1.2/bytes/67108864", 64u << 20},
        {"http://[fd00:213:1::2]/bytes/100000", 100000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto file = _dir->path() / "body";
        CommandResult fetched = _net->app.tryRun(
            "curl -sS --noproxy '*' --max-time 60 -o " + file.string() + " " + c.url, 90);
        ASSERT_EQ(fetched.exitCode, 0) << fetched.output << core.log();
        std::ifstream in(file, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(body.size(), c.size);
        EXPECT_TRUE(body == payload(c.size)) << "the body differs from what the server sent";
    }
    // Uploads: the application's large segments cross the adapter the other way.
    auto upload = _dir->path() / "upload";
    std::ofstream(upload, std::ios::binary) << payload(16u << 20);
    for (const char* url : {"http://10.213.1.2/upload", "http://[fd00:213:1::2]/upload"}) {
        SCOPED_TRACE(url);
        CommandResult sent = _net->app.tryRun(
            "curl -sS --noproxy '*' --max-time 60 -H 'Expect:' "
            "--data-binary @" +
                upload.string() + " " + url,
            90);
        ASSERT_EQ(sent.exitCode, 0) << sent.output << core.log();
        EXPECT_EQ(sent.output, "ok");
    }
    // The HTTP server saw only the node, never the application's own address.
    std::set<std::string> peers = _web->peers();
    EXPECT_TRUE(peers.contains(Net::kServer4));
    EXPECT_FALSE(peers.contains(Net::kApp4));
    EXPECT_FALSE(peers.contains(Net::kApp6));
    // A name lookup is captured as well: the resolver on the network is
    // never asked, whether or not the lookup succeeds.
    _net->app.tryRun("getent hosts web.example.test", 10);
    char datagram[512];
    EXPECT_LT(::recv(_resolver->fd(), datagram, sizeof(datagram), MSG_DONTWAIT), 0);
    EXPECT_EQ(leakedPackets(), 0u);
    EXPECT_EQ(core.terminate(), 0) << core.log();
}

TEST_F(TunCapture, UdpGoesThroughTheNodeAndRepliesComeFromTheRemote) {
    Process core = startCore("udp.log");
    UdpPeer echo(_net->server.bindUdp(Net::kServer4, 7007));
    Socket client = _net->app.bindUdp("0.0.0.0", 0);
    const std::string message = "echo through the adapter";
    std::optional<UdpReply> reply = exchangeDatagram(client, Net::kServer4, 7007, message);
    ASSERT_TRUE(reply) << core.log();
    EXPECT_EQ(reply->data, message);
    // The reply names the true remote, and the remote saw the node.
    EXPECT_EQ(reply->from, std::string(Net::kServer4) + ":7007");
    EXPECT_TRUE(echo.peers().contains(Net::kServer4));
    EXPECT_EQ(leakedPackets(), 0u);
    EXPECT_EQ(core.terminate(), 0) << core.log();
}

// RFC 4787 through the adapter, the node and back: one socket of the
// application keeps one mapping whatever it sends to (REQ-1), and any remote
// that learns the mapping reaches the application through it (REQ-8), with
// its own address as the source.
TEST_F(TunCapture, UdpMappingAndFilteringAreEndpointIndependent) {
    Process core = startCore("udp-nat.log");
    UdpPeer first(_net->server.bindUdp(Net::kServer4, 7101));
    UdpPeer second(_net->server.bindUdp(Net::kServer4, 7102));
    Socket client = _net->app.bindUdp("0.0.0.0", 0);
    for (const auto& [port, message] : {std::pair<std::uint16_t, std::string>{7101, "first"},
                                        std::pair<std::uint16_t, std::string>{7102, "second"},
                                        std::pair<std::uint16_t, std::string>{7101, "again"}}) {
        std::optional<UdpReply> reply = exchangeDatagram(client, Net::kServer4, port, message);
        ASSERT_TRUE(reply) << message << core.log();
        EXPECT_EQ(reply->data, message);
        EXPECT_EQ(reply->from, std::string(Net::kServer4) + ":" + std::to_string(port));
    }
    const std::set<std::string> mapped = first.peerEndpoints();
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(second.peerEndpoints(), mapped);

    // A remote the application never sent to, at the mapping the others saw.
    Socket stranger = _net->server.bindUdp(Net::kServer4, 7103);
    const std::string endpoint = *mapped.begin();
    const std::size_t colon = endpoint.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
    ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr);
    const std::string unsolicited = "from a stranger";
    ::sendto(stranger.fd(), unsolicited.data(), unsolicited.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::optional<UdpReply> received = receiveDatagram(client);
    ASSERT_TRUE(received) << core.log();
    EXPECT_EQ(received->data, unsolicited);
    EXPECT_EQ(received->from, std::string(Net::kServer4) + ":7103");
    EXPECT_EQ(leakedPackets(), 0u);
    EXPECT_EQ(core.terminate(), 0) << core.log();
}

// An application's lookup is answered by the core, which asks the name
// server of its document through the node: that server sees the node, the
// network's resolver nobody.
TEST_F(TunCapture, NameLookupsGoThroughTheNodeToTheDocumentsNameServer) {
    UdpPeer names(_net->server.bindUdp(Net::kServer4, 53), answerDns);
    std::string config =
        _dir->write("dns.json", Net::coreConfig("", R"({"servers": [{"type": "udp", "tag": "remote",
            "server": "10.213.1.2", "server_port": 53, "detour": "node"}]})"));
    Process core = _net->startCore(proxyProgram(), config, _dir->path() / "dns.log");
    CommandResult lookup = _net->app.tryRun("getent ahostsv4 svc.test", 20);
    ASSERT_EQ(lookup.exitCode, 0) << lookup.output << core.log();
    EXPECT_EQ(lookup.output.rfind("127.0.0.1 ", 0), 0u) << lookup.output;
    EXPECT_EQ(names.peers(), std::set<std::string>{Net::kServer4});
    char datagram[512];
    EXPECT_LT(::recv(_resolver->fd(), datagram, sizeof(datagram), MSG_DONTWAIT), 0);
    EXPECT_EQ(leakedPackets(), 0u);
    EXPECT_EQ(core.terminate(), 0) << core.log();
}

TEST_F(TunCapture, StopRemovesEveryRuleAndRouteAndACrashLeavesNoDuplicate) {
    const std::string captureRule =
        std::string("not from all fwmark ") + Net::kMark + " lookup " + Net::kTable;
    {
        Process crashed = startCore("crashed.log");
        ::kill(crashed.pid(), SIGKILL);
        crashed.wait(std::chrono::seconds(10));
    }
    // The rules of the killed core stay behind; a new start replaces them.
    EXPECT_EQ(count(ourRules(), captureRule), 2u);
    Process core = startCore("restarted.log");
    std::string rules = ourRules();
    EXPECT_EQ(count(rules, captureRule), 2u) << rules;  // once per family
    EXPECT_EQ(count(rules, "ktun0"), 2u) << rules;      // the default route per family
    EXPECT_EQ(core.terminate(), 0) << core.log();
    rules = ourRules();
    EXPECT_EQ(count(rules, Net::kTable), 0u) << rules;
    EXPECT_EQ(count(rules, "ktun0"), 0u) << rules;
    EXPECT_NE(_net->app.tryRun("ip link show ktun0").exitCode, 0);
}

TEST_F(TunCapture, AProgramWithOnlyTheCapabilityCreatesTheAdapterAsNobody) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto program = dir.path() / "kenvor-proxy";
    std::filesystem::copy_file(proxyProgram(), program);
    ASSERT_EQ(runCommand("setcap cap_net_admin+ep " + program.string()).exitCode, 0);
    std::string config = dir.write("core.json", R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "ktun1",
                "address": ["172.19.1.1/30"]}],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})");
    std::filesystem::permissions(config, std::filesystem::perms(0644));
    NetworkNamespace own("cap");
    // Debian's /dev/net/tun is open to everyone (0666); where this machine's
    // is not, a node like Debian's is made in a mount namespace of the
    // test's own.
    std::string asNobody =
        "mount -t tmpfs tmpfs /dev/net && mknod -m 666 /dev/net/tun c 10 200 "
        "&& exec setpriv --reuid=65534 --regid=65534 --clear-groups " +
        program.string() + " run -c " + config;
    Process core(own.command({"unshare", "-m", "sh", "-c", asNobody}), dir.path() / "core.log");
    CommandResult up = own.tryRun(
        "for i in $(seq 100); do ip -4 addr show ktun1 | grep -q 172.19.1.1 && exit 0; "
        "sleep 0.1; done; exit 1");
    EXPECT_EQ(up.exitCode, 0) << core.log();
    EXPECT_EQ(own.run("ps -o user= -p " + std::to_string(core.pid())).find("nobody"), 0u);
    EXPECT_EQ(core.terminate(), 0) << core.log();
}

}  // namespace
}  // namespace kenvor::test
