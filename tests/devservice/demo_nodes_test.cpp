// The demo's node servers, its name server, its site and its routing category: nodes that
// relay for a real shadowsocks client (ss-local) to the site by its demo name, and that end
// with the service.

#include "tests/devservice/service_client.h"
#include "tests/proxy/proxy_test_support.h"
#include "tests/support/loopback.h"
#include "tests/support/udp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace kenvor::test {
namespace {

// The body expected from /demo/hello, both straight from the site and through each node.
constexpr const char* kGreeting = "Hello from the Kenvor demo site.\n";
// DNS record type numbers used when building queries; parseReply turns only type 1 answers into
// addresses, so an AAAA query can only show up as a count of answers.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
// Compared against the low four bits of the flags word that parseReply stores as rcode.
constexpr int kNoError = 0;
constexpr int kFormatError = 1;
constexpr int kNameError = 3;

// The byte at offset i of a /demo/blob reply is i % 251.
std::string blobBytes(size_t size) {
    // The string starts zero-filled and every byte is then overwritten, so size 0 gives an empty
    // string. For size 253 the last three bytes are 250, 0 and 1.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// The number after `prefix` in the service's output (after its first line).
int numberAfter(const DevServiceProcess& service, const std::string& prefix) {
    // EXPECT_TRUE only records a failure and carries on. If the prefix never appears, find returns
    // npos and the result is 0 instead of a crash. std::stoi reads the leading digits and stops at
    // the first non-digit, so "...127.0.0.1:5353\n" gives 5353.
    EXPECT_TRUE(service.waitForOutput(prefix)) << service.output();
    const std::string output = service.output();
    const size_t at = output.find(prefix);
    return at == std::string::npos ? 0 : std::stoi(output.substr(at + prefix.size()));
}

// The port of the service's name server, taken from the line the service prints for it.
int nameServerPort(const DevServiceProcess& service) {
    return numberAfter(service, "name server on 127.0.0.1:");
}

// ---- DNS messages -------------------------------------------------------------------------

std::string u16(uint16_t value) {
    // Two bytes in network order, high byte first, so 0x0100 becomes '\x01' followed by '\x00'.
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

uint16_t readU16(const std::string& bytes, size_t at) {
    // Reads a big-endian 16-bit value. at() throws std::out_of_range when at+1 is past the end, so
    // a truncated reply ends parsing with an exception rather than a read past the buffer.
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes.at(at)) << 8) |
                                 static_cast<uint8_t>(bytes.at(at + 1)));
}

// A standard query with recursion desired, for one name and type of class IN.
std::string dnsQuery(uint16_t id, const std::string& name, uint16_t type) {
    // The twelve-byte header holds the id, flags 0x0100, one question, and zero answer, authority
    // and additional records.
    std::string query = u16(id) + u16(0x0100) + u16(1) + u16(0) + u16(0) + u16(0);
    std::istringstream labels(name);
    // Each dot-separated label gets a one-byte length prefix. "media.kenvor.test" becomes 5 media
    // 6 kenvor 4 test, and the zero byte below ends the name.
    for (std::string label; std::getline(labels, label, '.');) {
        query += static_cast<char>(label.size());
        query += label;
    }
    query += '\0';
    // The question's type, followed by class 1 (IN).
    return query + u16(type) + u16(1);
}

// Filled by parseReply. rcode stays -1 and isReply stays false when the message is shorter than a
// header, which is how an empty or timed-out exchange shows up in the assertions.
struct DnsReply {
    uint16_t id = 0;
    bool isReply = false;
    int rcode = -1;
    std::vector<std::string> addresses;  // of the A records
    int answers = 0;
};

// Returns the offset just past the domain name that starts at `at`. A zero byte ends an
// uncompressed name. A length byte with both top bits set starts a two-byte compression pointer,
// which also ends the name. Any other byte is a label length to skip over.
size_t skipName(const std::string& message, size_t at) {
    while (true) {
        const auto length = static_cast<uint8_t>(message.at(at));
        if (length == 0) {
            return at + 1;
        }
        if ((length & 0xC0) == 0xC0) {
            return at + 2;
        }
        at += 1 + length;
    }
}

