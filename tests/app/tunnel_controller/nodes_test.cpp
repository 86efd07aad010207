// Node list, latency tests, favourites and the choice of node.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>

#include "app/core/i18n.h"
#include "controller_test.h"
#include "tests/app/service/capture_server.h"
#include "tests/support/loopback.h"

namespace kenvor::test {
namespace {

// A loopback port whose connection attempts get no answer: its listener's
// queue is full, so the system drops further connection requests.
class SilentPort {
public:
    // sin_port stays zero from the value initialisation, so bind takes any free loopback port,
    // which portOf then reads back; listen is given a backlog of 0.
    SilentPort() : _listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener.fd(), 0) != 0) {
            // If either call fails, the test stops with an error instead of running against a port
            // whose behaviour is unknown.
            throw std::runtime_error("no listener");
        }
        _port = portOf(_listener);
        // This one connection takes the listener's only queue slot and is never accepted; it is
        // held in _queued for the object's lifetime so that the slot stays taken.
        _queued = connectTo(_port);
    }
    uint16_t port() const { return _port; }

private:
    Socket _listener;
    Socket _queued;
    uint16_t _port = 0;
};

Json shadowsocks(const QString& tag, std::optional<uint16_t> port) {
    Json node{{"type", "shadowsocks"}, {"tag", tag.toStdString()}};
    if (port) {
        node["server"] = "127.0.0.1";
        node["server_port"] = *port;
    }
    return node;
}

// The given nodes sit between a leading "auto" urltest and a trailing "direct" outbound; the tests
// expect neither of these to count as a node or to get a latency.
Json documentWith(const std::vector<Json>& nodes) {
    Json outbounds = Json::array({Json::parse(R"({"type": "urltest", "tag": "auto"})")});
    for (const Json& node : nodes) {
        outbounds.push_back(node);
    }
    outbounds.push_back(Json::parse(R"({"type": "direct", "tag": "direct"})"));
    return Json{{"outbounds", outbounds}};
}

using NodesTest = ControllerTest;

// A refused connection still yields a latency under 3000 ms, so a quick refusal counts as an
// answer, not as a failure.
TEST_F(NodesTest, TcpPingMeasuresConnectionsAndQuickRefusals) {
    const Socket listener = listenOn(0);
    const std::optional<int> open =
        wait(LatencyTester::tcpPing(QString("127.0.0.1"), portOf(listener)));
    ASSERT_TRUE(open.has_value());
    EXPECT_LT(*open, 3000);

    const std::optional<int> refused =
        wait(LatencyTester::tcpPing(QString("127.0.0.1"), freePort()));
    ASSERT_TRUE(refused.has_value());
    EXPECT_LT(*refused, 3000);

    // A missing host, an empty host, a missing port and a port above 65535 (70000) each give no
    // latency.
    for (const auto& [host, port] :
         std::vector<std::pair<std::optional<QString>, std::optional<qint64>>>{
             {std::nullopt, 443},
             {QString(), 443},
             {QString("127.0.0.1"), std::nullopt},
             {QString("127.0.0.1"), 70000}}) {
        EXPECT_FALSE(wait(LatencyTester::tcpPing(host, port)).has_value());
    }
}

// tcpPing must wait out its limit before giving nothing; the bound of 2900 ms leaves 100 ms of
// slack under three seconds.
TEST_F(NodesTest, TcpPingGivesNothingAfterTheTimeLimit) {
    const SilentPort silent;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(wait(LatencyTester::tcpPing(QString("127.0.0.1"), silent.port())));
    EXPECT_GE(clock.elapsed(), 2900);
}

