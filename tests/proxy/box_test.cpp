// Proxy core instances in-process: shadowsocks, routing, the control API, the
// cache file, DNS and bad peers, with curl and loopback origins as peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "proxy/box.h"
#include "proxy/dns/message.h"
#include "tests/proxy/proxy_test_support.h"

namespace kenvor::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

// A started instance, closed at the end of the test.
class RunningBox {
public:
    // Builds the instance from the JSON text, exactly as a configuration file would be read, with
    // a stop token from this object's own source. It starts the instance here, so a test that
    // holds a RunningBox always has live listeners.
    explicit RunningBox(const Json& config)
        : _box(proxy::Box::create(_stop.get_token(), proxy::decodeOptions(config.dump()))) {
        _box->start();
    }
    // Closes the instance before the members are destroyed. Tests that open a RunningBox inside a
    // loop or a block therefore get a fresh instance on fresh ports for each pass.
    ~RunningBox() { _box->close(); }
    proxy::Box& box() { return *_box; }
    // Signals the token that the instance was created with. This lets a test check how the
    // instance reacts to a stop request without calling close().
    void requestStop() { _stop.request_stop(); }

private:
    // Must stay declared before _box. Members are initialized in declaration order, and _box's
    // initializer calls _stop.get_token(), which would otherwise read a source that is not yet
    // constructed.
    std::stop_source _stop;
    std::unique_ptr<proxy::Box> _box;
};

