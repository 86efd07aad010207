// Connecting and disconnecting, the heartbeat, the selection poll, the
// backend's streams and the stored connection settings.

#include <QSet>
#include <QSettings>
#include <QTcpServer>

#include "app/core/i18n.h"
#include "controller_test.h"
#include "tests/app/service/capture_server.h"

namespace kenvor::test {
namespace {

// A selector "proxy" over "auto", "A" and "B", a urltest "auto" over the two loopback nodes, and a
// direct outbound.
const Json kDocument = Json::parse(R"({"outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "A", "B"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["A", "B"]},
    {"type": "shadowsocks", "tag": "A", "server": "127.0.0.1", "server_port": 21001},
    {"type": "shadowsocks", "tag": "B", "server": "127.0.0.1", "server_port": 21002},
    {"type": "direct", "tag": "direct"}]})");

// The session check that each heartbeat requests.
constexpr auto kCheckPath = "/api/v1/session/check";

class ConnectionTest : public ControllerTest {
protected:
    // Serves the document first, so the attempt's config fetch finds it.
    void connectNow() {
        serveConfig(kDocument);
        connectAndExpect(TunnelPhase::Connected);
    }
    // A connection whose control API is `server`.
    void connectWithControl(const CaptureServer& server) {
        // Only the capture server's port is taken. The host is fixed, and the secret is the one
        // sent back as the bearer token.
        const QUrl origin(server.origin());
        backend().controlEndpoint = ClashApiEndpoint{"127.0.0.1", origin.port(), "s3cret"};
        connectNow();
    }
    // Counts the selection poll's ticks into `ticks` from now on.
    void countPollTicks(qsizetype& ticks) {
        // The poll timer is found by its object name, and the handler is connected before
        // connecting, so the first ticks are counted too.
        auto* poll = controller().findChild<QTimer*>("selectionPoll");
        ASSERT_NE(poll, nullptr);
        // ticks is captured by reference, so the caller's counter must outlive the timer's ticks.
        QObject::connect(poll, &QTimer::timeout, [&ticks] { ++ticks; });
    }
};

TEST_F(ConnectionTest, ConnectGoesThroughThePhasesToConnected) {
    const PhaseLines log;
    connectNow();
    EXPECT_EQ(phases, (std::vector<TunnelPhase>{TunnelPhase::FetchingConfig, TunnelPhase::Starting,
                                                TunnelPhase::Connected}));
    EXPECT_EQ(log.lines(), (QStringList{"[tunnel] phase: Disconnected → FetchingConfig",
                                        "[tunnel] phase: FetchingConfig → Starting",
                                        "[tunnel] phase: Starting → Connected"}));
    // The preflight ran once before the start.
    EXPECT_EQ(backend().preflights, 1);
    EXPECT_TRUE(controller().connectedAt().has_value());
    EXPECT_FALSE(controller().errorMessage().has_value());
    // Node control stays off without a control endpoint on the backend, unlike in
    // connectWithControl.
    EXPECT_FALSE(controller().canControlNodes());
    EXPECT_EQ(controller().property("phase").value<TunnelPhase>(), TunnelPhase::Connected);
}

TEST_F(ConnectionTest, TheSamePhaseAgainIsNotAnnounced) {
    SignalCounter counter(controller());
    const PhaseLines log;
    // Disconnecting while already disconnected changes no phase, so nothing is emitted.
    wait(controller().disconnect());
    EXPECT_EQ(counter.take(), SignalCounter::Counts{});

    connectNow();
    counter.take();
    emit backend().faults(TunnelFault{"The acceleration service stopped."});
    // The first fault moves Connected to Error.
    EXPECT_EQ(counter.take(), (SignalCounter::Counts{{"phaseChanged", 1}}));
    emit backend().faults(TunnelFault{"The acceleration service stopped."});
    // The same fault again changes neither phase nor message, so it emits nothing.
    EXPECT_EQ(counter.take(), SignalCounter::Counts{});
    // A new message in the same phase is news, but no new phase.
    emit backend().faults(TunnelFault{"Stopped again."});
    EXPECT_EQ(counter.take(), (SignalCounter::Counts{{"phaseChanged", 1}}));
    EXPECT_EQ(controller().errorMessage(), "Stopped again.");
    // Three lines come from connecting and one from the move to Error; the second message added no
    // line because the phase stayed Error.
    EXPECT_EQ(log.lines().size(), 4);
    EXPECT_EQ(log.lines().back(), "[tunnel] phase: Connected → Error");
}

