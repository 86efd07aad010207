/*
 * Exercises ClashApiClient against a recording loopback peer and against two real proxy processes.
 * ScriptedServer logs each request's method, target, headers and body, and replies with a scripted
 * status and body, never answers, or answers a fixed reply set by answer(). wait() drives a QCoro
 * task to its end, and raised() turns the exception a task throws into a prefixed string so a test
 * can check which kind it was. The fixture starts the exit process before the client process and
 * makes up to three attempts. Each attempt picks fresh free ports.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdlib>
#include <memory>

#include "app/core/api_client.h"
#include "app/tunnel/clash_api_client.h"
#include "scripted_server.h"
#include "tests/app/service/wait.h"
#include "tests/support/loopback.h"

// The control-API client against a scripted loopback peer (statuses, bodies,
// silence, closing) and against kenvor-proxy carrying real traffic.

namespace kenvor {
namespace {

using test::ScriptedServer;
using test::wait;
using test::waitUntil;
using Totals = std::optional<std::pair<qint64, qint64>>;

// Clients are handed out as shared_ptr so that the lifetime test can watch one through a weak_ptr.
// The default secret is used where the test does not look at authorization.
std::shared_ptr<ClashApiClient> clientFor(quint16 port, const QString& secret = "s3cret") {
    return std::make_shared<ClashApiClient>(
        ClashApiEndpoint{QStringLiteral("127.0.0.1"), port, secret});
}

// The exception a task raised, as its type name for messages, or "" when it
// raised none.
template <typename T>
std::string raised(QCoro::Task<T>&& task) {
    // Catch clauses are tried in order, so the two specific error kinds are matched before the
    // std::exception fallback; a task that returns normally yields an empty string.
    try {
        wait(task);
        return {};
    } catch (const TransportError& error) {
        return "TransportError: " + std::string(error.what());
    } catch (const DecodeError& error) {
        return "DecodeError: " + std::string(error.what());
    } catch (const std::exception& error) {
        return "other: " + std::string(error.what());
    }
}

// Each of the four calls maps to one request: ready to GET /version, selection to GET /proxies,
// selectNode to PUT /proxies/proxy and proxiedTotals to GET /connections. PUT gets 204 and
// everything else gets "{}".
TEST(ClashApiClientRequests, CarryTheSecretAndSendTheChoiceAsJsonOverOneConnection) {
    ScriptedServer server;
    server.script([](const ScriptedServer::Request& request) -> ScriptedServer::Reply {
        if (request.method == "PUT") {
            return {204, {}};
        }
        return {200, "{}"};
    });
    const auto client = clientFor(server.port(), QStringLiteral("c0ffee"));
    EXPECT_TRUE(wait(client->ready()));
    // The result is discarded; only the request it sends is checked.
    wait(client->selection());
    EXPECT_TRUE(wait(client->selectNode(QStringLiteral("香港 01"))));
    // A "{}" body has no connections, so the totals are present and zero rather than absent.
    EXPECT_EQ(wait(client->proxiedTotals()), (Totals{{0, 0}}));

    const QList<ScriptedServer::Request>& requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    const std::vector<std::pair<QByteArray, QByteArray>> expected = {{"GET", "/version"},
                                                                     {"GET", "/proxies"},
                                                                     {"PUT", "/proxies/proxy"},
                                                                     {"GET", "/connections"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ScriptedServer::Request& request = requests[static_cast<qsizetype>(i)];
        EXPECT_EQ(request.method, expected[i].first);
        EXPECT_EQ(request.target, expected[i].second);
        EXPECT_EQ(request.headers.value("authorization"), "Bearer c0ffee");
        // Only the PUT carries a body, so only it carries a content type.
        EXPECT_EQ(request.headers.contains("content-type"), request.method == "PUT");
    }
    EXPECT_EQ(requests[2].headers.value("content-type"), "application/json");
    // The body is compared as parsed JSON so spacing and key order do not matter, and the
    // non-ASCII name must survive the round trip.
    EXPECT_EQ(Json::parse(requests[2].body.toStdString()), (Json{{"name", "香港 01"}}));
    // One HTTP client for the client's life: the connection is kept and reused.
    EXPECT_EQ(server.connections(), 1);
}

// Even with an empty secret the header keeps the scheme and its trailing space.
TEST(ClashApiClientRequests, AnEmptySecretStillSendsTheBearerScheme) {
    ScriptedServer server;
    const auto client = clientFor(server.port(), QString());
    EXPECT_TRUE(wait(client->ready()));
    // ready alone sends exactly one request.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].headers.value("authorization"), "Bearer ");
}

// The codes split the calls: ready, selection and proxiedTotals succeed only on exactly 200, while
// selectNode accepts any 2xx, so 201, 204 and 299 pass only for the PUT. On other statuses
// proxiedTotals returns nullopt instead of throwing. On 200 the one connection through node-a
// gives {3, 4}.
TEST(ClashApiClientRequests, TheStatusDecidesEachAnswer) {
    const QByteArray proxies = R"({"proxies": {"proxy": {"now": "node-a"}}})";
    const QByteArray connections =
        R"({"connections": [{"id": "1", "upload": 3, "download": 4, "chains": ["node-a"]}]})";
    ScriptedServer server;
    int status = 200;
    server.script([&](const ScriptedServer::Request& request) -> ScriptedServer::Reply {
        return {status, request.target == "/proxies" ? proxies : connections};
    });
    for (int code : {200, 201, 204, 299, 400, 401, 404, 500, 503}) {
        status = code;
        // A new client per code keeps totals seen in one round out of the next.
        const auto client = clientFor(server.port());
        EXPECT_EQ(wait(client->ready()), code == 200) << code;
        EXPECT_EQ(wait(client->selectNode(QStringLiteral("node-a"))), code >= 200 && code <= 299)
            << code;
        const std::optional<ProxySelection> selection = wait(client->selection());
        EXPECT_EQ(selection.has_value(), code == 200) << code;
        EXPECT_EQ(wait(client->proxiedTotals()), (code == 200 ? Totals{{3, 4}} : std::nullopt))
            << code;
    }
}

// The selected name is the "proxy" group's "now", or "auto" when it is missing or null. The
// resolved name is the "now" of the entry with that name, if that entry is an object with a string
// "now". A missing or non-object entry, or a non-string "now" there, only leaves resolved empty. A
// non-string, non-null top-level "now", a string-valued entry, a missing or non-object group, or
// unparsable text all make the whole selection absent, and none of them throws.
TEST(ClashApiClientRequests, TheSelectionIsReadFromTheProxyGroup) {
    struct Case {
        const char* body;
        std::optional<std::pair<QString, std::optional<QString>>> expected;
    };
    using Choice = std::pair<QString, std::optional<QString>>;
    const std::vector<Case> cases = {
        {R"({"proxies": {"proxy": {"now": "auto"}, "auto": {"now": "node-b"}}})",
         Choice{"auto", "node-b"}},
        {R"({"proxies": {"proxy": {"now": "node-a"}, "node-a": {"type": "Shadowsocks"}}})",
         Choice{"node-a", std::nullopt}},
        {R"({"proxies": {"proxy": {"now": "node-a"}}})", Choice{"node-a", std::nullopt}},
        {R"({"proxies": {"proxy": {"now": "node-a"}, "node-a": null}})",
         Choice{"node-a", std::nullopt}},
        {R"({"proxies": {"proxy": {"now": "auto"}, "auto": {"now": 3}}})",
         Choice{"auto", std::nullopt}},
        {R"({"proxies": {"proxy": {}, "auto": {"now": "node-c"}}})", Choice{"auto", "node-c"}},
        {R"({"proxies": {"proxy": {"now": null}}})", Choice{"auto", std::nullopt}},
        {R"({"proxies": {"GLOBAL": {"now": "direct"}}})", std::nullopt},
        {R"({"proxies": {"proxy": "node-a"}})", std::nullopt},
        {R"({"proxies": [{"now": "node-a"}]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"proxies": {"proxy": {"now": 1}}})", std::nullopt},
        {R"({"proxies": {"proxy": {"now": "node-a"}, "node-a": "Shadowsocks"}})", std::nullopt},
        {R"([{"proxies": {}}])", std::nullopt},
        {R"(not json)", std::nullopt},
        {"", std::nullopt},
    };
    // One client serves every case; answer() swaps the reply before each call.
    ScriptedServer server;
    const auto client = clientFor(server.port());
    for (const Case& c : cases) {
        server.answer(200, c.body);
        const std::optional<ProxySelection> selection = wait(client->selection());
        // ASSERT stops the case before expected is dereferenced when presence differs.
        ASSERT_EQ(selection.has_value(), c.expected.has_value()) << c.body;
        if (selection) {
            EXPECT_EQ(selection->selected, c.expected->first) << c.body;
            EXPECT_EQ(selection->resolved, c.expected->second) << c.body;
        }
    }
}

// Totals accumulate per connection id across calls. In the third body, the entries 7, "x" and null
// are skipped, as are the connection without an id and the one whose chain is only "direct", which
// leaves {10, 20}. In the fourth body id "a" reports 15.7, which is truncated to 15. Only the
// growth since the last sighting is added: 10 + (15 − 10) = 15 and 20 + 0 = 20. Wrong value kinds,
// a non-array list, a non-object document, cut-off JSON and an empty body throw DecodeError.
TEST(ClashApiClientRequests, MalformedConnectionRepliesRaiseAndWellFormedOnesCount) {
    struct Case {
        const char* body;
        bool raises;
        Totals totals;  // cumulative, one client for all cases
    };
    const std::vector<Case> cases = {
        {R"({"connections": null})", false, Totals{{0, 0}}},
        {R"({"uploadTotal": 99})", false, Totals{{0, 0}}},
        {R"({"connections": [7, "x", null,
             {"id": "a", "upload": 10, "download": 20, "chains": ["node-a", "proxy"]},
             {"id": "d", "upload": 50, "download": 50, "chains": ["direct"]},
             {"upload": 50, "download": 50, "chains": ["node-a"]}]})",
         false, Totals{{10, 20}}},
        {R"({"connections": [{"id": "a", "upload": 15.7, "download": 20, "chains": ["node-a"]}]})",
         false, Totals{{15, 20}}},
        {R"({"connections": [{"id": "a", "upload": "15", "chains": ["node-a"]}]})", true, {}},
        {R"({"connections": [{"id": 1, "chains": ["node-a"]}]})", true, {}},
        {R"({"connections": {"a": {}}})", true, {}},
        {R"([])", true, {}},
        {R"("connections")", true, {}},
        {R"({"connections": [)", true, {}},
        {"", true, {}},
    };
    ScriptedServer server;
    const auto client = clientFor(server.port());
    for (const Case& c : cases) {
        server.answer(200, c.body);
        if (c.raises) {
            EXPECT_TRUE(raised(client->proxiedTotals()).starts_with("DecodeError")) << c.body;
        } else {
            EXPECT_EQ(wait(client->proxiedTotals()), c.totals) << c.body;
        }
    }
}

// All four calls go out together to a peer that never replies. The 30 s bounds only keep a broken
// test from hanging.
TEST(ClashApiClientFailures, APeerThatNeverAnswersFailsWhenTheLimitPasses) {
    ScriptedServer server;
    server.neverAnswer();
    const auto client = clientFor(server.port());
    QElapsedTimer clock;
    clock.start();
    auto ready = client->ready();
    auto selection = client->selection();
    auto select = client->selectNode(QStringLiteral("node-a"));
    auto totals = client->proxiedTotals();
    EXPECT_FALSE(wait(ready, std::chrono::seconds(30)));
    // Qt's coarse timers may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), 1900);
    EXPECT_FALSE(wait(selection, std::chrono::seconds(30)).has_value());
    EXPECT_FALSE(wait(select, std::chrono::seconds(30)));
    // Unlike the other three calls, which report failure through their result, proxiedTotals
    // throws, with a timeout code.
    try {
        wait(totals, std::chrono::seconds(30));
        ADD_FAILURE() << "proxiedTotals did not raise";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.error(), QNetworkReply::TimeoutError);
    }
    // When all four have ended, at least 3000 ms less 5% has passed.
    EXPECT_GE(clock.elapsed(), 2850);
    // Each call sent one request and none was repeated.
    EXPECT_EQ(server.requests().size(), 4);
}

TEST(ClashApiClientFailures, ARefusedConnectionFailsEachCallInItsOwnWay) {
    quint16 port = 0;
    {
        // The listener takes a free port and closes when the block ends, leaving a port that
        // refuses connections.
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    const auto client = clientFor(port);
    EXPECT_FALSE(wait(client->ready()));
    EXPECT_FALSE(wait(client->selection()).has_value());
    EXPECT_FALSE(wait(client->selectNode(QStringLiteral("node-a"))));
    // A refused connection throws TransportError from proxiedTotals rather than returning nullopt;
    // the port goes into the failure message.
    EXPECT_TRUE(raised(client->proxiedTotals()).starts_with("TransportError")) << port;
}

TEST(ClashApiClientFailures, DisposeEndsCallsInFlightAndRefusesLaterOnes) {
    ScriptedServer server;
    server.neverAnswer();
    const auto client = clientFor(server.port());
    auto ready = client->ready();
    auto totals = client->proxiedTotals();
    // Waiting until both requests have reached the peer makes dispose cancel calls that are really
    // in flight.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2; }));
    client->dispose();
    EXPECT_FALSE(wait(ready));
    try {
        wait(totals);
        ADD_FAILURE() << "proxiedTotals did not raise";
    } catch (const TransportError& error) {
        EXPECT_EQ(error.error(), QNetworkReply::OperationCanceledError);
    }
    // After dispose even a peer that answers is not reached: later calls fail at once, and the
    // count of requests stays at 2.
    server.answer(200, R"({"proxies": {"proxy": {"now": "auto"}}})");
    EXPECT_FALSE(wait(client->ready()));
    EXPECT_FALSE(wait(client->selection()).has_value());
    EXPECT_FALSE(wait(client->selectNode(QStringLiteral("node-a"))));
    EXPECT_TRUE(raised(client->proxiedTotals()).starts_with("TransportError"));
    // A second dispose is allowed.
    client->dispose();
    EXPECT_EQ(server.requests().size(), 2);
}

TEST(ClashApiClientFailures, ACallKeepsTheClientAliveWhenItsOwnerLetsGo) {
    ScriptedServer server;
    server.neverAnswer();
    auto client = clientFor(server.port());
    const std::weak_ptr<ClashApiClient> watched = client;
    {
        auto ready = client->ready();
        // Only the pending ready task now holds the client, so the weak_ptr must stay live until
        // that task ends.
        client.reset();
        EXPECT_FALSE(watched.expired());
        EXPECT_FALSE(wait(ready));
    }
    // Leaving the block destroys the finished task, which releases the last reference.
    EXPECT_TRUE(watched.expired());
}

// Two kenvor-proxy instances: the exit, with a mixed and a shadowsocks inbound
// that leave directly, and the client's, whose "proxy" selector offers an
// "auto" url test group over a socks and a shadowsocks node that both lead to
// the exit, and the direct outbound.
class ClashApiClientWithProxy : public testing::Test {
protected:
    // The same secret goes into the client process's clash_api section and into the fixture's
    // client.
    static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

    // The echo server writes back whatever each socket reads and frees the socket on disconnect.
    // The probe answers 204 for the url test group's checks. If starting fails three times, the
    // ASSERT ends the test with both logs, and client stays null.
    void SetUp() override {
        _echo.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_echo, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = _echo.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead,
                                 [socket] { socket->write(socket->readAll()); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        _probe.answer(204, {});
        for (int attempt = 0; attempt < 3 && !_started; ++attempt) {
            _started = _start();
        }
        ASSERT_TRUE(_started) << _exitLog << _clientLog;
        client = clientFor(_apiPort, QString::fromLatin1(kSecret));
    }

    // client is null when SetUp failed, hence the check.
    void TearDown() override {
        if (client) {
            client->dispose();
        }
    }

    // A connection through the client's mixed inbound to the echo server.
    std::unique_ptr<QTcpSocket> tunnel() {
        // An HTTP CONNECT to the mixed inbound, routed by "final": "proxy", so it follows whatever
        // the selector currently holds.
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, _mixedPort);
        const QByteArray target = "127.0.0.1:" + QByteArray::number(_echo.serverPort());
        socket->write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        QByteArray head;
        const bool answered = waitUntil([&] {
            // Reading one byte at a time stops at the end of the reply head, so no echoed data
            // after it is consumed. The loop also ends if the proxy drops the socket.
            head += socket->read(1);
            return head.endsWith("\r\n\r\n") ||
                   socket->state() == QAbstractSocket::UnconnectedState;
        });
        EXPECT_TRUE(answered && head.startsWith("HTTP/1.1 200")) << head.toStdString();
        return socket;
    }

    // Sends `count` bytes through `socket` and waits for their echo.
    static void roundTrip(QTcpSocket& socket, int count) {
        // Only the count of echoed bytes is checked, not their content.
        socket.write(QByteArray(count, 'k'));
        qint64 echoed = 0;
        EXPECT_TRUE(waitUntil([&] {
            echoed += socket.readAll().size();
            return echoed >= count;
        })) << echoed;
    }

    // Polls the totals until both reach `atLeast`; the last totals seen.
    Totals totalsReaching(std::pair<qint64, qint64> atLeast) {
        Totals totals;
        // The result of waitUntil is ignored, so on timeout the last totals are returned and the
        // caller's checks report the shortfall.
        waitUntil([&] {
            totals = wait(client->proxiedTotals());
            return totals && totals->first >= atLeast.first && totals->second >= atLeast.second;
        });
        return totals;
    }

    std::shared_ptr<ClashApiClient> client;

private:
    bool _start() {
        // Fresh ports on every attempt, so a retry does not reuse a port that failed to bind.
        const quint16 exitMixed = test::freePort();
        const quint16 exitShadowsocks = test::freePort();
        _mixedPort = test::freePort();
        _apiPort = test::freePort();
        // The exit has only a direct outbound, so both its inbounds hand traffic straight to the
        // echo server.
        const Json exitConfig = {
            {"log", {{"level", "warn"}}},
            {"inbounds",
             {{{"type", "mixed"},
               {"tag", "mixed-in"},
               {"listen", "127.0.0.1"},
               {"listen_port", exitMixed}},
              {{"type", "shadowsocks"},
               {"tag", "ss-in"},
               {"listen", "127.0.0.1"},
               {"listen_port", exitShadowsocks},
               {"method", "aes-128-gcm"},
               {"password", "exit secret"}}}},
            {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        };
        const std::string probeUrl =
            "http://127.0.0.1:" + std::to_string(_probe.port()) + "/generate_204";
        // The selector "proxy" starts on its first member, "auto". auto tests node-socks and
        // node-ss against the probe URL. direct bypasses the exit.
        const Json clientConfig = {
            {"log", {{"level", "warn"}}},
            {"inbounds", Json::array({{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", _mixedPort}}})},
            {"outbounds",
             {{{"type", "selector"},
               {"tag", "proxy"},
               {"outbounds", {"auto", "node-socks", "node-ss", "direct"}}},
              {{"type", "urltest"},
               {"tag", "auto"},
               {"outbounds", {"node-socks", "node-ss"}},
               {"url", probeUrl},
               {"interval", "10m"}},
              {{"type", "socks"},
               {"tag", "node-socks"},
               {"server", "127.0.0.1"},
               {"server_port", exitMixed}},
              {{"type", "shadowsocks"},
               {"tag", "node-ss"},
               {"server", "127.0.0.1"},
               {"server_port", exitShadowsocks},
               {"method", "aes-128-gcm"},
               {"password", "exit secret"}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"final", "proxy"}}},
            {"experimental",
             {{"clash_api",
               {{"external_controller", "127.0.0.1:" + std::to_string(_apiPort)},
                {"secret", kSecret}}}}},
        };
        // The exit's ports are awaited before the client starts, so the client's nodes have a
        // listener to reach. Each wait also consults whether the process is still running. On
        // failure the log is kept for the ASSERT message.
        _exit = _run("exit", exitConfig);
        if (!test::waitForPort(exitMixed, [&] { return _exit->running(); }) ||
            !test::waitForPort(exitShadowsocks, [&] { return _exit->running(); })) {
            _exitLog = _exit->log();
            return false;
        }
        _client = _run("client", clientConfig);
        if (!test::waitForPort(_apiPort, [&] { return _client->running(); }) ||
            !test::waitForPort(_mixedPort, [&] { return _client->running(); })) {
            _clientLog = _client->log();
            return false;
        }
        return true;
    }

    // The binary comes from KENVOR_BIN_DIR, or from a relative "bin" when it is unset. The config
    // is written indented into the temp dir, with the log file next to it.
    std::unique_ptr<test::Process> _run(const std::string& name, const Json& config) {
        const char* binDir = std::getenv("KENVOR_BIN_DIR");
        const std::string program =
            std::string(binDir != nullptr ? binDir : "bin") + "/kenvor-proxy";
        const std::string path = _dir.write(name + ".json", config.dump(2));
        return std::make_unique<test::Process>(std::vector<std::string>{program, "run", "-c", path},
                                               _dir.path() / (name + ".log"));
    }

    test::TempDir _dir;
    QTcpServer _echo;
    ScriptedServer _probe;
    std::unique_ptr<test::Process> _exit;
    std::unique_ptr<test::Process> _client;
    std::string _exitLog;
    std::string _clientLog;
    quint16 _mixedPort = 0;
    quint16 _apiPort = 0;
    bool _started = false;
};

TEST_F(ClashApiClientWithProxy, ReadsAndSwitchesTheProxySelector) {
    EXPECT_TRUE(wait(client->ready()));
    std::optional<ProxySelection> selection = wait(client->selection());
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->selected, "auto");
    ASSERT_TRUE(selection->resolved.has_value());
    // Which node auto resolves to depends on the url test, so either one is accepted.
    EXPECT_TRUE(*selection->resolved == "node-socks" || *selection->resolved == "node-ss")
        << selection->resolved->toStdString();

    EXPECT_TRUE(wait(client->selectNode(QStringLiteral("node-ss"))));
    selection = wait(client->selection());
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->selected, "node-ss");
    // A plain node is not a group, so nothing further is resolved.
    EXPECT_FALSE(selection->resolved.has_value());

    // A member the selector does not have is refused and changes nothing.
    EXPECT_FALSE(wait(client->selectNode(QStringLiteral("node-missing"))));
    EXPECT_EQ(wait(client->selection())->selected, "node-ss");

    EXPECT_TRUE(wait(client->selectNode(QStringLiteral("auto"))));
    selection = wait(client->selection());
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->selected, "auto");
    // Back on the group, a resolved member is present again.
    EXPECT_TRUE(selection->resolved.has_value());
}

TEST_F(ClashApiClientWithProxy, AWrongSecretIsRefused) {
    // A second client on the same API port, with a secret the proxy does not accept.
    const auto stranger = clientFor(client->endpoint().port, QStringLiteral("wrong"));
    EXPECT_FALSE(wait(stranger->ready()));
    EXPECT_FALSE(wait(stranger->selection()).has_value());
    EXPECT_FALSE(wait(stranger->selectNode(QStringLiteral("node-ss"))));
    // A refused secret gives nullopt from proxiedTotals rather than an exception.
    EXPECT_EQ(wait(stranger->proxiedTotals()), std::nullopt);
    // The stranger's PUT changed nothing: the real client still sees the initial "auto".
    EXPECT_EQ(wait(client->selection())->selected, "auto");
}

TEST_F(ClashApiClientWithProxy, ProxiedTotalsGrowWithTrafficThroughANodeOnly) {
    ASSERT_TRUE(wait(client->selectNode(QStringLiteral("node-ss"))));
    const Totals start = wait(client->proxiedTotals());
    ASSERT_TRUE(start.has_value());

    const std::unique_ptr<QTcpSocket> viaNode = tunnel();
    // An echo round trip moves the bytes both ways, so both upload and download grow by at least
    // 20000.
    roundTrip(*viaNode, 20000);
    const Totals first = totalsReaching({start->first + 20000, start->second + 20000});
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(first->first, start->first + 20000);
    EXPECT_GE(first->second, start->second + 20000);

    // The same connection again: only what it moved since the last poll is added.
    roundTrip(*viaNode, 30000);
    const Totals second = totalsReaching({first->first + 30000, first->second + 30000});
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(second->first, first->first + 30000);
    EXPECT_GE(second->second, first->second + 30000);
    // The connection's own counters now stand at about 50000. Adding them whole would push the
    // total past first + 50000, so staying under that bound shows only the 30000 moved since the
    // last poll was added.
    EXPECT_LT(second->first, first->first + 30000 + 20000);

    // Traffic that leaves directly is not counted.
    ASSERT_TRUE(wait(client->selectNode(QStringLiteral("direct"))));
    // With the selector on direct, this new connection's chain is only "direct". The node
    // connection is idle, so the totals must not move across two polls.
    const std::unique_ptr<QTcpSocket> direct = tunnel();
    roundTrip(*direct, 40000);
    EXPECT_EQ(wait(client->proxiedTotals()), second);
    EXPECT_EQ(wait(client->proxiedTotals()), second);
}

}  // namespace
}  // namespace kenvor