// The tag is what route rules match with "inbound". It also appears in the control API's
// connection metadata as "mixed/<tag>".
Json mixedInbound(const std::string& tag, std::uint16_t port) {
    return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// Returns the value for the "experimental" key. Tests that pass an empty secret then call
// apiRequest without one.
Json clashApi(std::uint16_t port, const std::string& secret) {
    return {{"clash_api",
             {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", secret}}}};
}

// The host:port form that curl's --socks5 and --socks5-hostname options take.
std::string socks(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Always names the origin by its IPv4 address. With --socks5, curl then hands the proxy an
// address, and a test that needs a domain sends it in a Host header for the sniff action to find.
std::string originUrl(const Origin& origin, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
}

// Reads the whole file into one string. It is used to search the instance's log output after
// requests have run.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client and a node in one instance: the mixed inbound goes out through
// the node's shadowsocks inbound (`method`), which goes out directly.
Json shadowsocksChain(std::uint16_t mixedPort, std::uint16_t ssPort, const std::string& method) {
    // Only ss-in's traffic is sent direct; everything else, including mixed-in, falls through to
    // "node", which dials ss-in. Both sides share a password derived from the method name, so each
    // method runs under a key of its own.
    return {{"log", {{"level", "warn"}}},
            {"inbounds",
             {mixedInbound("mixed-in", mixedPort),
              {{"type", "shadowsocks"},
               {"tag", "ss-in"},
               {"listen", "127.0.0.1"},
               {"listen_port", ssPort},
               {"method", method},
               {"password", "pw " + method}}}},
            {"outbounds",
             {{{"type", "shadowsocks"},
               {"tag", "node"},
               {"server", "127.0.0.1"},
               {"server_port", ssPort},
               {"method", method},
               {"password", "pw " + method}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"route",
             {{"rules", {{{"inbound", "ss-in"}, {"outbound", "direct"}}}}, {"final", "node"}}}};
}

// One origin serves every method; each pass builds a new instance on new ports, which is closed at
// the end of the pass.
TEST(ProxyBox, ShadowsocksCarriesATransferIntactForEveryMethod) {
    Origin origin;
    for (const std::string method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
        std::uint16_t mixedPort = freePort();
        std::uint16_t ssPort = freePort();
        RunningBox box(shadowsocksChain(mixedPort, ssPort, method));
        // --socks5-hostname passes "localhost" to the proxy, so the name travels through the
        // shadowsocks chain and is resolved by the core, not by curl.
        CurlResult result =
            curl({"--socks5-hostname", socks(mixedPort)},
                 "http://localhost:" + std::to_string(origin.port()) + "/bytes/2500000");
        EXPECT_EQ(result.exitCode, 0) << method;
        // Compared with EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 2.5 MB
        // bodies. A transfer this size spans many sealed chunks, since each chunk's length is
        // limited to 14 bits.
        EXPECT_TRUE(result.body == payload(2500000)) << method;
    }
}

// A shadowsocks client holds the target's address back for the client's
// first bytes. Through it, a server that speaks first is still reached and
// heard, and a client that sends nothing before it ends still reaches the
// server, which sees it end; also where the client is itself a node's
// shadowsocks inbound, which relays to a second node.
TEST(ProxyBox, ShadowsocksReachesServersThatSpeakFirstAndClientsThatSayNothing) {
    const std::string greeting = "220 ready\r\n";
    // The second pass adds a second node, so the path becomes mixed-in, node, ss-in, node-2,
    // ss-in-2, direct. This exercises a shadowsocks inbound that itself relays through a
    // shadowsocks client.
    for (const bool secondNode : {false, true}) {
        Socket listener = listenOn(0);
        std::promise<std::string> heard;
        // The server handles exactly two connections, one per check below. On each it sends the
        // greeting first, then reads until the peer ends. Only the second connection's bytes are
        // handed to `heard`, because the first connection's client never writes.
        std::thread server([&] {
            for (int i = 0; i < 2; ++i) {
                Socket peer(::accept(listener.fd(), nullptr, nullptr));
                if (!peer.valid()) {
                    return;
                }
                sendAll(peer, greeting);
                std::string bytes = receiveExactly(peer, 1 << 16);
                if (i == 1) {
                    heard.set_value(bytes);
                }
            }
        });
        // Ends the server however the test ends.
        struct Stop {
            const Socket& listener;
            std::thread& server;
            ~Stop() {
                ::shutdown(listener.fd(), SHUT_RDWR);
                server.join();
            }
        } stop{listener, server};
        std::uint16_t mixedPort = freePort();
        std::uint16_t ssPort = freePort();
        Json config = shadowsocksChain(mixedPort, ssPort, "aes-128-gcm");
        if (secondNode) {
            std::uint16_t secondPort = freePort();
            // Copies ss-in (index 1) and node (index 0), then gives each copy a new tag and port.
            // The rules are replaced so that ss-in leaves through node-2, and only ss-in-2 goes
            // direct.
            Json inbound = config["inbounds"][1];
            inbound["tag"] = "ss-in-2";
            inbound["listen_port"] = secondPort;
            config["inbounds"].push_back(inbound);
            Json outbound = config["outbounds"][0];
            outbound["tag"] = "node-2";
            outbound["server_port"] = secondPort;
            config["outbounds"].push_back(outbound);
            config["route"]["rules"] = {{{"inbound", "ss-in"}, {"outbound", "node-2"}},
                                        {{"inbound", "ss-in-2"}, {"outbound", "direct"}}};
        }
        RunningBox box(config);

        // The server speaks first: the greeting must arrive although this client never sends a
        // byte. Assigning an empty Socket at 636 closes it before the next check.
        Socket listening = connectTo(mixedPort);
        ASSERT_TRUE(socks5Connect(listening, portOf(listener))) << secondNode;
        EXPECT_EQ(receiveExactly(listening, greeting.size()), greeting) << secondNode;
        listening = Socket();

        // This client ends its sending side at once. The server must still be reached, answer with
        // the greeting, and then see end of stream, recorded as an empty string in `heard`.
        Socket silent = connectTo(mixedPort);
        ASSERT_TRUE(socks5Connect(silent, portOf(listener))) << secondNode;
        ::shutdown(silent.fd(), SHUT_WR);
        EXPECT_EQ(receiveExactly(silent, 1 << 16), greeting) << secondNode;
        auto ended = heard.get_future();
        // Waits at most 10 s for the server thread to report what it heard, so a lost end of
        // stream fails the test instead of hanging it.
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << secondNode;
        EXPECT_EQ(ended.get(), "") << secondNode;
    }
}

// A way out that cannot be reached fails the client's connection. A direct
// dial fails before the client is answered, so the SOCKS reply says so; a
// shadowsocks client answers first and dials the node with the client's
// first bytes, so it resets the connection: a clean close would look like
// the end of the server's answer.
TEST(ProxyBox, AnUnreachableWayOutFailsTheClientsConnection) {
    // A port with nothing listening, used as the target of the direct dial and as the shadowsocks
    // server.
    const std::uint16_t nobody = freePort();
    const Json shadowsocks = {{"type", "shadowsocks"},   {"tag", "out"},
                              {"server", "127.0.0.1"},   {"server_port", nobody},
                              {"method", "aes-128-gcm"}, {"password", "pw"}};
    const Json direct = {{"type", "direct"}, {"tag", "out"}};
    for (const Json& outbound : {direct, shadowsocks}) {
        // Only the shadowsocks outbound reports success to the SOCKS client before dialing.
        // socks5Connect's result is therefore expected to equal this flag: false for direct, true
        // for shadowsocks.
        const bool answersFirst = outbound["type"] == "shadowsocks";
        std::uint16_t port = freePort();
        RunningBox box({{"log", {{"level", "error"}}},
                        {"inbounds", {mixedInbound("in", port)}},
                        {"outbounds", {outbound}}});
        Socket client = connectTo(port);
        ASSERT_EQ(socks5Connect(client, nobody), answersFirst) << outbound["type"];
        if (!answersFirst) {
            continue;
        }
        // Silent, as a client waiting for a server that speaks first: the
        // node is dialed after the wait for first bytes.
        const timeval limit{10, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        errno = 0;
        EXPECT_EQ(::recv(client.fd(), &byte, 1, 0), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
}

// Rules against the sniffed HTTP Host: direct, a named outbound, block,
// reject and the final outbound; the control API shows each connection's chain
// and rule while it is open.
TEST(ProxyBox, RouteRulesDecideTheOutboundAndConnectionsShowTheChain) {
    Origin origin;
    std::uint16_t port = freePort();
    std::uint16_t relayPort = freePort();
    std::uint16_t apiPort = freePort();
    // The relay outbound sends traffic back into this instance's relay-in, which the first rule
    // sends direct. Sniffing comes second, so every domain rule after it sees the Host header that
    // curl sends.
    Json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds", {mixedInbound("mixed-in", port), mixedInbound("relay-in", relayPort)}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}},
          {{"type", "block"}, {"tag", "block"}},
          {{"type", "socks"},
           {"tag", "relay"},
           {"server", "127.0.0.1"},
           {"server_port", relayPort}},
          {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"relay", "direct"}}}}},
        {"route",
         {{"rules",
           {{{"inbound", "relay-in"}, {"outbound", "direct"}},
            {{"action", "sniff"}},
            {{"domain_suffix", "blocked.test"}, {"outbound", "block"}},
            {{"domain", "reject.test"}, {"action", "reject"}},
            {{"domain_keyword", "relay"}, {"outbound", "proxy"}},
            {{"protocol", "http"}, {"domain", "plain.test"}, {"outbound", "direct"}}}},
          {"final", "direct"}}},
        {"experimental", clashApi(apiPort, "")}};
    RunningBox box(config);

    // `chains` lists the member first, then the group that chose it. "via-relay.test" contains the
    // keyword "relay", matches the proxy selector, and is reported as ["relay", "proxy"].
    struct Case {
        std::string host;
        bool passes;
        std::vector<std::string> chains;
        std::string rule;  // the start of the reported rule
    };
    // "plain.test" needs both the sniffed protocol and the domain. "other.test" matches no rule
    // and reaches "final". The two failing hosts are blocked by suffix and by a reject rule.
    const std::vector<Case> cases = {
        {"plain.test", true, {"direct"}, "=> route(direct)"},
        {"via-relay.test", true, {"relay", "proxy"}, "=> route(proxy)"},
        {"other.test", true, {"direct"}, "final"},
        {"www.blocked.test", false, {}, ""},
        {"reject.test", false, {}, ""},
    };
    for (const auto& c : cases) {
        // The origin's /hold path holds the response, so the connection stays open while the
        // control API is queried. Refused hosts never reach the origin, so they are checked only
        // by curl's exit code.
        auto request = std::async(std::launch::async, [&] {
            return curl({"--socks5", socks(port), "-H", "Host: " + c.host},
                        originUrl(origin, "/hold"));
        });
        if (!c.passes) {
            EXPECT_NE(request.get().exitCode, 0) << c.host;
            continue;
        }
        ASSERT_TRUE(origin.waitForHolds(1)) << c.host;
        Json connections = Json::parse(apiRequest(apiPort, "GET", "/connections").body);
        Json found;
        // Keeps the last connection whose sniffed host matches. The checks that follow include the
        // inbound in "type", so a connection that arrived on relay-in would fail them.
        for (const auto& connection : connections["connections"]) {
            if (connection["metadata"]["host"] == c.host) {
                found = connection;
            }
        }
        ASSERT_TRUE(found.is_object()) << c.host << " in " << connections.dump();
        EXPECT_EQ(found["chains"], Json(c.chains)) << c.host;
        EXPECT_THAT(found["rule"].get<std::string>(), HasSubstr(c.rule)) << c.host;
        EXPECT_EQ(found["metadata"]["type"], "mixed/mixed-in");
        EXPECT_EQ(found["metadata"]["network"], "tcp");
        EXPECT_EQ(found["metadata"]["destinationIP"], "127.0.0.1");
        EXPECT_EQ(found["metadata"]["destinationPort"], std::to_string(origin.port()));
        EXPECT_EQ(found["metadata"]["sourceIP"], "127.0.0.1");
        EXPECT_GT(found["upload"].get<int>(), 0);
        // The id must have the shape of a random (version 4) UUID: "4" leads the third group, and
        // one of 8, 9, a or b leads the fourth.
        EXPECT_TRUE(std::regex_match(
            found["id"].get<std::string>(),
            std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << found["id"];
        // Lets the held response finish, checks that it arrived whole, then rearms the hold for
        // the next case's request.
        origin.release();
        CurlResult result = request.get();
        EXPECT_EQ(result.exitCode, 0) << c.host;
        EXPECT_EQ(result.body, "released");
        origin.holdAgain();
    }
    // The totals are read after every case, so the upload and download of all the cases must be
    // counted by then.
    Json totals = Json::parse(apiRequest(apiPort, "GET", "/connections").body);
    EXPECT_GT(totals["uploadTotal"].get<std::uint64_t>(), 0u);
    EXPECT_GT(totals["downloadTotal"].get<std::uint64_t>(), 0u);
}

// A reject rule answers a SOCKS5 client "connection not allowed" (2) and
// resets; with the method "drop" it closes without an answer. A matching
// route-options rule leaves the decision to the rules after it.
TEST(ProxyBox, RejectRulesRefuseOrDropAndRouteOptionsPassOn) {
    std::uint16_t port = freePort();
    // Port 1001 first matches a route-options rule, which decides nothing, so the reject rule
    // after it applies. Port 1002 is rejected with the drop method.
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("mixed-in", port)}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                   {"route",
                    {{"rules",
                      {{{"port", 1001}, {"action", "route-options"}},
                       {{"port", 1001}, {"action", "reject"}},
                       {{"port", 1002}, {"action", "reject"}, {"method", "drop"}}}}}}};
    RunningBox box(config);
    const std::string methodChosen("\x05\x00", 2);
    struct Case {
        std::uint16_t port;
        std::string answer;
    };
    // For 1001 the expected answer is the method reply, then a 10-byte failure reply: version 5,
    // code 2, reserved 0, IPv4 type 1, and an all-zero address and port. For 1002 only the method
    // reply comes before the close.
    const std::vector<Case> cases = {
        {1001, methodChosen + std::string("\x05\x02\x00\x01\0\0\0\0\0\0", 10)},
        {1002, methodChosen},
    };
    for (const auto& c : cases) {
        Socket peer = connectTo(port);
        ASSERT_TRUE(peer.valid());
        // No authentication, then CONNECT 127.0.0.1:port.
        std::string request("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
        request += static_cast<char>(c.port >> 8);
        request += static_cast<char>(c.port & 0xFF);
        ASSERT_TRUE(sendAll(peer, request));
        // 64 bytes are asked for, so an exact shorter answer means the read ended after those
        // bytes.
        EXPECT_EQ(receiveExactly(peer, 64), c.answer) << c.port;
    }
}

TEST(ProxyBox, ControlApiSwitchesSelectorsAndAnswersInTheClashShapes) {
    Origin origin;
    std::uint16_t port = freePort();
    std::uint16_t apiPort = freePort();
    const std::string secret = "0123456789abcdef";
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("mixed-in", port)}},
                   {"outbounds",
                    {{{"type", "selector"},
                      {"tag", "proxy"},
                      {"outbounds", {"node-a", "node-b"}},
                      {"default", "node-b"}},
                     {{"type", "direct"}, {"tag", "node-a"}},
                     {{"type", "direct"}, {"tag", "node-b"}},
                     {{"type", "block"}, {"tag", "block"}}}},
                   {"experimental", clashApi(apiPort, secret)}};
    RunningBox box(config);

    // Every call through `get` carries the secret. The calls at 823 to 825 go without a secret or
    // with a wrong one, and must get 401 with the message shown.
    auto get = [&](const std::string& target) {
        return apiRequest(apiPort, "GET", target, secret);
    };
    EXPECT_EQ(apiRequest(apiPort, "GET", "/version").status, 401);
    EXPECT_EQ(apiRequest(apiPort, "GET", "/proxies", "wrong").status, 401);
    EXPECT_EQ(apiRequest(apiPort, "GET", "/proxies").json(), Json({{"message", "Unauthorized"}}));
    EXPECT_EQ(get("/").json(), Json({{"hello", "clash"}}));
    Json version = get("/version").json();
    EXPECT_THAT(version["version"].get<std::string>(), HasSubstr("1.13.14"));
    EXPECT_EQ(version["premium"], true);

    // The order matters: GLOBAL comes first, then the outbounds in configuration order.
    // nlohmann::ordered_json keeps the order of the reply's keys for this comparison.
    Json proxies = Json::parse(get("/proxies").body)["proxies"];
    std::vector<std::string> names;
    for (const auto& [name, info] : proxies.items()) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"GLOBAL", "proxy", "node-a", "node-b", "block"}));
    EXPECT_EQ(proxies["GLOBAL"]["type"], "Fallback");
    EXPECT_EQ(proxies["GLOBAL"]["now"], "proxy");
    EXPECT_EQ(proxies["GLOBAL"]["all"], Json({"proxy"}));
    EXPECT_EQ(proxies["proxy"]["type"], "Selector");
    // The configured default, node-b, is in use before any switch.
    EXPECT_EQ(proxies["proxy"]["now"], "node-b");
    EXPECT_EQ(proxies["proxy"]["all"], Json({"node-a", "node-b"}));
    EXPECT_EQ(proxies["node-a"]["type"], "Direct");
    EXPECT_EQ(proxies["block"]["type"], "Reject");
    EXPECT_EQ(proxies["node-a"]["history"], Json::array());

    struct Put {
        std::string target;
        std::string body;
        int status;
        std::string message;
    };
    // Applied in order. Only the first switches the selector; each later failure must leave node-a
    // chosen, which 867 checks. The third body is cut-off JSON.
    const std::vector<Put> puts = {
        {"/proxies/proxy", R"({"name": "node-a"})", 204, ""},
        {"/proxies/proxy", R"({"name": "nowhere"})", 400, "Selector update error: not found"},
        {"/proxies/proxy", R"({"name": )", 400, "Body invalid"},
        {"/proxies/node-a", R"({"name": "node-b"})", 400, "Must be a Selector"},
        {"/proxies/missing", R"({"name": "node-b"})", 404, "Resource not found"},
    };
    for (const auto& put : puts) {
        ApiReply reply = apiRequest(apiPort, "PUT", put.target, secret, put.body);
        EXPECT_EQ(reply.status, put.status) << put.target << " " << put.body;
        if (!put.message.empty()) {
            EXPECT_EQ(reply.json()["message"], put.message) << put.body;
        }
    }
    EXPECT_EQ(get("/proxies/proxy").json()["now"], "node-a");
    // "%2D" is a hyphen, so the name in the path must be percent-decoded before the lookup.
    EXPECT_EQ(get("/proxies/node%2Da").json()["name"], "node-a");

    // A new connection goes through the member now chosen.
    auto request = std::async(std::launch::async, [&] {
        return curl({"--socks5", socks(port)}, originUrl(origin, "/hold"));
    });
    ASSERT_TRUE(origin.waitForHolds(1));
    Json connections = get("/connections").json()["connections"];
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0]["chains"], Json({"node-a", "proxy"}));
    EXPECT_EQ(connections[0]["rule"], "final");
    // DELETE closes it.
    EXPECT_EQ(apiRequest(apiPort, "DELETE", "/connections", secret).status, 204);
    // DELETE closes the held connection, so curl ends without the "released" body. The origin is
    // released afterwards so its side does not stay held.
    EXPECT_NE(request.get().body, "released");
    origin.release();

    // Delay tests: an answer, a refusal and a time limit.
    std::string url = originUrl(origin, "/bytes/10");
    // A successful delay test reports at least 1 ms and adds one entry to the tested group's
    // history.
    ApiReply delay = get("/proxies/proxy/delay?url=" + url + "&timeout=5000");
    EXPECT_EQ(delay.status, 200);
    EXPECT_GE(delay.json()["delay"].get<int>(), 1);
    EXPECT_EQ(get("/proxies/proxy").json()["history"].size(), 1u);
    // Listens on port 0 to learn a free port, then closes it, so the delay test's connection is
    // refused (503).
    Socket closed = listenOn(0);
    std::uint16_t closedPort = portOf(closed);
    closed = Socket();
    ApiReply refused =
        get("/proxies/node-a/delay?url=http://127.0.0.1:" + std::to_string(closedPort) +
            "/&timeout=5000");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.json()["message"], "An error occurred in the delay test");
    // This socket listens but never answers. It is kept until the end of the test, so the 300 ms
    // limit expires and gives 504.
    Socket silent = listenOn(0);
    ApiReply timeout =
        get("/proxies/node-a/delay?url=http://127.0.0.1:" + std::to_string(portOf(silent)) +
            "/&timeout=300");
    EXPECT_EQ(timeout.status, 504);
    EXPECT_EQ(timeout.json()["message"], "Timeout");

    // /traffic streams one {"up", "down"} line per second, chunked.
    Socket traffic = connectTo(apiPort);
    sendAll(traffic,
            "GET /traffic HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + secret + "\r\n\r\n");
    std::string stream;
    while (stream.find("\"down\"") == std::string::npos) {
        std::string more = receiveExactly(traffic, 1);
        if (more.empty()) {
            break;
        }
        stream += more;
    }
    EXPECT_THAT(stream, HasSubstr("Transfer-Encoding: chunked"));
    EXPECT_THAT(stream, HasSubstr("{\"up\":"));

    // Over WebSocket, /connections pushes snapshots; the secret may come as ?token=.
    boost::asio::io_context io;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket(io);
    socket.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), apiPort});
    // The secret goes in ?token= because this handshake sends no Authorization header.
    // interval=100 asks for a snapshot every 100 ms.
    socket.handshake("127.0.0.1", "/connections?interval=100&token=" + secret);
    boost::beast::flat_buffer message;
    socket.read(message);
    Json snapshot = Json::parse(boost::beast::buffers_to_string(message.data()));
    EXPECT_TRUE(snapshot["connections"].is_array());
    EXPECT_TRUE(snapshot.contains("downloadTotal"));
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> wrongToken(io);
    wrongToken.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), apiPort});
    boost::system::error_code error;
    // With a wrong token the upgrade is refused, so the handshake reports an error instead of
    // throwing.
    wrongToken.handshake("127.0.0.1", "/connections?token=wrong", error);
    EXPECT_TRUE(error);
}