DnsReply parseReply(const std::string& message) {
    DnsReply reply;
    if (message.size() < 12) {
        return reply;
    }
    reply.id = readU16(message, 0);
    // The top bit of the flags word (QR) tells a reply apart from a query echoed back.
    reply.isReply = (readU16(message, 2) & 0x8000) != 0;
    reply.rcode = readU16(message, 2) & 0x0F;
    reply.answers = readU16(message, 6);
    size_t at = 12;
    // Skips each question, which is its name plus four bytes of type and class. The loop uses the
    // question count from the header, so a reply carrying two questions is walked the same way.
    for (int i = 0; i < readU16(message, 4); ++i) {
        at = skipName(message, at) + 4;
    }
    for (int i = 0; i < reply.answers; ++i) {
        // Each answer is a name followed by 10 fixed bytes: type (2), class (2), TTL (4) and data
        // length (2). That is why the length is read at at+8.
        at = skipName(message, at);
        const uint16_t type = readU16(message, at);
        const uint16_t length = readU16(message, at + 8);
        at += 10;
        // Only 4-byte A records become dotted text. Every other record is counted in answers and
        // skipped by its data length.
        if (type == kTypeA && length == 4) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, message.data() + at, text, sizeof text);
            reply.addresses.push_back(text);
        }
        at += length;
    }
    return reply;
}

// Sends the query to a loopback UDP port and returns the first datagram that comes back, or an
// empty string after five unanswered tries.
std::string exchangeUdp(int port, const std::string& query) {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Each recv waits at most two seconds, so a silent peer costs about ten seconds over the five
    // attempts before the empty result.
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The whole query is resent after each timeout, which covers a lost datagram or a peer that is
    // not answering yet.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ::sendto(socket.fd(), query.data(), query.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Replies are read into 1500 bytes; a longer datagram would be cut short by recv.
        char buffer[1500];
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            return std::string(buffer, static_cast<size_t>(n));
        }
    }
    return {};
}

// DNS over TCP frames each message with a two-byte big-endian length in both directions. A 35-byte
// query goes out as 0x00 0x23 followed by the query.
std::string exchangeTcp(int port, const std::string& query) {
    Socket socket = connectTo(static_cast<uint16_t>(port));
    if (!socket.valid() || !sendAll(socket, u16(static_cast<uint16_t>(query.size())) + query)) {
        return {};
    }
    const std::string length = receiveExactly(socket, 2);
    // If the two-byte length cannot be read, the result is empty, and parseReply turns that into a
    // reply whose isReply is false.
    return length.size() == 2 ? receiveExactly(socket, readU16(length, 0)) : std::string();
}

// ---- processes ----------------------------------------------------------------------------

std::string readText(const std::string& path) {
    // rdbuf copies the whole file, embedded NUL bytes included, which commandLine depends on. A
    // file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent and state fields of /proc/PID/stat (state 0 when the process is gone).
std::pair<pid_t, char> parentAndState(pid_t pid) {
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses can itself contain spaces or ')', so parsing starts after
    // the last ')'.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return {0, 0};
    }
    // end + 2 steps over the ')' and the single space before the state field.
    std::istringstream fields(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0;
    // /proc/PID/stat lists the state before the parent pid, so they are read in that order and
    // then returned as {parent, state}.
    fields >> state >> parent;
    return {parent, state};
}

std::vector<std::string> commandLine(pid_t pid) {
    // /proc/PID/cmdline separates arguments with NUL bytes, so splitting on '\0' rebuilds argv. A
    // process that is gone gives an empty vector.
    const std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::istringstream parts(text);
    for (std::string arg; std::getline(parts, arg, '\0');) {
        args.push_back(arg);
    }
    return args;
}

// A live (not zombie) kenvor-proxy process.
bool isRunningNode(pid_t pid) {
    const auto args = commandLine(pid);
    const char state = parentAndState(pid).second;
    // A state of 0 means the stat file could not be read, and 'Z' marks a process that has exited
    // but has not been reaped. Both count as not running, as does any program whose argv[0] does
    // not end in /kenvor-proxy.
    return state != 0 && state != 'Z' && !args.empty() && args[0].ends_with("/kenvor-proxy");
}

// Walks /proc for live kenvor-proxy processes whose parent is `service`.
std::vector<pid_t> nodesOf(pid_t service) {
    std::vector<pid_t> nodes;
    DIR* proc = ::opendir("/proc");
    while (dirent* entry = ::readdir(proc)) {
        // Entries such as "self" or "sys" parse to 0 with atoi and are skipped by the pid > 0
        // check.
        const pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && parentAndState(pid).first == service && isRunningNode(pid)) {
            nodes.push_back(pid);
        }
    }
    ::closedir(proc);
    return nodes;
}