// Each step, and the signals it may emit: a traffic tick announces only
// traffic, so bindings on other properties are not evaluated again.
TEST_F(ConnectionTest, EachConcernAnnouncesItsOwnChanges) {
    using Counts = SignalCounter::Counts;
    // The connect step gets a control API that answers every request with {}.
    CaptureServer control;
    control.reply(200, "{}");
    // Each step is checked against take() right after it, so no counts carry over between steps.
    SignalCounter counter(controller());
    struct Step {
        const char* what;
        std::function<void()> act;
        Counts expected;
    };
    const std::vector<Step> steps{
        {"traffic tick",
         [&] {
             emit backend().stats(ConnectionStats{1, 2, 3, 4});
         },
         {{"statsChanged", 1}}},
        {"custom DNS", [&] { controller().setCustomDns("127.0.0.9"); }, {{"settingsChanged", 1}}},
        {"connect on launch",
         [&] { controller().setConnectOnLaunch(true); },
         {{"settingsChanged", 1}}},
        {"category", [&] { controller().toggleCategory("bilibili"); }, {{"categoriesChanged", 1}}},
        {"favourite", [&] { wait(controller().toggleFavorite("A")); }, {{"nodesChanged", 1}}},
        {"node choice", [&] { wait(controller().selectNode("B")); }, {{"nodesChanged", 1}}},
        {"connect",
         [&] { connectWithControl(control); },
         {{"phaseChanged", 3}, {"nodesChanged", 1}, {"canControlNodesChanged", 1}}},
        {"traffic tick while connected",
         [&] {
             emit backend().stats(ConnectionStats{10, 20, 300, 400});
         },
         {{"statsChanged", 1}}},
        {"custom DNS while connected",
         [&] { controller().setCustomDns("127.0.0.10"); },
         {{"settingsChanged", 1}, {"needsReconnectChanged", 1}}},
        {"category while a reconnect is needed",
         [&] { controller().toggleCategory("iqiyi"); },
         {{"categoriesChanged", 1}}},
        {"disconnect",
         [&] { wait(controller().disconnect()); },
         {{"phaseChanged", 1},
          {"statsChanged", 1},
          {"needsReconnectChanged", 1},
          {"canControlNodesChanged", 1}}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(counter.take(), step.expected) << step.what;
    }
}

// Every property names the signal of its concern; a derived one has its own.
TEST(TunnelControllerTest, EveryPropertyAnnouncesThroughItsConcern) {
    const std::map<std::string, std::string> concernOf{
        {"phase", "phaseChanged"},
        {"errorMessage", "phaseChanged"},
        {"sessionInvalid", "phaseChanged"},
        {"connectedAt", "phaseChanged"},
        {"currentNode", "nodesChanged"},
        {"nodes", "nodesChanged"},
        {"latencies", "nodesChanged"},
        {"loadingNodes", "nodesChanged"},
        {"testing", "nodesChanged"},
        {"nodesPrepared", "nodesChanged"},
        {"nodesError", "nodesChanged"},
        {"preferredNode", "nodesChanged"},
        {"resolvedNode", "nodesChanged"},
        {"autoNode", "nodesChanged"},
        {"favorites", "nodesChanged"},
        {"favoriteCount", "nodesChanged"},
        {"categories", "categoriesChanged"},
        {"ruleGroups", "categoriesChanged"},
        {"loadingCategories", "categoriesChanged"},
        {"categoriesInitialized", "categoriesChanged"},
        {"categoriesError", "categoriesChanged"},
        {"selectedCategories", "categoriesChanged"},
        {"bypassLan", "settingsChanged"},
        {"customDns", "settingsChanged"},
        {"connectOnLaunch", "settingsChanged"},
        {"stats", "statsChanged"},
        {"needsReconnect", "needsReconnectChanged"},
        {"canControlNodes", "canControlNodesChanged"},
        // Always "app".
        {"mode", ""},
    };
    const QMetaObject& meta = TunnelController::staticMetaObject;
    std::map<std::string, std::string> found;
    for (int index = meta.propertyOffset(); index < meta.propertyCount(); ++index) {
        const QMetaProperty property = meta.property(index);
        found[property.name()] =
            property.hasNotifySignal() ? property.notifySignal().name().toStdString() : "";
        // A property is CONSTANT exactly when it has no notify signal.
        EXPECT_EQ(property.isConstant(), !property.hasNotifySignal()) << property.name();
    }
    EXPECT_EQ(found, concernOf);
}

// With holdStarts set, the backend's start waits until released completes. While that start waits,
// and again once connected, connect returns a task that is already done.
TEST_F(ConnectionTest, ConnectIsRefusedWhileAnAttemptRunsOrTheTunnelIsUp) {
    backend().holdStarts = true;
    serveConfig(kDocument);
    QCoro::Task<> first = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return controller().phase() == TunnelPhase::Starting; }));
    QCoro::Task<> second = controller().connect();
    EXPECT_TRUE(second.isReady());
    backend().released.complete();
    wait(first);
    ASSERT_EQ(controller().phase(), TunnelPhase::Connected);
    EXPECT_TRUE(controller().connect().isReady());
    // One start and one config fetch show that the refused calls did no work.
    EXPECT_EQ(backend().starts.size(), 1u);
    EXPECT_EQ(requestCount("/api/v1/config"), 1);
}

