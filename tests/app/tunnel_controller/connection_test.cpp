// Connecting and disconnecting, the heartbeat, the selection poll, the
// backend's streams and the stored connection settings.

#include "app/core/i18n.h"
#include "controller_test.h"
#include "tests/app/service/capture_server.h"

namespace kenvor::test {
namespace {

const Json kDocument = Json::parse(R"({"outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "A", "B"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["A", "B"]},
    {"type": "shadowsocks", "tag": "A", "server": "127.0.0.1", "server_port": 21001},
    {"type": "shadowsocks", "tag": "B", "server": "127.0.0.1", "server_port": 21002},
    {"type": "direct", "tag": "direct"}]})");

constexpr auto kCheckPath = "/api/v1/session/check";

class ConnectionTest : public ControllerTest {
protected:
    void connectNow() {
        serveConfig(kDocument);
        connectAndExpect(TunnelPhase::connected);
    }
    // A connection whose control API is `server`.
    void connectWithControl(const CaptureServer& server) {
        const QUrl origin(server.origin());
        backend().controlEndpoint = ClashApiEndpoint{"127.0.0.1", origin.port(), "s3cret"};
        connectNow();
    }
};

TEST_F(ConnectionTest, ConnectGoesThroughThePhasesToConnected) {
    connectNow();
    EXPECT_EQ(phases, (std::vector<TunnelPhase>{TunnelPhase::fetchingConfig, TunnelPhase::starting,
                                                TunnelPhase::connected}));
    EXPECT_EQ(backend().preflights, 1);
    EXPECT_TRUE(controller().connectedAt().has_value());
    EXPECT_FALSE(controller().errorMessage().has_value());
    EXPECT_FALSE(controller().canControlNodes());
    EXPECT_EQ(controller().property("phase").value<TunnelPhase>(), TunnelPhase::connected);
}

TEST_F(ConnectionTest, ConnectIsRefusedWhileAnAttemptRunsOrTheTunnelIsUp) {
    backend().holdStarts = true;
    serveConfig(kDocument);
    QCoro::Task<> first = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return controller().phase() == TunnelPhase::starting; }));
    QCoro::Task<> second = controller().connect();
    EXPECT_TRUE(second.isReady());
    backend().released.complete();
    wait(first);
    ASSERT_EQ(controller().phase(), TunnelPhase::connected);
    EXPECT_TRUE(controller().connect().isReady());
    EXPECT_EQ(backend().starts.size(), 1u);
    EXPECT_EQ(requestCount("/api/v1/config"), 1);
}

TEST_F(ConnectionTest, FailuresEndInErrorWithOneMessage) {
    const std::vector<FailureCase> cases{
        {[&] {
             fault("/api/v1/config", 503, R"({"code": "maintenance", "message": "Back soon"})");
         },
         "Back soon"},
        {[&] {
             serveConfig(kDocument);
             backend().failStartWith = "The core is missing";
         },
         "The core is missing"},
        {[&] {
             backend().failStartWith.reset();
             serveConfig(Json::parse(R"({"outbounds": [{"type": 5, "tag": "x"}]})"));
         },
         friendlyTunnelError(std::nullopt)},
        {[&] {
             hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "expired"}});
         },
         trg("tunnel.entitlementInactive")},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        c.arrange();
        connectAndExpect(TunnelPhase::error);
        EXPECT_EQ(controller().errorMessage(), c.message);
        EXPECT_FALSE(controller().connectedAt().has_value());
    }
    EXPECT_EQ(backend().stops, 0);
    // A new attempt clears the old message as it starts.
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "active"}});
    serveConfig(kDocument);
    QCoro::Task<> retry = controller().retry();
    EXPECT_FALSE(controller().errorMessage().has_value());
    wait(retry);
    EXPECT_EQ(controller().phase(), TunnelPhase::connected);
}

TEST_F(ConnectionTest, DisconnectWhileFetchingAbandonsTheAttempt) {
    hook("POST", "/dev/faults", {{"path", "/api/v1/config"}, {"delayMs", 1500}});
    QCoro::Task<> attempt = controller().connect();
    ASSERT_EQ(controller().phase(), TunnelPhase::fetchingConfig);
    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
    wait(attempt);
    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
    EXPECT_TRUE(backend().starts.empty());
    EXPECT_TRUE(controller().nodes().isEmpty());
}