TEST(ProxyBox, CacheFileKeepsTheSelectorChoiceUntilTheConfigurationNamesAnotherDefault) {
    TempDir dir;
    std::uint16_t apiPort = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"outbounds",
                    {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"a", "b", "c"}}},
                     {{"type", "direct"}, {"tag", "a"}},
                     {{"type", "direct"}, {"tag", "b"}},
                     {{"type", "direct"}, {"tag", "c"}}}},
                   {"experimental", clashApi(apiPort, "s")}};
    // The cache file sits in a temporary directory, so each test run starts without a stored
    // choice.
    config["experimental"]["cache_file"] = {{"enabled", true},
                                            {"path", (dir.path() / "cache.db").string()}};
    // One run of the instance: the member in use, then (when given) a choice
    // that the cache file keeps for the runs after it.
    auto runOnce = [&](const std::string& inUse, const std::string& choice = "") {
        RunningBox box(config);
        EXPECT_EQ(apiRequest(apiPort, "GET", "/proxies/proxy", "s").json()["now"], inUse);
        if (!choice.empty()) {
            EXPECT_EQ(apiRequest(apiPort, "PUT", "/proxies/proxy", "s",
                                 R"({"name": ")" + choice + R"("})")
                          .status,
                      204);
        }
    };
    // With no default, the first member "a" is in use. The choice "c" must then survive a restart.
    runOnce("a", "c");
    runOnce("c");
    // A configuration that names another default since the choice was made
    // is the newer word: its default is used, and a choice made against it
    // is kept again.
    config["outbounds"][0]["default"] = "b";
    runOnce("b", "a");
    runOnce("a");
    // A member that the configuration no longer lists falls back to the default.
    config["outbounds"][0]["outbounds"] = {"b", "c"};
    config["outbounds"].erase(1);
    runOnce("b");
}