// The cases run one after another on the same controller, each starting from the Error the
// previous one left.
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
             // The start failure is cleared, so this case fails on decoding instead.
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
        connectAndExpect(TunnelPhase::Error);
        EXPECT_EQ(controller().errorMessage(), c.message);
        EXPECT_FALSE(controller().connectedAt().has_value());
    }
    // No attempt got a running core, so there was never anything to stop.
    EXPECT_EQ(backend().stops, 0);
    // A new attempt clears the old message as it starts.
    hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "active"}});
    serveConfig(kDocument);
    QCoro::Task<> retry = controller().retry();
    // Checked before waiting: the old message is gone as soon as retry begins.
    EXPECT_FALSE(controller().errorMessage().has_value());
    wait(retry);
    EXPECT_EQ(controller().phase(), TunnelPhase::Connected);
}

// The hook binds a listener on each start's control port, so that start fails as if the port were
// taken, and the controller tries again on a new port. The cases show one loss recovering on the
// second start, three losses ending in Error after three starts, and any other start failure
// ending at once with no retry.
TEST_F(ConnectionTest, AControlPortTakenBeforeTheCoreListensIsPickedAgain) {
    struct Case {
        const char* name;
        int startsThatLoseThePort;  // -1: a start that fails with its port still free
        std::size_t expectedStarts;
        TunnelPhase expectedPhase;
    };
    const std::vector<Case> cases{
        {"taken once", 1, 2, TunnelPhase::Connected},
        {"taken on every try", 3, 3, TunnelPhase::Error},
        {"a failure of its own", -1, 1, TunnelPhase::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend is shared by all cases, so its start log is emptied for each one.
        backend().starts.clear();
        // Another program listening on the picked port: the core cannot.
        std::vector<std::unique_ptr<QTcpServer>> squatters;
        int lost = 0;
        backend().onStart = [&](const ScriptedBackend::Start& start) {
            // Cleared at each start, so a failure set for an earlier start does not make a later
            // one fail.
            backend().failStartWith.reset();
            if (c.startsThatLoseThePort < 0) {
                backend().failStartWith = QStringLiteral("The core failed");
            } else if (lost < c.startsThatLoseThePort) {
                ++lost;
                auto squatter = std::make_unique<QTcpServer>();
                ASSERT_TRUE(squatter->listen(QHostAddress::LocalHost, start.endpoint->port));
                squatters.push_back(std::move(squatter));
                backend().failStartWith = QStringLiteral("The control port is in use");
            }
        };
        serveConfig(kDocument);
        connectAndExpect(c.expectedPhase);
        ASSERT_EQ(backend().starts.size(), c.expectedStarts);
        // Every start used a different port, so a lost port is never reused.
        QSet<int> ports;
        for (const ScriptedBackend::Start& start : backend().starts) {
            ports.insert(start.endpoint->port);
        }
        EXPECT_EQ(ports.size(), static_cast<qsizetype>(c.expectedStarts));
        // The file on disk names the port of the last start.
        const Json written = Json::parse(writtenConfig().toStdString());
        EXPECT_EQ(written["experimental"]["clash_api"]["external_controller"],
                  QStringLiteral("127.0.0.1:%1")
                      .arg(backend().starts.back().endpoint->port)
                      .toStdString());
        // Ends each case Disconnected, and the squatters go out of scope, freeing their ports.
        wait(controller().disconnect());
    }
}

TEST_F(ConnectionTest, ReconnectStopsAndConnectsAgainInItsOwnPhase) {
    connectNow();
    controller().setCustomDns("127.0.0.9");
    ASSERT_TRUE(controller().needsReconnect());
    phases.clear();
    serveConfig(kDocument);

    // reconnect switches to Reconnecting before it returns.
    QCoro::Task<> reconnecting = controller().reconnect();
    EXPECT_EQ(controller().phase(), TunnelPhase::Reconnecting);
    // A second reconnect, or a connect, while it runs does nothing.
    EXPECT_TRUE(controller().reconnect().isReady());
    EXPECT_TRUE(controller().connect().isReady());
    wait(reconnecting);

    // phases were cleared before the reconnect, so only Reconnecting and Connected were announced,
    // with no FetchingConfig or Starting between them.
    EXPECT_EQ(phases,
              (std::vector<TunnelPhase>{TunnelPhase::Reconnecting, TunnelPhase::Connected}));
    EXPECT_EQ(backend().stops, 1);
    EXPECT_EQ(backend().starts.size(), 2u);
    // The reconnect stopped the core once, then fetched and started again.
    EXPECT_EQ(requestCount("/api/v1/config"), 2);
    EXPECT_FALSE(controller().needsReconnect());
    EXPECT_TRUE(controller().connectedAt().has_value());
    // A new configuration with a new control endpoint.
    EXPECT_NE(backend().starts[0].endpoint->secret, backend().starts[1].endpoint->secret);
}

// The running core is stopped first, so the failed fetch leaves nothing running.
TEST_F(ConnectionTest, ReconnectThatFailsEndsInError) {
    connectNow();
    phases.clear();
    fault("/api/v1/config", 503, R"({"code": "maintenance", "message": "Back soon"})");
    wait(controller().reconnect());
    EXPECT_EQ(phases, (std::vector<TunnelPhase>{TunnelPhase::Reconnecting, TunnelPhase::Error}));
    EXPECT_EQ(controller().errorMessage(), "Back soon");
    EXPECT_EQ(backend().stops, 1);
    EXPECT_FALSE(backend().running);
}

// holdStarts is set after the first connect, so only the reconnect's start, the second one, waits.
TEST_F(ConnectionTest, DisconnectEndsARunningReconnect) {
    connectNow();
    backend().holdStarts = true;
    serveConfig(kDocument);
    QCoro::Task<> reconnecting = controller().reconnect();
    ASSERT_TRUE(waitUntil([&] { return backend().starts.size() == 2; }));
    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    backend().released.complete();
    wait(reconnecting);
    // Releasing the abandoned start does not bring the tunnel back up.
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    EXPECT_FALSE(backend().running);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TunnelPhase::Connected), 1);
}