TEST_F(ConnectionTest, DisconnectWhileStartingStopsWhatTheAttemptStarted) {
    backend().holdStarts = true;
    serveConfig(kDocument, 2);
    QCoro::Task<> first = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return !backend().starts.empty(); }));
    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
    EXPECT_EQ(backend().stops, 1);

    // A new attempt waits for the abandoned start before it goes on.
    backend().holdStarts = false;
    QCoro::Task<> second = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return requestCount("/api/v1/config") == 2; }));
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(controller().phase(), TunnelPhase::fetchingConfig);
    EXPECT_EQ(backend().starts.size(), 1u);

    backend().released.complete();
    wait(first);
    wait(second);
    EXPECT_EQ(backend().starts.size(), 2u);
    EXPECT_EQ(backend().stops, 2);
    EXPECT_TRUE(backend().running);
    EXPECT_EQ(controller().phase(), TunnelPhase::connected);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TunnelPhase::connected), 1);
}

TEST_F(ConnectionTest, AbandonedStartIsStoppedWhenItSucceedsLate) {
    backend().holdStarts = true;
    serveConfig(kDocument);
    QCoro::Task<> attempt = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return !backend().starts.empty(); }));
    wait(controller().disconnect());
    backend().released.complete();
    wait(attempt);
    EXPECT_FALSE(backend().running);
    EXPECT_EQ(backend().stops, 2);
    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TunnelPhase::connected), 0);
}

TEST_F(ConnectionTest, DisconnectClearsTheRunState) {
    connectNow();
    wait(controller().selectNode("B"));
    TunnelControllerProbe::latencies(controller()) = {{"A", 30}, {"B", 40}};
    emit backend().stats(ConnectionStats{10, 20, 300, 400});
    EXPECT_EQ(controller().stats(), (ConnectionStats{10, 20, 300, 400}));
    EXPECT_EQ(controller().property("stats").toMap().value("downTotal").toLongLong(), 400);

    wait(controller().disconnect());

    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
    EXPECT_TRUE(controller().latencies().isEmpty());
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    EXPECT_EQ(controller().stats(), ConnectionStats{});
    EXPECT_FALSE(controller().connectedAt().has_value());
    EXPECT_FALSE(controller().errorMessage().has_value());
    EXPECT_EQ(backend().stops, 1);

    wait(controller().selectNode("auto"));
    EXPECT_FALSE(controller().currentNode().has_value());
}

TEST_F(ConnectionTest, HeartbeatEndsTheConnectionOnlyOnAnExplicitNo) {
    struct Case {
        std::string reply;
        int status;
        std::optional<QString> sessionInvalid;
    };
    const std::vector<Case> cases{
        {R"({"ok": "yes"})", 200, std::nullopt},
        {R"({"code": "oops", "message": "down"})", 500, std::nullopt},
        {R"({"ok": false})", 200, "signed_out"},
        {R"({"ok": false, "reason": "banned"})", 200, "banned"},
    };
    controller().setTiming({.heartbeat = std::chrono::milliseconds(100)});
    for (const Case& c : cases) {
        clearFaults();
        resetRequestCounts();
        controller().clearSessionInvalid();
        connectNow();
        // The first beat comes one interval after connecting.
        EXPECT_EQ(requestCount(kCheckPath), 0);
        fault(kCheckPath, c.status, c.reply, 3);
        ASSERT_TRUE(waitUntil([&] {
            return controller().phase() == TunnelPhase::disconnected ||
                   requestCount(kCheckPath) >= 3;
        }));
        spin(std::chrono::milliseconds(300));
        EXPECT_EQ(controller().sessionInvalid(), c.sessionInvalid) << c.reply;
        if (c.sessionInvalid) {
            EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
            // The heartbeat stopped with the connection.
            EXPECT_EQ(requestCount(kCheckPath), 1);
        } else {
            EXPECT_EQ(controller().phase(), TunnelPhase::connected);
            wait(controller().disconnect());
        }
    }
}