TEST_F(NodesTest, TestAllRunsTwelveAtOnceFromTheEndOfTheList) {
    // Nodes 19 to 30 get no answer; 1 to 18 are refused at once. Tested from
    // the end, the silent twelve take every worker until the time limit ends
    // them: no refused node can answer before the first of them, and none of
    // them waits for a free worker.
    const SilentPort silent;
    const uint16_t refused = freePort();
    std::vector<Json> nodes;
    for (int i = 1; i <= 30; ++i) {
        nodes.push_back(
            shadowsocks(QStringLiteral("n%1").arg(i), i > 18 ? silent.port() : refused));
    }
    serveConfig(documentWith(nodes));
    wait(controller().loadNodes());
    ASSERT_EQ(controller().nodes().size(), 30);

    QElapsedTimer clock;
    QStringList order;
    QHash<QString, qint64> answeredAtMs;
    // Each tag is recorded once, when it first shows up among the latencies; silent nodes appear
    // as keys with empty values, which is why all 30 tags are expected in order.
    QObject::connect(&controller(), &TunnelController::nodesChanged, [&] {
        for (auto it = controller().latencies().cbegin(); it != controller().latencies().cend();
             ++it) {
            if (!order.contains(it.key())) {
                order.append(it.key());
                answeredAtMs.insert(it.key(), clock.elapsed());
            }
        }
    });
    clock.start();
    // The task is only started here, so testing() being true right after the call shows the flag
    // is set before the first suspension.
    QCoro::Task<> test = controller().testAll();
    EXPECT_TRUE(controller().testing());
    wait(test);

    EXPECT_FALSE(controller().testing());
    ASSERT_EQ(order.size(), 30);
    // A thirteenth worker, or testing from the front, lets a refused node
    // answer first.
    EXPECT_GE(order.first().mid(1).toInt(), 19) << order.join(' ').toStdString();
    // With fewer than twelve workers a silent node waits a whole time limit
    // for a free one.
    const qint64 limitMs = LatencyTester::kTimeout.count();
    for (int i = 19; i <= 30; ++i) {
        const QString tag = QStringLiteral("n%1").arg(i);
        // A silent node that starts in the first batch ends after about one limit; one that had to
        // wait for a free worker would end after about two.
        EXPECT_LT(answeredAtMs.value(tag), 2 * limitMs) << tag.toStdString();
    }
    for (int i = 1; i <= 30; ++i) {
        const std::optional<int> latency =
            controller().latencies().value(QStringLiteral("n%1").arg(i));
        EXPECT_EQ(latency.has_value(), i <= 18) << i;
    }
    EXPECT_FALSE(controller().latencies().contains("auto"));
    // Through the property map, the entry for n30 still exists but holds a null value.
    EXPECT_TRUE(controller().property("latencies").toMap().value("n30").isNull());
}

TEST(LatencyTest, FastestNodeIsTheEarliestWithTheSmallestLatency) {
    struct Case {
        NodeLatencies latencies;
        std::optional<QString> fastest;
    };
    const QList<KnNode> nodes{KnNode("A", std::nullopt, std::nullopt),
                              KnNode("B", std::nullopt, std::nullopt),
                              KnNode("C", std::nullopt, std::nullopt)};
    // Ties go to the earlier node (B and C both at 45 give B); with no latencies the first node
    // wins; an empty latency is passed over, so A empty and C at 3 give C.
    for (const Case& c : {Case{{{"A", 80}, {"B", 45}, {"C", 45}}, "B"}, Case{{}, "A"},
                          Case{{{"A", std::nullopt}, {"C", 3}}, "C"}}) {
        EXPECT_EQ(fastestNodeTag(nodes, c.latencies), c.fastest);
    }
    // With no nodes there is no fastest tag, even when latencies exist.
    EXPECT_FALSE(fastestNodeTag({}, {{"A", 1}}).has_value());
}