TEST_F(ConnectionTest, DisconnectWhileFetchingAbandonsTheAttempt) {
    // Delays the config response, so the attempt is still fetching when disconnect comes.
    hook("POST", "/dev/faults", {{"path", "/api/v1/config"}, {"delayMs", 1500}});
    QCoro::Task<> attempt = controller().connect();
    // connect has already switched to FetchingConfig when it returns its pending task.
    ASSERT_EQ(controller().phase(), TunnelPhase::FetchingConfig);
    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    wait(attempt);
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    // The abandoned fetch led to no start and no node list.
    EXPECT_TRUE(backend().starts.empty());
    EXPECT_TRUE(controller().nodes().isEmpty());
}

TEST_F(ConnectionTest, DisconnectWhileStartingStopsWhatTheAttemptStarted) {
    backend().holdStarts = true;
    // Two fetches are served, one for each attempt.
    serveConfig(kDocument, 2);
    QCoro::Task<> first = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return !backend().starts.empty(); }));
    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    EXPECT_EQ(backend().stops, 1);

    // A new attempt waits for the abandoned start before it goes on.
    backend().holdStarts = false;
    QCoro::Task<> second = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return requestCount("/api/v1/config") == 2; }));
    // Waiting a while shows that the second attempt stays in FetchingConfig without starting while
    // the first start is held.
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(controller().phase(), TunnelPhase::FetchingConfig);
    EXPECT_EQ(backend().starts.size(), 1u);

    backend().released.complete();
    wait(first);
    wait(second);
    EXPECT_EQ(backend().starts.size(), 2u);
    // Two stops: one from the disconnect, and one for the abandoned start once it finished.
    EXPECT_EQ(backend().stops, 2);
    EXPECT_TRUE(backend().running);
    EXPECT_EQ(controller().phase(), TunnelPhase::Connected);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TunnelPhase::Connected), 1);
}