// Waits until none of `pids` runs; kills those left at the time limit, so that a failure
// leaves nothing behind.
bool waitUntilGone(const std::vector<pid_t>& pids) {
    // Polls every 20 ms for up to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::none_of(pids.begin(), pids.end(), isRunningNode)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only pids that still look like running kenvor-proxy processes get SIGKILL, so a pid reused
    // by another program is left alone.
    for (pid_t pid : pids) {
        if (isRunningNode(pid)) {
            ::kill(pid, SIGKILL);
        }
    }
    return false;
}

// ---- tests --------------------------------------------------------------------------------

class DemoNodesTest : public ServiceTest {
protected:
    // Every fixture starts the service with --demo and three nodes. A subclass can pass another
    // place to move the service off 127.0.0.1.
    explicit DemoNodesTest(const DevServicePlace& place = {})
        : ServiceTest({"--demo", "--nodes", "3"}, place) {}

    Json config() {
        // Signs in as the demo account on each call, so every call uses a fresh access token.
        const std::string token = signIn("demo@kenvor.dev", "demo12345").access;
        Reply reply = api.get("/api/v1/config", token);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.body;
    }

    // The nodes that the /config document lists.
    std::vector<Json> shadowsocksNodes() {
        const Json document = config();
        std::vector<Json> nodes;
        // Keeps the shadowsocks outbounds in document order. The tests that index or compare nodes
        // depend on that order.
        std::copy_if(document["outbounds"].begin(), document["outbounds"].end(),
                     std::back_inserter(nodes),
                     [](const Json& outbound) { return outbound["type"] == "shadowsocks"; });
        return nodes;
    }

    // ss-local on a free port, as a SOCKS5 client of `node`.
    Process startSsLocal(const Json& node, uint16_t& port) {
        return startListening(port, [&](uint16_t candidate) {
            // Each candidate port gets an ss-local process with its own log file in _dir, named
            // after the port.
            return Process(
                {"ss-local", "-s", node["server"], "-p",
                 std::to_string(node["server_port"].get<int>()), "-k", node["password"], "-m",
                 node["method"], "-b", "127.0.0.1", "-l", std::to_string(candidate)},
                _dir.path() / ("ss-local-" + std::to_string(candidate) + ".log"));
        });
    }

    // ss-tunnel on a free port, forwarding UDP through `node` to `target` ("host:port").
    Process startSsTunnel(const Json& node, const std::string& target, uint16_t& port) {
        return startListening(port, [&](uint16_t candidate) {
            // -L fixes the one destination that every tunnelled packet goes to, and -u makes
            // ss-tunnel relay UDP.
            return Process({"ss-tunnel", "-s", node["server"], "-p",
                            std::to_string(node["server_port"].get<int>()), "-k", node["password"],
                            "-m", node["method"], "-b", "127.0.0.1", "-l",
                            std::to_string(candidate), "-L", target, "-u"},
                           _dir.path() / ("ss-tunnel-" + std::to_string(candidate) + ".log"));
        });
    }

    // The demo site through the SOCKS5 proxy on `socksPort`, named media.kenvor.test so that
    // the node resolves it.
    CurlResult throughSocks(uint16_t socksPort, const std::string& path) {
        // --socks5-hostname makes curl send the hostname to the proxy instead of resolving it
        // itself. The node therefore has to resolve media.kenvor.test. The port is the service's
        // own HTTP port.
        return curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(socksPort)},
                    "http://media.kenvor.test:" + std::to_string(service.port()) + path);
    }

    // Holds the ss-local and ss-tunnel logs for as long as the fixture lives.
    TempDir _dir;
};