TEST_F(ConnectionTest, BackendFaultEndsInErrorAndStopsTheHeartbeat) {
    controller().setTiming({.heartbeat = std::chrono::milliseconds(100)});
    connectNow();
    emit backend().faults(TunnelFault{"The acceleration service stopped."});
    EXPECT_EQ(controller().phase(), TunnelPhase::error);
    EXPECT_EQ(controller().errorMessage(), "The acceleration service stopped.");
    EXPECT_FALSE(controller().connectedAt().has_value());
    EXPECT_EQ(backend().stops, 0);
    spin(std::chrono::milliseconds(400));
    EXPECT_EQ(requestCount(kCheckPath), 0);
}

TEST_F(ConnectionTest, NativeStopReasonDisconnectsAndNoteIsTaken) {
    connectNow();
    emit backend().nativeStopReasons("device_revoked");
    EXPECT_EQ(controller().sessionInvalid(), "device_revoked");
    ASSERT_TRUE(waitUntil([&] { return controller().phase() == TunnelPhase::disconnected; }));
    EXPECT_EQ(backend().stops, 1);

    controller().clearSessionInvalid();
    backend().note = "";
    wait(controller().consumeNativeSessionNote());
    EXPECT_FALSE(controller().sessionInvalid().has_value());
    backend().note = "expired";
    const int before = notifications;
    wait(controller().consumeNativeSessionNote());
    EXPECT_EQ(controller().sessionInvalid(), "expired");
    EXPECT_EQ(notifications, before + 1);
    EXPECT_EQ(backend().notePaths.back(), supportDirectory() + "/session-stop.json");
}

TEST_F(ConnectionTest, ConnectionSettingsAreStoredAndMarkTheConnectionDirty) {
    controller().setCustomDns("127.0.0.53");
    EXPECT_EQ(Prefs().getString("kenvor.customDns"), "127.0.0.53");
    controller().setCustomDns("   ");
    EXPECT_FALSE(controller().customDns().has_value());
    EXPECT_FALSE(Prefs().getString("kenvor.customDns").has_value());
    EXPECT_EQ(Prefs().getBool("kenvor.bypassLan"), true);
    EXPECT_FALSE(controller().needsReconnect());

    connectNow();
    controller().setConnectOnLaunch(true);
    EXPECT_EQ(Prefs().getBool("kenvor.connectOnLaunch"), true);
    EXPECT_FALSE(controller().needsReconnect());
    controller().setCustomDns("  ");
    EXPECT_TRUE(controller().needsReconnect());
    EXPECT_TRUE(controller().property("needsReconnect").toBool());

    wait(controller().disconnect());
    EXPECT_FALSE(controller().needsReconnect());
    connectNow();
    EXPECT_FALSE(controller().needsReconnect());
}

TEST_F(ConnectionTest, ChangedCategoriesWhileConnectedNeedAReconnect) {
    Prefs().setStringList("kenvor.routeCategories", {"a", "b"});
    connectNow();
    controller().setCategories({"b", "a"}, true);
    EXPECT_FALSE(controller().needsReconnect());
    controller().toggleCategory("c");
    EXPECT_TRUE(controller().needsReconnect());
    controller().toggleCategory("c");
    EXPECT_FALSE(controller().needsReconnect());
}

TEST_F(ConnectionTest, StoredChoicesAreRead) {
    Prefs prefs;
    prefs.setStringList("kenvor.favNodes", {"A", "B"});
    prefs.setString("kenvor.preferredNode", "B");
    prefs.setString("kenvor.routingMode", "global");
    prefs.setBool("kenvor.bypassLan", false);
    prefs.setBool("kenvor.connectOnLaunch", true);
    prefs.setString("kenvor.customDns", "127.0.0.9");
    prefs.sync();

    QCoro::Task<> firstWaiter = controller().prefsLoaded();
    QCoro::Task<> secondWaiter = controller().prefsLoaded();
    wait(firstWaiter);
    wait(secondWaiter);

    EXPECT_EQ(controller().favorites(), (QStringList{"A", "B"}));
    EXPECT_EQ(controller().preferredNode(), "B");
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    EXPECT_EQ(controller().mode(), RoutingMode::app);
    EXPECT_EQ(controller().property("mode").toString(), "app");
    EXPECT_FALSE(controller().bypassLan());
    EXPECT_TRUE(controller().connectOnLaunch());
    EXPECT_EQ(controller().customDns(), "127.0.0.9");
    EXPECT_FALSE(controller().categoriesInitialized());
}