// The held start succeeds after the disconnect and is stopped again, so nothing is left running.
TEST_F(ConnectionTest, AbandonedStartIsStoppedWhenItSucceedsLate) {
    backend().holdStarts = true;
    serveConfig(kDocument);
    QCoro::Task<> attempt = controller().connect();
    ASSERT_TRUE(waitUntil([&] { return !backend().starts.empty(); }));
    wait(controller().disconnect());
    backend().released.complete();
    wait(attempt);
    EXPECT_FALSE(backend().running);
    // One stop comes from the disconnect, and one for the late success.
    EXPECT_EQ(backend().stops, 2);
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TunnelPhase::Connected), 0);
}

TEST_F(ConnectionTest, DisconnectClearsTheRunState) {
    connectNow();
    wait(controller().selectNode("B"));
    // Nothing listens on the nodes' ports: quick refusals are measured too.
    wait(controller().testAll());
    // Only the two shadowsocks nodes are measured.
    ASSERT_EQ(controller().latencies().size(), 2);
    emit backend().stats(ConnectionStats{10, 20, 300, 400});
    EXPECT_EQ(controller().stats(), (ConnectionStats{10, 20, 300, 400}));
    EXPECT_EQ(controller().property("stats").toMap().value("downTotal").toLongLong(), 400);

    wait(controller().disconnect());

    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    EXPECT_TRUE(controller().latencies().isEmpty());
    // After disconnecting, the current node falls back to the chosen "B", with no resolved detail.
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    EXPECT_EQ(controller().stats(), ConnectionStats{});
    EXPECT_FALSE(controller().connectedAt().has_value());
    EXPECT_FALSE(controller().errorMessage().has_value());
    EXPECT_EQ(backend().stops, 1);

    // With "auto" chosen and nothing resolved while disconnected, there is no current node to
    // show.
    wait(controller().selectNode("auto"));
    EXPECT_FALSE(controller().currentNode().has_value());
}

// Only an ok of false ends the connection. A non-boolean ok or a failed request does not, and the
// reason defaults to "signed_out". Each case clears its faults, request counts and old reason
// first.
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
    // A 100 ms heartbeat keeps each case short.
    controller().setTiming({.heartbeat = std::chrono::milliseconds(100)});
    for (const Case& c : cases) {
        clearFaults();
        resetRequestCounts();
        controller().clearSessionInvalid();
        connectNow();
        // The first beat comes one interval after connecting.
        EXPECT_EQ(requestCount(kCheckPath), 0);
        // The next three checks get this reply.
        fault(kCheckPath, c.status, c.reply, 3);
        ASSERT_TRUE(waitUntil([&] {
            return controller().phase() == TunnelPhase::Disconnected ||
                   requestCount(kCheckPath) >= 3;
        }));
        // Waiting a further 300 ms would show any check after the connection ended.
        spin(std::chrono::milliseconds(300));
        EXPECT_EQ(controller().sessionInvalid(), c.sessionInvalid) << c.reply;
        if (c.sessionInvalid) {
            EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
            // The heartbeat stopped with the connection.
            EXPECT_EQ(requestCount(kCheckPath), 1);
        } else {
            EXPECT_EQ(controller().phase(), TunnelPhase::Connected);
            wait(controller().disconnect());
        }
    }
}