TEST(ProxyBox, AFailedStartReleasesWhatItOpened) {
    std::uint16_t first = freePort();
    // Holds the second inbound's port for the whole test, so that inbound's bind fails after the
    // first inbound has already bound.
    Socket taken = listenOn(0);
    std::uint16_t second = portOf(taken);
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("first", first), mixedInbound("second", second)}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
    auto box = proxy::Box::create(std::stop_token(), proxy::decodeOptions(config.dump()));
    try {
        box->start();
        FAIL() << "the start succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("listen tcp 127.0.0.1:" + std::to_string(second) +
                                            ": bind: address already in use"));
    }
    // After the failed start, the first port must refuse connections and be free to bind again.
    // close() is still called on the failed instance.
    EXPECT_FALSE(connectTo(first).valid());
    EXPECT_TRUE(listenOn(first).valid());
    box->close();
}

TEST(ProxyBox, AStopRequestClosesTheListeners) {
    std::uint16_t port = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("in", port)}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
    RunningBox box(config);
    ASSERT_TRUE(connectTo(port).valid());
    box.requestStop();
    bool closed = false;
    // Polls up to 200 times, 20 ms apart (about 4 s), for the listener to stop accepting after the
    // stop request.
    for (int i = 0; i < 200 && !closed; ++i) {
        closed = !connectTo(port).valid();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed);
}