TEST_F(DemoNodesTest, ConfigListsTheRunningNodesWithTheirGroups) {
    const Json document = config();
    std::vector<std::string> tags;
    for (const Json& outbound : document["outbounds"]) {
        if (outbound["type"] == "shadowsocks") {
            tags.push_back(outbound["tag"]);
            EXPECT_EQ(outbound["server"], "127.0.0.1");
            EXPECT_EQ(outbound["method"], "aes-128-gcm");
            EXPECT_GE(outbound["password"].get<std::string>().size(), 16u);
            // Each node's server_port in /config must equal the port the service printed for that
            // tag. This ties the config to the nodes that were actually started.
            EXPECT_EQ(numberAfter(service, "node \"" + tags.back() + "\" on 127.0.0.1:"),
                      outbound["server_port"]);
        }
    }
    // Checks the tags and their order.
    EXPECT_EQ(tags, (std::vector<std::string>{"香港 HK-01", "日本 Tokyo-01", "Singapore SG-01"}));

    // The selector should list "auto" first and then each node tag in order, e.g. ["auto", "香港
    // HK-01", "日本 Tokyo-01", "Singapore SG-01"].
    Json proxyMembers = Json::array({"auto"});
    for (const std::string& tag : tags) {
        proxyMembers.push_back(tag);
    }
    std::map<std::string, Json> byTag;
    for (const Json& outbound : document["outbounds"]) {
        byTag[outbound["tag"]] = outbound;
    }
    EXPECT_EQ(byTag["proxy"]["type"], "selector");
    EXPECT_EQ(byTag["proxy"]["outbounds"], proxyMembers);
    EXPECT_EQ(byTag["auto"]["type"], "urltest");
    EXPECT_EQ(byTag["auto"]["outbounds"], Json(tags));
    EXPECT_EQ(byTag["direct"]["type"], "direct");
    EXPECT_EQ(byTag["block"]["type"], "block");
    // Seven outbounds: three nodes plus proxy, auto, direct and block. A duplicate tag would
    // collapse in the map and lower this count.
    EXPECT_EQ(byTag.size(), 7u);

    const int dnsPort = nameServerPort(service);
    // Every DNS server in the config must point at the service's own name server.
    for (const Json& server : document["dns"]["servers"]) {
        EXPECT_EQ(server["server"], "127.0.0.1");
        EXPECT_EQ(server["server_port"], dnsPort);
    }
}

TEST_F(DemoNodesTest, EveryNodeRelaysToTheDemoSiteByName) {
    const std::vector<Json> nodes = shadowsocksNodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (const Json& node : nodes) {
        SCOPED_TRACE(node.dump());
        uint16_t port = 0;
        Process local = startSsLocal(node, port);
        const CurlResult hello = throughSocks(port, "/demo/hello");
        EXPECT_EQ(hello.exitCode, 0) << local.log();
        EXPECT_EQ(hello.body, kGreeting);
        // Only the first node is checked with the large blob. 3 * 1024 * 1024 + 17 = 3145745
        // bytes.
        if (&node == &nodes.front()) {
            constexpr size_t kBlobSize = 3 * 1024 * 1024 + 17;
            const CurlResult blob =
                throughSocks(port, "/demo/blob?size=" + std::to_string(kBlobSize));
            EXPECT_EQ(blob.exitCode, 0);
            // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch prints only the
            // received size rather than megabytes of bytes.
            EXPECT_TRUE(blob.body == blobBytes(kBlobSize)) << blob.body.size();
        }
    }
}