TEST_F(ConnectionTest, BackendFaultEndsInErrorAndStopsTheHeartbeat) {
    controller().setTiming({.heartbeat = std::chrono::milliseconds(100)});
    connectNow();
    emit backend().faults(TunnelFault{"The acceleration service stopped."});
    // The fault moves the phase to Error at once, without waiting for the event loop.
    EXPECT_EQ(controller().phase(), TunnelPhase::Error);
    EXPECT_EQ(controller().errorMessage(), "The acceleration service stopped.");
    EXPECT_FALSE(controller().connectedAt().has_value());
    // The backend reported the fault itself, so the controller does not stop it.
    EXPECT_EQ(backend().stops, 0);
    // About four heartbeat intervals pass with no check sent.
    spin(std::chrono::milliseconds(400));
    EXPECT_EQ(requestCount(kCheckPath), 0);
}

TEST_F(ConnectionTest, NativeStopReasonDisconnectsAndNoteIsTaken) {
    connectNow();
    emit backend().nativeStopReasons("device_revoked");
    // The reason is recorded at once, while the disconnect that follows completes asynchronously.
    EXPECT_EQ(controller().sessionInvalid(), "device_revoked");
    ASSERT_TRUE(waitUntil([&] { return controller().phase() == TunnelPhase::Disconnected; }));
    EXPECT_EQ(backend().stops, 1);

    controller().clearSessionInvalid();
    backend().note = "";
    // An empty note leaves the session reason unset.
    wait(controller().consumeNativeSessionNote());
    EXPECT_FALSE(controller().sessionInvalid().has_value());
    backend().note = "expired";
    SignalCounter counter(controller());
    wait(controller().consumeNativeSessionNote());
    EXPECT_EQ(controller().sessionInvalid(), "expired");
    // A non-empty note becomes the reason and is announced through phaseChanged, sessionInvalid's
    // signal.
    EXPECT_EQ(counter.take(), (SignalCounter::Counts{{"phaseChanged", 1}}));
    EXPECT_EQ(backend().notePaths.back(), supportDirectory() + "/session-stop.json");
}

TEST_F(ConnectionTest, ConnectionSettingsAreStoredAndMarkTheConnectionDirty) {
    controller().setCustomDns("127.0.0.53");
    EXPECT_EQ(Prefs().customDns(), "127.0.0.53");
    // A DNS value of blanks only clears the setting, both in memory and in storage.
    controller().setCustomDns("   ");
    EXPECT_FALSE(controller().customDns().has_value());
    EXPECT_FALSE(Prefs().customDns().has_value());
    // Written back although no operation changes it.
    EXPECT_EQ(QSettings().value("kenvor.bypassLan").toString(), "true");
    EXPECT_FALSE(controller().needsReconnect());

    connectNow();
    controller().setConnectOnLaunch(true);
    EXPECT_TRUE(Prefs().connectOnLaunch());
    // connectOnLaunch has no effect on a running connection, so no reconnect is needed.
    EXPECT_FALSE(controller().needsReconnect());
    controller().setCustomDns("  ");
    // Clearing the DNS while connected is a change the running connection lacks.
    EXPECT_TRUE(controller().needsReconnect());
    EXPECT_TRUE(controller().property("needsReconnect").toBool());

    wait(controller().disconnect());
    // Disconnecting clears the flag, and so does connecting afresh.
    EXPECT_FALSE(controller().needsReconnect());
    connectNow();
    EXPECT_FALSE(controller().needsReconnect());
}

TEST_F(ConnectionTest, ChangedCategoriesWhileConnectedNeedAReconnect) {
    Prefs().setRouteCategories(QStringList{"a", "b"});
    connectNow();
    // The same keys in another order are no change.
    controller().setCategories({"b", "a"}, true);
    EXPECT_FALSE(controller().needsReconnect());
    controller().toggleCategory("c");
    EXPECT_TRUE(controller().needsReconnect());
    // Toggling "c" back off returns to the selection the connection started with, so the flag
    // clears.
    controller().toggleCategory("c");
    EXPECT_FALSE(controller().needsReconnect());
}