// Connections open at once are spread over the instance's threads: the control
// API lists and closes every one of them, and closing the instance with
// connections open ends them and returns.
TEST(ProxyBox, ConnectionsOnEveryThreadAreListedAndClosed) {
    Origin origin;
    std::uint16_t port = freePort();
    std::uint16_t apiPort = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("in", port)}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                   {"experimental", clashApi(apiPort, "")}};
    // Held through a pointer so the instance can be closed in the middle of the test, with
    // connections still open (1051).
    auto box = std::make_unique<RunningBox>(config);
    constexpr int kHeld = 6;
    auto holdAll = [&] {
        std::vector<std::future<CurlResult>> requests;
        for (int i = 0; i < kHeld; ++i) {
            // Six concurrent held requests, enough for the connections to land on more than one of
            // the instance's threads.
            requests.push_back(std::async(std::launch::async, [&] {
                return curl({"--socks5", socks(port)}, originUrl(origin, "/hold"));
            }));
        }
        return requests;
    };

    auto requests = holdAll();
    ASSERT_TRUE(origin.waitForHolds(kHeld));
    Json connections = Json::parse(apiRequest(apiPort, "GET", "/connections").body)["connections"];
    std::set<std::string> ids;
    for (const auto& connection : connections) {
        ids.insert(connection["id"].get<std::string>());
    }
    // Counting distinct ids shows that every held connection is listed exactly once. This
    // instance's API has no secret, so DELETE is sent without one.
    EXPECT_EQ(ids.size(), std::size_t{kHeld}) << connections.dump();
    EXPECT_EQ(apiRequest(apiPort, "DELETE", "/connections").status, 204);
    for (auto& request : requests) {
        EXPECT_NE(request.get().body, "released");
    }
    origin.release();

    origin.holdAgain();
    requests = holdAll();
    ASSERT_TRUE(origin.waitForHolds(kHeld));
    // Destroying the RunningBox closes the instance. That must end the six held connections and
    // return; the futures then resolve without the "released" body.
    box.reset();
    for (auto& request : requests) {
        EXPECT_NE(request.get().body, "released");
    }
    origin.release();
}