// UDP through every node, forwarded by a real shadowsocks client (ss-tunnel -u): a query to
// the service's name server and datagrams to an echo server beside the service.
TEST_F(DemoNodesTest, EveryNodeRelaysUdpToTheNameServerAndAnEcho) {
    UdpPeer echo(udpOnLoopback());
    const std::string echoTarget = "127.0.0.1:" + std::to_string(echo.port());
    const std::string namesTarget = "127.0.0.1:" + std::to_string(nameServerPort(service));

    const std::vector<Json> nodes = shadowsocksNodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (const Json& node : nodes) {
        SCOPED_TRACE(node.dump());
        uint16_t namesPort = 0;
        Process names = startSsTunnel(node, namesTarget, namesPort);
        // The query for media.kenvor.test goes from ss-tunnel through the node to the name server.
        // The reply must come back with the same id and the single address 127.0.0.1.
        const DnsReply reply =
            parseReply(exchangeUdp(namesPort, dnsQuery(0x5500, "media.kenvor.test", kTypeA)));
        EXPECT_TRUE(reply.isReply) << names.log();
        EXPECT_EQ(reply.id, 0x5500);
        EXPECT_EQ(reply.addresses, std::vector<std::string>{"127.0.0.1"});

        uint16_t echoPort = 0;
        Process echoed = startSsTunnel(node, echoTarget, echoPort);
        const std::string datagram = "through " + node["tag"].get<std::string>();
        // The echo server must send the datagram back unchanged through the node, e.g. "through 香港
        // HK-01".
        EXPECT_EQ(exchangeUdp(echoPort, datagram), datagram) << echoed.log();
    }
}

// The service on another address than 127.0.0.1, as the capture tests run it in a network
// namespace: the nodes and the name server listen there and /config names it, and a node reaches
// the demo site, which listens only there, by its name.
class DemoOnAnotherAddressTest : public DemoNodesTest {
protected:
    DemoOnAnotherAddressTest() : DemoNodesTest(DevServicePlace{"127.0.0.2"}) {}
};

TEST_F(DemoOnAnotherAddressTest, NodesNamesAndConfigUseTheServicesAddress) {
    // rfind with position 0 is a prefix test on the origin.
    EXPECT_EQ(service.origin().rfind("http://127.0.0.2:", 0), 0u) << service.origin();
    EXPECT_TRUE(service.waitForOutput("name server on 127.0.0.2:")) << service.output();
    const Json document = config();
    EXPECT_EQ(document["inbounds"][0]["listen"], "127.0.0.1");  // the client's own proxy
    for (const Json& server : document["dns"]["servers"]) {
        EXPECT_EQ(server["server"], "127.0.0.2");
    }
    const std::vector<Json> nodes = shadowsocksNodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (const Json& node : nodes) {
        SCOPED_TRACE(node.dump());
        EXPECT_EQ(node["server"], "127.0.0.2");
        uint16_t port = 0;
        Process local = startSsLocal(node, port);
        const CurlResult hello = throughSocks(port, "/demo/hello");
        EXPECT_EQ(hello.exitCode, 0) << local.log();
        EXPECT_EQ(hello.body, kGreeting);
    }
    const std::string token = signIn("demo@kenvor.dev", "demo12345").access;
    const Json categories = api.get("/api/v1/routing/categories", token).body;
    ASSERT_TRUE(categories.is_array());
    EXPECT_EQ(categories.back()["ipCidr"], Json::array({"127.0.0.2/32"}));
}

TEST_F(DemoNodesTest, NodesRefuseAWrongPassword) {
    // Outbound 2 is taken to be a node; the ASSERT stops the test if it is some other type.
    Json node = config()["outbounds"][2];
    ASSERT_EQ(node["type"], "shadowsocks");
    node["password"] = "not-the-password";
    uint16_t port = 0;
    Process local = startSsLocal(node, port);
    // Only checks that the greeting does not arrive; whether curl fails or gets some other body is
    // not examined.
    EXPECT_NE(throughSocks(port, "/demo/hello").body, kGreeting);
}