TEST_F(NodesTest, VanishedStoredChoiceIsReplacedByTheFastestNode) {
    // "Gone 1" is not among A, B and C, and only B has a reachable port, so B is the only node
    // with a latency.
    Prefs().setPreferredNode("Gone 1");
    const Socket listener = listenOn(0);
    serveConfig(documentWith({shadowsocks("A", std::nullopt), shadowsocks("B", portOf(listener)),
                              shadowsocks("C", std::nullopt)}));

    wait(controller().prepareNodesOnce());

    EXPECT_TRUE(controller().nodesPrepared());
    // The replacement can land after prepareNodesOnce returns, so the test waits for it.
    ASSERT_TRUE(waitUntil([&] { return controller().preferredNode() == "B"; }));
    EXPECT_EQ(Prefs().preferredNode(), "B");
    ASSERT_TRUE(controller().currentNode().has_value());
    EXPECT_EQ(controller().currentNode()->tag, "B");
    EXPECT_TRUE(controller().currentNode()->latencyMs.has_value());
    // Categories are loaded on the side.
    ASSERT_TRUE(waitUntil([&] { return !controller().categories().isEmpty(); }));

    // Once per signed-in period.
    wait(controller().prepareNodesOnce());
    // The second preparation fetched nothing, so the configuration was requested only once;
    // resetNodePreparation clears the flag so that the next call fetches again.
    EXPECT_EQ(requestCount("/api/v1/config"), 1);
    controller().resetNodePreparation();
    EXPECT_FALSE(controller().nodesPrepared());
}

TEST_F(NodesTest, StoredChoiceThatStillExistsOrAutoIsKept) {
    // B has a refusing port and so a latency, but a stored choice that is still listed, or "auto",
    // is kept all the same.
    for (const QString& preferred : {QString("C"), QString("auto")}) {
        Prefs().setPreferredNode(preferred);
        serveConfig(documentWith({shadowsocks("B", freePort()), shadowsocks("C", std::nullopt)}));
        wait(controller().prepareNodesOnce());
        // The 100 ms give any late replacement time to show before the check.
        spin(std::chrono::milliseconds(100));
        EXPECT_EQ(controller().preferredNode(), preferred);
        EXPECT_EQ(Prefs().preferredNode(), preferred);
        // Each round gets a fresh controller, which again prepares once.
        restart();
    }
}

TEST_F(NodesTest, PreparationWithoutNodesCanRunAgain) {
    serveConfig(documentWith({}));
    wait(controller().prepareNodesOnce());
    // An empty list does not count as prepared, which lets the next call try again.
    EXPECT_FALSE(controller().nodesPrepared());
    serveConfig(documentWith({shadowsocks("A", std::nullopt)}));
    wait(controller().prepareNodesOnce());
    EXPECT_TRUE(controller().nodesPrepared());
    // The default of 1 is not returned, so A is present with an empty latency, since it has no
    // port.
    EXPECT_EQ(controller().latencies().value("A", 1), std::nullopt);
}

TEST_F(NodesTest, PreparationIsRefusedWhileATestRuns) {
    const SilentPort silent;
    serveConfig(documentWith({shadowsocks("A", silent.port())}));
    wait(controller().loadNodes());
    QCoro::Task<> test = controller().testAll();
    QCoro::Task<> preparation = controller().prepareNodesOnce();
    // Already ready: while a test runs, preparation returns at once and leaves nodesPrepared
    // false.
    EXPECT_TRUE(preparation.isReady());
    EXPECT_FALSE(controller().nodesPrepared());
    wait(test);
}

TEST_F(NodesTest, LoadFailuresKeepTheListAndSayWhy) {
    serveConfig(documentWith({shadowsocks("A", std::nullopt)}));
    wait(controller().loadNodes());
    ASSERT_EQ(controller().nodes().size(), 1);

    const std::vector<FailureCase> cases{
        {[&] { fault("/api/v1/config", 500, R"({"code": "x", "message": "Nodes are resting"})"); },
         "Nodes are resting"},
        {[&] {
             // A numeric tag makes the document unreadable, so the message is only checked to
             // start with the load-failed text built with an empty error.
             fault("/api/v1/config", 200, R"({"outbounds": [{"type": "shadowsocks", "tag": 1}]})");
         },
         {}},
        {[&] {
             // A plan state of "none" on the dev hook makes the service refuse the nodes as
             // inactive.
             hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "none"}});
         },
         trg("tunnel.nodesInactive")},
    };
    for (const FailureCase& c : cases) {
        c.arrange();
        wait(controller().loadNodes());
        ASSERT_TRUE(controller().nodesError().has_value());
        if (c.message.isEmpty()) {
            EXPECT_TRUE(controller().nodesError()->startsWith(
                trg("tunnel.nodesLoadFailed", {{"error", ""}})))
                << controller().nodesError()->toStdString();
        } else {
            EXPECT_EQ(controller().nodesError(), c.message);
        }
        // The one node loaded before the failures remains after each of them.
        EXPECT_EQ(controller().nodes().size(), 1);
        EXPECT_FALSE(controller().loadingNodes());
    }
}