// The connected TCP sockets of this process whose local (or, with `local`
// false, peer) port is `port`; a listener has no peer and is never among them.
std::vector<int> connectedSocketsWithPort(std::uint16_t port, bool local) {
    std::vector<int> found;
    // Every fd of this process is checked, not only sockets. getsockopt fails on non-sockets,
    // including the directory's own fd, and getpeername fails on listeners, so both are skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int type = 0;
        socklen_t typeSize = sizeof type;
        sockaddr_in self{};
        sockaddr_in peer{};
        socklen_t selfSize = sizeof self;
        socklen_t peerSize = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfSize) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) {
            continue;
        }
        const sockaddr_in& side = local ? self : peer;
        // Only IPv4 sockets are compared. The port is converted from network order before the
        // comparison.
        if (side.sin_family == AF_INET && ntohs(side.sin_port) == port) {
            found.push_back(fd);
        }
    }
    return found;
}

// Small writes of interactive protocols leave at once on both sides of a
// proxied connection (no Nagle delay): the accepted side inherits the option
// from its listener, the dialed side gets it when it is made.
TEST(ProxyBox, BothSidesOfAConnectionSendSmallWritesAtOnce) {
    Origin origin;
    std::uint16_t port = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds", {mixedInbound("in", port)}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}};
    RunningBox box(config);
    auto request = std::async(std::launch::async, [&] {
        return curl({"--socks5", socks(port)}, originUrl(origin, "/hold"));
    });
    ASSERT_TRUE(origin.waitForHolds(1));
    auto noDelay = [](int fd) {
        int value = 0;
        socklen_t size = sizeof value;
        return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 && value != 0;
    };
    // curl runs in another process, so the only socket here with the proxy's local port is the
    // instance's accepted one. The origin's accepted socket has the origin port locally, not as
    // its peer, so only the instance's dialed socket matches on the peer side.
    std::vector<int> accepted = connectedSocketsWithPort(port, true);
    std::vector<int> dialed = connectedSocketsWithPort(origin.port(), false);
    ASSERT_EQ(accepted.size(), 1u);
    ASSERT_EQ(dialed.size(), 1u);
    EXPECT_TRUE(noDelay(accepted.front()));
    EXPECT_TRUE(noDelay(dialed.front()));
    origin.release();
    EXPECT_EQ(request.get().body, "released");
}

// Garbage, a wrong shadowsocks key and truncated frames close only their own
// connection: one held open meanwhile finishes intact, and new ones work.
TEST(ProxyBox, BadPeersCloseOnlyTheirOwnConnection) {
    Origin origin;
    std::uint16_t port = freePort();
    std::uint16_t ssPort = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"inbounds",
                    {mixedInbound("mixed-in", port),
                     {{"type", "shadowsocks"},
                      {"tag", "ss-in"},
                      {"listen", "127.0.0.1"},
                      {"listen_port", ssPort},
                      {"method", "aes-256-gcm"},
                      {"password", "right"}}}},
                   {"outbounds",
                    {{{"type", "direct"}, {"tag", "direct"}},
                     {{"type", "shadowsocks"},
                      {"tag", "wrong-key"},
                      {"server", "127.0.0.1"},
                      {"server_port", ssPort},
                      {"method", "aes-256-gcm"},
                      {"password", "wrong"}}}},
                   {"route", {{"rules", {{{"domain", "wrong.test"}, {"outbound", "wrong-key"}}}}}}};
    RunningBox box(config);
    // Held open while the bad peers run, so a crash or a shared failure would show up as this
    // request not finishing with "released".
    auto held = std::async(std::launch::async, [&] {
        return curl({"--socks5", socks(port)}, originUrl(origin, "/hold"));
    });
    ASSERT_TRUE(origin.waitForHolds(1));

    const std::vector<std::pair<std::uint16_t, std::string>> garbage = {
        {port, std::string("\x05\x01\x00\x05\x01\x00\x09", 7)},      // unknown address type
        {port, std::string("\x05\x00", 2)},                          // no methods, then EOF
        {port, std::string("\x04\x01\x00\x50\x7f\x00\x00\x01", 8)},  // user id never ends
        {port, "GARBAGE / HTTP/9.9\r\n\r\n"},                        // not a request
        {port, "GET /relative HTTP/1.1\r\nHost: x\r\n\r\n"},         // not a proxy request
        {ssPort, std::string(64, 'x')},                              // wrong key
        {ssPort, std::string(10, 'y')},                              // truncated salt
    };
    for (const auto& [target, bytes] : garbage) {
        Socket peer = connectTo(target);
        ASSERT_TRUE(peer.valid());
        // Each peer sends its bytes and ends its sending side, then reads until the read ends. A
        // long answer would mean the instance kept serving the broken connection.
        sendAll(peer, bytes);
        ::shutdown(peer.fd(), SHUT_WR);
        std::string answer = receiveExactly(peer, 1 << 16);
        EXPECT_LT(answer.size(), 1000u) << "the connection stayed open";
    }
    // Our client with the wrong key is refused by our server, which reads on
    // until the client gives up (here after two seconds).
    CurlResult wrong = curl({"--socks5-hostname", socks(port), "--max-time", "2"},
                            "http://wrong.test:" + std::to_string(origin.port()) + "/bytes/10");
    EXPECT_NE(wrong.body, payload(10));

    CurlResult fresh = curl({"--socks5", socks(port)}, originUrl(origin, "/bytes/5000"));
    EXPECT_TRUE(fresh.body == payload(5000));
    origin.release();
    CurlResult first = held.get();
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.body, "released");
}