TEST_F(ConnectionTest, StoredChoicesAreRead) {
    Prefs prefs;
    prefs.setFavNodes({"A", "B"});
    prefs.setPreferredNode("B");
    // The stored routing mode is ignored, since mode always reads app.
    prefs.setRoutingMode("global");
    prefs.setBypassLan(false);
    prefs.setConnectOnLaunch(true);
    prefs.setCustomDns("127.0.0.9");

    // Two waiters on prefsLoaded both finish.
    QCoro::Task<> firstWaiter = controller().prefsLoaded();
    QCoro::Task<> secondWaiter = controller().prefsLoaded();
    wait(firstWaiter);
    wait(secondWaiter);

    EXPECT_EQ(controller().favorites(), (QStringList{"A", "B"}));
    EXPECT_EQ(controller().preferredNode(), "B");
    // The preferred node "B" becomes the current node before any connection.
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    EXPECT_EQ(controller().mode(), RoutingMode::app);
    EXPECT_EQ(controller().property("mode").toString(), "app");
    EXPECT_FALSE(controller().bypassLan());
    EXPECT_TRUE(controller().connectOnLaunch());
    EXPECT_EQ(controller().customDns(), "127.0.0.9");
    // Nothing stored for route categories, so they are not yet initialized.
    EXPECT_FALSE(controller().categoriesInitialized());
}

TEST_F(ConnectionTest, DefaultsWithoutStoredChoices) {
    // An empty preferred node reads as "auto", which leaves no current node.
    Prefs().setPreferredNode("");
    EXPECT_EQ(controller().preferredNode(), "auto");
    EXPECT_FALSE(controller().currentNode().has_value());
    EXPECT_TRUE(controller().bypassLan());
    EXPECT_FALSE(controller().connectOnLaunch());
    EXPECT_FALSE(controller().customDns().has_value());
    EXPECT_TRUE(controller().favorites().isEmpty());
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
}

// The reply {} names no selection, so the node never becomes known and the poll asks on every
// tick.
TEST_F(ConnectionTest, SelectionPollAsksEveryTickUntilTheNodeIsKnown) {
    CaptureServer control;
    control.reply(200, "{}");
    controller().setTiming({.selectionPollTick = std::chrono::milliseconds(40)});
    qsizetype ticks = 0;
    countPollTicks(ticks);
    connectWithControl(control);
    EXPECT_TRUE(controller().canControlNodes());
    // With 40 ms ticks, 12 ticks take about half a second.
    ASSERT_TRUE(waitUntil([&] { return ticks >= 12; }));
    const qsizetype seen = ticks;
    // One request at once, then one per tick (the last may still be on its way).
    ASSERT_TRUE(waitUntil([&] { return control.requests().size() >= seen; }));
    EXPECT_EQ(control.requests().front().target, "/proxies");
    EXPECT_EQ(control.requests().front().headers.value("authorization"), "Bearer s3cret");
    EXPECT_FALSE(controller().currentNode().has_value());
}

// Once the node is known, the poll asks on every tenth tick. The bounds allow one request either
// way around 1 + ticks / 10: 35 ticks give 4, so 3 to 5 requests are accepted.
TEST_F(ConnectionTest, SelectionPollAsksEveryTenthTickOnceTheNodeIsKnown) {
    CaptureServer control;
    control.reply(200, R"({"proxies": {"proxy": {"now": "B"}, "B": {"type": "Shadowsocks"}}})");
    controller().setTiming({.selectionPollTick = std::chrono::milliseconds(40)});
    qsizetype ticks = 0;
    countPollTicks(ticks);
    connectWithControl(control);
    ASSERT_TRUE(waitUntil([&] { return controller().currentNode().has_value(); }));
    EXPECT_EQ(controller().currentNode(), (NodeInfo{"B", std::nullopt}));
    // The selection learnt from the core also shows as the preferred node.
    EXPECT_EQ(controller().preferredNode(), "B");
    ASSERT_TRUE(waitUntil([&] { return ticks >= 35; }));
    spin(std::chrono::milliseconds(100));
    EXPECT_GE(control.requests().size(), 1 + ticks / 10 - 1);
    EXPECT_LE(control.requests().size(), 1 + ticks / 10 + 1);
    // The choice learnt from the proxy core is not stored.
    EXPECT_FALSE(QSettings().contains("kenvor.preferredNode"));
}

// The selector points at "auto", and "auto"'s own current member is "A". The preferred node stays
// "auto", while the resolved and current node become "A".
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
    // Disconnecting drops the resolved node, and with "auto" preferred there is then no current
    // node.
    EXPECT_FALSE(controller().resolvedNode().has_value());
    EXPECT_FALSE(controller().currentNode().has_value());
}

}  // namespace
}  // namespace kenvor::test