TEST(NameServerTest, AnswersDemoNamesAndDeniesTheRest) {
    DevServiceProcess service;
    const int port = nameServerPort(service);
    struct Case {
        std::string name;
        uint16_t type;
        int rcode;
        std::vector<std::string> addresses;
    };
    // Names match without regard to case. kenvor.test and its subdomains, and localhost exactly,
    // get 127.0.0.1. AAAA for a known name gets NOERROR with no answers. Lookalikes such as
    // notkenvor.test or kenvor.test.example, and names under localhost, get NXDOMAIN.
    const std::vector<Case> cases{
        {"media.kenvor.test", kTypeA, kNoError, {"127.0.0.1"}},
        {"MEDIA.Kenvor.Test", kTypeA, kNoError, {"127.0.0.1"}},
        {"kenvor.test", kTypeA, kNoError, {"127.0.0.1"}},
        {"localhost", kTypeA, kNoError, {"127.0.0.1"}},
        {"media.kenvor.test", kTypeAAAA, kNoError, {}},
        {"example.com", kTypeA, kNameError, {}},
        {"notkenvor.test", kTypeA, kNameError, {}},
        {"kenvor.test.example", kTypeA, kNameError, {}},
        {"www.localhost", kTypeA, kNameError, {}},
    };
    // ++id gives every exchange a new id, so a late reply to an earlier query would fail the id
    // check.
    uint16_t id = 0x4B00;
    for (const Case& c : cases) {
        // Each case goes over both UDP and TCP, so the nine cases make eighteen exchanges.
        for (const auto& [transport, exchange] :
             {std::pair{"udp", &exchangeUdp}, std::pair{"tcp", &exchangeTcp}}) {
            SCOPED_TRACE(c.name + " type " + std::to_string(c.type) + " over " + transport);
            const DnsReply reply = parseReply(exchange(port, dnsQuery(++id, c.name, c.type)));
            EXPECT_TRUE(reply.isReply);
            EXPECT_EQ(reply.id, id);
            EXPECT_EQ(reply.rcode, c.rcode);
            EXPECT_EQ(reply.addresses, c.addresses);
            // The answer count in the header must equal the number of A addresses, so a known name
            // queried for AAAA must carry no answer records at all.
            EXPECT_EQ(reply.answers, static_cast<int>(c.addresses.size()));
        }
    }
    // Two questions in one query: a format error, and the server goes on answering.
    std::string twoQuestions = dnsQuery(7, "a.kenvor.test", kTypeA);
    // Byte 5 is the low byte of the question count, so the header now claims two questions while
    // only one follows.
    twoQuestions[5] = 2;
    EXPECT_EQ(parseReply(exchangeUdp(port, twoQuestions)).rcode, kFormatError);
    // A normal query afterwards shows the malformed one did not stop the UDP server.
    EXPECT_EQ(parseReply(exchangeUdp(port, dnsQuery(8, "b.kenvor.test", kTypeA))).addresses,
              std::vector<std::string>{"127.0.0.1"});
}

TEST(DemoNodeLifetimeTest, NodesEndWithTheServiceWhenStoppedOrKilled) {
    // Runs once per signal. The service can handle SIGTERM but not SIGKILL, and its nodes must end
    // either way.
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signal));
        DevServiceProcess service({"--nodes", "2"});
        // Waits for the second node's startup line before scanning /proc, so that both nodes can
        // be found.
        ASSERT_TRUE(service.waitForOutput("node \"日本 Tokyo-01\""));
        const std::vector<pid_t> nodes = nodesOf(service.pid());
        ASSERT_EQ(nodes.size(), 2u);
        for (pid_t node : nodes) {
            // The configuration file with the node's password is gone once the node runs.
            const auto args = commandLine(node);
            // The value after -c names the node's configuration file.
            const auto config = std::find(args.begin(), args.end(), "-c");
            ASSERT_NE(config, args.end());
            ASSERT_NE(config + 1, args.end());
            EXPECT_FALSE(std::filesystem::exists(*(config + 1))) << *(config + 1);
        }
        ::kill(service.pid(), signal);
        service.stop();
        if (signal == SIGTERM) {
            // The service ended its nodes itself before it exited.
            EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), isRunningNode));
        }
        // After SIGKILL the nodes must go away without their parent's help. waitUntilGone kills
        // any leftovers, so a failure leaves no processes behind.
        EXPECT_TRUE(waitUntilGone(nodes));
    }
}

TEST(DemoNodeLifetimeTest, MissingProxyProgramIsReported) {
    TempDir dir;
    Process service({devServiceExecutable(), "--listen", "127.0.0.1:0", "--nodes", "1",
                     "--proxy-program", (dir.path() / "no-such-proxy").string()},
                    dir.path() / "log");
    // Exit status 1 with no "listening on" line means the service gave up before serving.
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(service.log().find("no-such-proxy"), std::string::npos) << service.log();
    EXPECT_EQ(service.log().find("listening on"), std::string::npos) << service.log();
}