TEST_F(ConnectionTest, DefaultsWithoutStoredChoices) {
    Prefs().setString("kenvor.preferredNode", "");
    EXPECT_EQ(controller().preferredNode(), "auto");
    EXPECT_FALSE(controller().currentNode().has_value());
    EXPECT_TRUE(controller().bypassLan());
    EXPECT_FALSE(controller().connectOnLaunch());
    EXPECT_FALSE(controller().customDns().has_value());
    EXPECT_TRUE(controller().favorites().isEmpty());
    EXPECT_EQ(controller().phase(), TunnelPhase::disconnected);
}

TEST_F(ConnectionTest, SelectionPollAsksEveryTickUntilTheNodeIsKnown) {
    CaptureServer control;
    control.reply(200, "{}");
    controller().setTiming({.selectionPollTick = std::chrono::milliseconds(40)});
    connectWithControl(control);
    EXPECT_TRUE(controller().canControlNodes());
    ASSERT_TRUE(waitUntil([&] { return TunnelControllerProbe::pollTicks(controller()) >= 12; }));
    const auto ticks = static_cast<qsizetype>(TunnelControllerProbe::pollTicks(controller()));
    // One request at once, then one per tick (the last may still be on its way).
    ASSERT_TRUE(waitUntil([&] { return control.requests().size() >= ticks; }));
    EXPECT_EQ(control.requests().front().target, "/proxies");
    EXPECT_EQ(control.requests().front().headers.value("authorization"), "Bearer s3cret");
    EXPECT_FALSE(controller().currentNode().has_value());
}

TEST_F(ConnectionTest, SelectionPollAsksEveryTenthTickOnceTheNodeIsKnown) {
    CaptureServer control;
    control.reply(200, R"({"proxies": {"proxy": {"now": "B"}, "B": {"type": "Shadowsocks"}}})");
    controller().setTiming({.selectionPollTick = std::chrono::milliseconds(40)});
    connectWithControl(control);
    ASSERT_TRUE(waitUntil([&] { return controller().currentNode().has_value(); }));
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    EXPECT_EQ(controller().preferredNode(), "B");
    ASSERT_TRUE(waitUntil([&] { return TunnelControllerProbe::pollTicks(controller()) >= 35; }));
    spin(std::chrono::milliseconds(100));
    const auto ticks = static_cast<qsizetype>(TunnelControllerProbe::pollTicks(controller()));
    EXPECT_GE(control.requests().size(), 1 + ticks / 10 - 1);
    EXPECT_LE(control.requests().size(), 1 + ticks / 10 + 1);
    // The choice learnt from the proxy core is not stored.
    EXPECT_FALSE(Prefs().getString("kenvor.preferredNode").has_value());
}

TEST_F(ConnectionTest, AutomaticSelectionShowsTheResolvedNode) {
    CaptureServer control;
    control.reply(200, R"({"proxies": {"proxy": {"now": "auto"}, "auto": {"now": "A"}}})");
    connectWithControl(control);
    ASSERT_TRUE(waitUntil([&] { return controller().resolvedNode().has_value(); }));
    EXPECT_EQ(controller().preferredNode(), "auto");
    EXPECT_EQ(controller().resolvedNode(), "A");
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"A", std::nullopt}));
    EXPECT_EQ(controller().property("currentNode").toMap().value("tag").toString(), "A");

    wait(controller().disconnect());
    EXPECT_FALSE(controller().resolvedNode().has_value());
    EXPECT_FALSE(controller().currentNode().has_value());
}

}  // namespace
}  // namespace kenvor::test