TEST_F(NodesTest, SelectingWhileDisconnectedStoresTheChoiceForTheNextConnection) {
    // While disconnected, selectNode returns false, yet the choice is kept and becomes the current
    // node, with no latency.
    EXPECT_FALSE(wait(controller().selectNode("B")));
    EXPECT_EQ(controller().preferredNode(), "B");
    EXPECT_EQ(Prefs().preferredNode(), "B");
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));

    serveConfig(Json::parse(R"({"outbounds": [
        {"type": "selector", "tag": "proxy", "outbounds": ["auto", "A", "B"], "default": "auto"},
        {"type": "shadowsocks", "tag": "B"}]})"));
    connectAndExpect(TunnelPhase::Connected);
    const Json written = Json::parse(writtenConfig().toStdString());
    // The selector's "auto" default is rewritten to the stored choice in the file handed to the
    // backend.
    EXPECT_EQ(written["outbounds"][0]["default"], "B");
}

TEST_F(NodesTest, SelectingWhileConnectedSwitchesTheRunningSelector) {
    CaptureServer control;
    control.reply(200, R"({"proxies": {"proxy": {"now": "A"}, "A": {}}})");
    // The control client talks to a capture server, so every request made to switch the selector
    // can be inspected.
    backend().controlEndpoint = ClashApiEndpoint{"127.0.0.1", QUrl(control.origin()).port(), "k"};
    serveConfig(documentWith({shadowsocks("A", std::nullopt)}));
    connectAndExpect(TunnelPhase::Connected);

    EXPECT_TRUE(wait(controller().selectNode("A")));
    const auto put = std::find_if(control.requests().cbegin(), control.requests().cend(),
                                  [](const auto& request) { return request.method == "PUT"; });
    ASSERT_NE(put, control.requests().cend());
    EXPECT_EQ(put->target, "/proxies/proxy");
    // Switching is a PUT on the selector "proxy" with the chosen tag as name.
    EXPECT_EQ(Json::parse(put->body.toStdString()), Json({{"name", "A"}}));

    control.reply(500, "{}");
    // A 500 from the control endpoint makes selectNode return false.
    EXPECT_FALSE(wait(controller().selectNode("B")));
    // Stored all the same.
    EXPECT_EQ(Prefs().preferredNode(), "B");
}

TEST_F(NodesTest, FavouritesToggleAndAreStored) {
    wait(controller().toggleFavorite("A"));
    wait(controller().toggleFavorite("B"));
    // Favourites are stored in the order they were toggled on.
    EXPECT_EQ(Prefs().favNodes(), (QStringList{"A", "B"}));
    EXPECT_TRUE(controller().isFavorite("A"));
    EXPECT_EQ(controller().favoriteCount(), 2);

    wait(controller().toggleFavorite("A"));
    EXPECT_EQ(Prefs().favNodes(), QStringList{"B"});
    wait(controller().toggleFavorite("A"));
    // Removing A and adding it again puts it behind B instead of restoring its earlier place.
    EXPECT_EQ(controller().favorites(), (QStringList{"B", "A"}));
    EXPECT_EQ(Prefs().favNodes(), (QStringList{"B", "A"}));
}

}  // namespace
}  // namespace kenvor::test