// The address is also what /config and the name server name, so it must be one IPv4 address.
TEST(ServiceAddressTest, ListenRefusesWhatIsNotOneIpv4Address) {
    TempDir dir;
    // A wildcard address, the broadcast address, a hostname and an IPv6 address are each refused
    // with exit status 2.
    for (const char* listen : {"0.0.0.0:0", "255.255.255.255:0", "localhost:0", "[::1]:0"}) {
        SCOPED_TRACE(listen);
        Process service({devServiceExecutable(), "--listen", listen}, dir.path() / "log");
        EXPECT_EQ(service.wait(std::chrono::seconds(30)), 2);
        EXPECT_NE(service.log().find("--listen must name one IPv4 address"), std::string::npos)
            << service.log();
    }
}

class DemoSiteTest : public ServiceTest {};

TEST_F(DemoSiteTest, TellsTheCallerItsAddress) {
    Reply ip = api.get("/demo/ip");
    EXPECT_EQ(ip.status, 200);
    // The site answers with the caller's address as the service sees it, here loopback.
    EXPECT_EQ(ip.raw, "127.0.0.1\n");
    EXPECT_EQ(ip.contentType, "text/plain; charset=utf-8");
}

TEST_F(DemoSiteTest, ServesTheGreetingAndBlobsOfAnySize) {
    Reply hello = api.get("/demo/hello");
    EXPECT_EQ(hello.status, 200);
    EXPECT_EQ(hello.raw, kGreeting);
    EXPECT_EQ(hello.contentType, "text/plain; charset=utf-8");
    // Sizes 0, 1, 250 and 70000. A 250-byte blob ends just before the byte pattern wraps at 251.
    for (size_t size : {size_t{0}, size_t{1}, size_t{250}, size_t{70000}}) {
        Reply blob = api.get("/demo/blob?size=" + std::to_string(size));
        EXPECT_EQ(blob.status, 200) << size;
        EXPECT_TRUE(blob.raw == blobBytes(size)) << size << " " << blob.raw.size();
    }
    // Without a size the blob is 1024 * 1024 bytes.
    EXPECT_EQ(api.get("/demo/blob").raw.size(), 1024u * 1024u);
    // A negative number, non-numbers, trailing garbage, and 1073741825 (1024 * 1024 * 1024 + 1)
    // must each get 400 with code bad_request.
    for (const char* size : {"-1", "abc", "12x", "1073741825"}) {
        Reply bad = api.get(std::string("/demo/blob?size=") + size);
        EXPECT_EQ(bad.status, 400) << size;
        EXPECT_EQ(bad.body["code"], "bad_request") << size;
    }
}

TEST_F(DemoNodesTest, DemoCategorySendsTheDemoSiteThroughTheProxyByDefault) {
    const std::string token = signIn("demo@kenvor.dev", "demo12345").access;
    Json categories = api.get("/api/v1/routing/categories", token).body;
    ASSERT_TRUE(categories.is_array());
    EXPECT_EQ(categories.back(), Json({{"key", "kenvor-demo"},
                                       {"type", "general"},
                                       {"nameZh", "演示站点"},
                                       {"nameEn", "Demo site"},
                                       {"locked", false},
                                       {"defaultEnabled", true},
                                       {"domainSuffix", {"kenvor.test"}},
                                       {"domainKeyword", Json::array()},
                                       {"domainExact", Json::array()},
                                       {"ipCidr", {"127.0.0.1/32"}},
                                       {"tcpPorts", Json::array()},
                                       {"udpPorts", Json::array()},
                                       {"srsUrl", nullptr}}));
}

TEST_F(DemoSiteTest, OnlyADemoListsTheDemoCategory) {
    // An ordinary account, as opposed to the demo one, must not see the kenvor-demo category.
    createAccount("user@example.com", "right1234");
    const std::string token = signIn("user@example.com", "right1234").access;
    for (const Json& category : api.get("/api/v1/routing/categories", token).body) {
        EXPECT_NE(category["key"], "kenvor-demo");
    }
}

}  // namespace
}  // namespace kenvor::test