// A DNS server on 127.0.0.1 over UDP or TCP: the names in `records` answer
// 127.0.0.1, every other name NXDOMAIN.
class DnsPeer {
public:
    // Binds port 0 on loopback and reads back the assigned port with getsockname. The serving
    // thread starts last, after _port and the socket are ready.
    DnsPeer(bool tcp, std::vector<std::string> names) : _tcp(tcp), _names(std::move(names)) {
        _fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        if (tcp) {
            ::listen(_fd, 16);
        }
        _thread = std::thread([this] { _tcp ? serveTcp() : serveUdp(); });
    }
    // Shutting down and closing the socket wakes the blocked recvfrom or accept, so the thread's
    // loop returns before join.
    ~DnsPeer() {
        ::shutdown(_fd, SHUT_RDWR);
        ::close(_fd);
        _thread.join();
    }
    std::uint16_t port() const { return _port; }

private:
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) const {
        auto parsed = proxy::dns::parseQuery(query);
        bool known =
            parsed && std::find(_names.begin(), _names.end(), parsed->second.name) != _names.end();
        std::vector<boost::asio::ip::address> addresses;
        if (known) {
            addresses.push_back(boost::asio::ip::make_address("127.0.0.1"));
        }
        return proxy::dns::buildResponse(
            query, known ? proxy::dns::kRcodeNoError : proxy::dns::kRcodeNameError, addresses, 60);
    }
    void serveUdp() {
        std::vector<std::uint8_t> buffer(4096);
        while (true) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(_fd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            // A zero or failed read happens only after the destructor's shutdown, and ends the
            // thread.
            if (n <= 0) {
                return;
            }
            auto reply = answer({buffer.begin(), buffer.begin() + n});
            ::sendto(_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    }
    // Handles one query per connection. The client is closed when the loop moves on.
    void serveTcp() {
        while (true) {
            Socket client(::accept(_fd, nullptr, nullptr));
            if (!client.valid()) {
                return;
            }
            // DNS over TCP frames each message with a 2-byte big-endian length: the bytes 0x00
            // 0x1D mean 29 bytes follow. A connection that ends before the prefix is skipped.
            std::string length = receiveExactly(client, 2);
            if (length.size() < 2) {
                continue;
            }
            std::string query = receiveExactly(client, static_cast<std::uint8_t>(length[0]) << 8 |
                                                           static_cast<std::uint8_t>(length[1]));
            auto reply = answer({query.begin(), query.end()});
            std::string framed = {static_cast<char>(reply.size() >> 8),
                                  static_cast<char>(reply.size() & 0xFF)};
            framed.append(reply.begin(), reply.end());
            sendAll(client, framed);
        }
    }

    bool _tcp;
    std::vector<std::string> _names;
    int _fd;
    std::uint16_t _port = 0;
    std::thread _thread;
};

// Asks for `name` through the SOCKS5 port `proxyPort` as DNS over TCP to
// 127.0.0.1:53; returns the answer's addresses (empty on any failure).
std::vector<std::string> queryThroughSocks(std::uint16_t proxyPort, const std::string& name) {
    Socket peer = connectTo(proxyPort);
    // No-authentication greeting. Its 2-byte method reply is read and not checked.
    sendAll(peer, std::string("\x05\x01\x00", 3));
    receiveExactly(peer, 2);
    sendAll(peer, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x35", 10));
    if (receiveExactly(peer, 10).size() != 10) {
        return {};
    }
    // A query for A records with id 7, sent with the same 2-byte length prefix that the TCP peer
    // uses.
    auto query = proxy::dns::buildQuery(7, {name, proxy::dns::kTypeA});
    std::string framed = {static_cast<char>(query.size() >> 8),
                          static_cast<char>(query.size() & 0xFF)};
    framed.append(query.begin(), query.end());
    sendAll(peer, framed);
    std::string length = receiveExactly(peer, 2);
    if (length.size() < 2) {
        return {};
    }
    std::string reply = receiveExactly(
        peer, static_cast<std::uint8_t>(length[0]) << 8 | static_cast<std::uint8_t>(length[1]));
    std::vector<std::string> out;
    // An NXDOMAIN reply carries no addresses, so the result is empty.
    for (const auto& address :
         proxy::dns::parseResponse(std::vector<std::uint8_t>(reply.begin(), reply.end()))
             .addresses) {
        out.push_back(address.to_string());
    }
    return out;
}

TEST(ProxyBox, DnsServersAndRulesResolveTheDomainsOfDirectConnections) {
    Origin origin;
    DnsPeer udp(false, {"svc.test"});
    DnsPeer tcp(true, {"www.tcp.test"});
    TempDir dir;
    std::uint16_t port = freePort();
    std::string log = (dir.path() / "proxy.log").string();
    Json config = {
        {"log", {{"level", "info"}, {"output", log}}},
        {"dns",
         {{"servers",
           {{{"type", "udp"},
             {"tag", "udp-dns"},
             {"server", "127.0.0.1"},
             {"server_port", udp.port()}},
            {{"tag", "tcp-dns"}, {"address", "tcp://127.0.0.1:" + std::to_string(tcp.port())}},
            {{"type", "local"}, {"tag", "local"}}}},
          {"rules", {{{"domain_suffix", "tcp.test"}, {"server", "tcp-dns"}}}},
          {"final", "udp-dns"}}},
        {"inbounds", {mixedInbound("mixed-in", port)}},
        {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
        {"route", {{"rules", {{{"port", 53}, {"action", "hijack-dns"}}}}}}};
    RunningBox box(config);
    std::string suffix = ":" + std::to_string(origin.port()) + "/bytes/1000";
    struct Case {
        std::string host;
        bool passes;
    };
    // "svc.tcp.test" is known only to the UDP peer, but the rule sends it to the TCP peer, so it
    // must fail. "missing.test" fails at the UDP peer and is logged.
    for (const Case& c : std::vector<Case>{{"svc.test", true},
                                           {"www.tcp.test", true},
                                           {"svc.tcp.test", false},
                                           {"missing.test", false}}) {
        CurlResult result = curl({"--socks5-hostname", socks(port)}, "http://" + c.host + suffix);
        EXPECT_EQ(result.exitCode == 0 && result.body == payload(1000), c.passes) << c.host;
    }
    EXPECT_THAT(readFile(log), HasSubstr("lookup missing.test: no such host"));
    // hijack-dns answers DNS over TCP itself, through the same servers.
    EXPECT_EQ(queryThroughSocks(port, "svc.test"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(queryThroughSocks(port, "www.tcp.test"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(queryThroughSocks(port, "missing.test").empty());
}

TEST(ProxyBox, RuleSetsInlineLocalAndRemoteMatchAndRemoteOnesAreCached) {
    Origin origin;
    // A source-format rule set served by the origin, which the "remote" entry downloads through
    // the direct outbound.
    origin.serve("/remote.json",
                 R"({"version": 1, "rules": [{"domain_suffix": ["remote.test"]}]})");
    // The local binary rule set is read from the directory named by this environment variable,
    // which must be set.
    const char* data = std::getenv("KENVOR_TESTDATA");
    ASSERT_NE(data, nullptr);
    TempDir dir;
    std::uint16_t port = freePort();
    Json config = {
        {"log", {{"level", "warn"}}},
        {"inbounds", {mixedInbound("mixed-in", port)}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}}},
        {"route",
         {{"rule_set",
           {{{"type", "inline"}, {"tag", "inline"}, {"rules", {{{"domain", "inline.test"}}}}},
            {{"type", "local"},
             {"tag", "bilibili"},
             {"path", std::string(data) + "/rule-sets/geosite-bilibili.srs"}},
            {{"type", "remote"},
             {"tag", "remote"},
             {"format", "source"},
             {"url", originUrl(origin, "/remote.json")},
             {"download_detour", "direct"}}}},
          {"rules",
           {{{"action", "sniff"}},
            {{"rule_set", {"inline", "bilibili", "remote"}}, {"outbound", "block"}}}}}},
        {"experimental",
         {{"cache_file", {{"enabled", true}, {"path", (dir.path() / "cache.db").string()}}}}}};
    // Each blocked host must match exactly one of the three sets through the sniffed Host header.
    // "other.test" matches none and must pass.
    auto check = [&] {
        for (const auto& [host, passes] :
             std::vector<std::pair<std::string, bool>>{{"inline.test", false},
                                                       {"www.bilibili.com", false},
                                                       {"a.remote.test", false},
                                                       {"other.test", true}}) {
            CurlResult result = curl({"--socks5", socks(port), "-H", "Host: " + host},
                                     originUrl(origin, "/bytes/100"));
            EXPECT_EQ(result.exitCode == 0 && result.body == payload(100), passes) << host;
        }
    };
    {
        RunningBox box(config);
        check();
    }
    // The next start takes the remote set from the cache file: its address
    // answers nothing now.
    config["route"]["rule_set"][2]["url"] = "http://127.0.0.1:1/remote.json";
    {
        RunningBox box(config);
        check();
    }
    // A remote set that was never downloaded and cannot be makes the start fail.
    config["route"]["rule_set"][2]["tag"] = "uncached";
    config["route"]["rules"][1]["rule_set"] = {"inline", "bilibili", "uncached"};
    auto box = proxy::Box::create(std::stop_token(), proxy::decodeOptions(config.dump()));
    EXPECT_THROW(
        {
            try {
                // The inner catch checks that the message names the set, then rethrows so that
                // EXPECT_THROW still sees the exception.
                box->start();
            } catch (const std::runtime_error& error) {
                EXPECT_THAT(error.what(), HasSubstr("rule-set[uncached]"));
                throw;
            }
        },
        std::runtime_error);
    box->close();
}

TEST(ProxyBox, UrlTestGroupsMoveToTheMemberThatAnswers) {
    Origin origin;
    std::uint16_t apiPort = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"outbounds",
                    {{{"type", "urltest"},
                      {"tag", "auto"},
                      {"outbounds", {"dead", "alive"}},
                      {"url", originUrl(origin, "/bytes/1")},
                      {"interval", "1m"}},
                     {{"type", "block"}, {"tag", "dead"}},
                     {{"type", "direct"}, {"tag", "alive"}}}},
                   {"experimental", clashApi(apiPort, "")}};
    RunningBox box(config);
    Json group;
    // Polls up to 200 times, 50 ms apart (about 10 s), for the group to leave its first member,
    // which is the block outbound.
    for (int i = 0; i < 200; ++i) {
        group = apiRequest(apiPort, "GET", "/proxies/auto").json();
        if (group["now"] == "alive") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(group["type"], "URLTest");
    EXPECT_EQ(group["now"], "alive");
    EXPECT_EQ(group["all"], Json({"dead", "alive"}));
    Json alive = apiRequest(apiPort, "GET", "/proxies/alive").json();
    ASSERT_EQ(alive["history"].size(), 1u);
    EXPECT_GE(alive["history"][0]["delay"].get<int>(), 1);
    // The block member fails its test and records no delay, so its history stays empty. The member
    // that answered has exactly one entry.
    EXPECT_EQ(apiRequest(apiPort, "GET", "/proxies/dead").json()["history"], Json::array());
}

// Delay tests over HTTPS check the origin's certificate and name.
TEST(ProxyBox, DelayTestsSpeakHttpsAndCheckTheCertificate) {
    TlsOrigin origin;
    ::setenv("SSL_CERT_FILE", origin.caFile().c_str(), 1);
    std::uint16_t apiPort = freePort();
    Json config = {{"log", {{"level", "warn"}}},
                   {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
                   {"experimental", clashApi(apiPort, "")}};
    RunningBox box(config);
    std::string port = std::to_string(origin.port());
    ApiReply named = apiRequest(
        apiPort, "GET", "/proxies/direct/delay?url=https://localhost:" + port + "/&timeout=5000");
    EXPECT_EQ(named.status, 200) << named.body;
    // The certificate does not name the address.
    ApiReply address = apiRequest(
        apiPort, "GET", "/proxies/direct/delay?url=https://127.0.0.1:" + port + "/&timeout=5000");
    EXPECT_EQ(address.status, 503) << address.body;
}

}  // namespace
}  // namespace kenvor::test
