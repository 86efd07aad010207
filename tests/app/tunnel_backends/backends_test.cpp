// What both backends do alike, each with the real proxy core of this build:
// the core library in-process and kenvor-proxy as a child.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/core/i18n.h"
#include "app/tunnel/capture_backend.h"
#include "app/tunnel/core_backend.h"
#include "app/tunnel/sidecar_backend.h"
#include "app/tunnel/tunnel_error.h"
#include "tests/app/service/wait.h"
#include "tests/app/tunnel_backends/backend_support.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

struct BackendKind {
    const char* name;
    QString file;  // what the backend needs in the app's folder
    QString missingKey;
    std::function<std::unique_ptr<TunnelBackend>(const QString& folder)> make;
};

void PrintTo(const BackendKind& kind, std::ostream* out) {
    *out << kind.name;
}

const BackendKind kKinds[] = {
    {"core", kCoreLibraryName, "tunnel.kernelMissingCore",
     [](const QString& folder) { return std::make_unique<WindowsCoreBackend>(folder); }},
    {"sidecar", kSidecarExecutableName, "tunnel.kernelMissingSidecar",
     [](const QString& folder) { return std::make_unique<WindowsSidecarBackend>(folder); }},
};

bool listens(uint16_t port) {
    return connectTo(port).valid();
}

class EveryBackend : public testing::TestWithParam<BackendKind> {
protected:
    void SetUp() override {
        // SetUp puts only this parameter's file in the folder before building the backend, so each
        // backend sees just the file it needs.
        folder.add(GetParam().file);
        backend = GetParam().make(folder.path());
    }

    // Any backend is stopped before the check. The check runs for both kinds; for the core backend
    // it shows that nothing launched the sidecar executable.
    void TearDown() override {
        if (backend) {
            wait(backend->stop());
        }
        EXPECT_TRUE(runningChildren(folder.filePath(kSidecarExecutableName)).isEmpty());
    }

    // Each call writes a new numbered file (config-1.json, config-2.json, ...), so a second start
    // in one test never overwrites the file the first engine read.
    QString writeConfig(const CoreConfig& config, bool withControlApi = true) {
        return folder.write(QString("config-%1.json").arg(++_configs), config.json(withControlApi));
    }

    AppFolder folder;
    std::unique_ptr<TunnelBackend> backend;

private:
    int _configs = 0;
};

// The whole life of an engine: start, control API ready, proxied traffic counted in the stream of
// figures, then stop. After the stop, no port listens and no figure or fault follows.
TEST_P(EveryBackend, RunsCountsProxiedTrafficAndStops) {
    const CoreConfig config;
    StreamLog log(*backend);
    wait(backend->start(writeConfig(config), config.endpoint(), {}));

    const std::shared_ptr<ClashApiClient> control = backend->control();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->endpoint().port, config.apiPort);
    EXPECT_TRUE(wait(control->ready()));

    // 50,000 bytes go up and 70,000 come down through the mixed inbound. The totals below must
    // reach at least these numbers.
    const ProxiedConnection connection(config.mixedPort, 50'000, 70'000);
    ASSERT_TRUE(connection.ok());
    // Figures arrive over time, so the last one is polled for. Other traffic can add to the
    // totals, hence >= rather than equality.
    ASSERT_TRUE(waitUntil([&] {
        return !log.stats.isEmpty() && log.stats.last().upTotal >= 50'000 &&
               log.stats.last().downTotal >= 70'000;
    })) << "figures: "
        << log.stats.size();
    // Every rate is non-negative, and the upload total never falls from one figure to the next.
    for (qsizetype i = 0; i < log.stats.size(); ++i) {
        EXPECT_GE(log.stats[i].upRate, 0);
        EXPECT_GE(log.stats[i].downRate, 0);
        if (i > 0) {
            EXPECT_GE(log.stats[i].upTotal, log.stats[i - 1].upTotal);
        }
    }

    wait(backend->stop());
    EXPECT_FALSE(backend->control());
    for (const uint16_t port : config.ports()) {
        EXPECT_FALSE(listens(port)) << port;
    }
    // Any figure that arrives in the 2.5 seconds after the stop would come from polling that is
    // still running.
    const qsizetype figures = log.stats.size();
    pump(2500ms);
    EXPECT_EQ(log.stats.size(), figures);
    EXPECT_TRUE(log.faults.isEmpty());
}

// A second start without a stop in between. The first engine's ports must all be closed, the
// control API must be the second one's, and at most one sidecar child may remain: none for the
// core kind, one for the sidecar kind.
TEST_P(EveryBackend, StartWhileStartedStopsTheOldEngineFirst) {
    const CoreConfig first;
    const CoreConfig second;
    wait(backend->start(writeConfig(first), first.endpoint(), {}));
    wait(backend->start(writeConfig(second), second.endpoint(), {}));

    for (const uint16_t port : first.ports()) {
        EXPECT_FALSE(listens(port)) << port;
    }
    ASSERT_TRUE(backend->control());
    EXPECT_EQ(backend->control()->endpoint().port, second.apiPort);
    EXPECT_TRUE(wait(backend->control()->ready()));
    EXPECT_TRUE(ProxiedConnection(second.mixedPort, 10, 10).ok());
    EXPECT_LE(runningChildren(folder.filePath(kSidecarExecutableName)).size(), 1);
}

// No endpoint and a configuration without the control API, so there is nothing to poll for
// figures.
TEST_P(EveryBackend, StartWithoutEndpointHasNoControlAndNoStats) {
    const CoreConfig config;
    StreamLog log(*backend);
    wait(backend->start(writeConfig(config, false), std::nullopt, {}));

    EXPECT_FALSE(backend->control());
    // Without an endpoint nothing waits for readiness: the core binds its inbounds one after
    // the other, so the relay may not listen yet when the mixed inbound does.
    ASSERT_TRUE(waitUntil([&] { return listens(config.mixedPort) && listens(config.relayPort); }));
    EXPECT_TRUE(ProxiedConnection(config.mixedPort, 1000, 1000).ok());
    pump(2500ms);
    // Traffic did flow, yet no figure arrives, because figures come only through a control API.
    EXPECT_TRUE(log.stats.isEmpty());
}

// The backend is built from its own empty folder. writeConfig still writes into the fixture's
// folder, so the configuration exists and only the proxy core file is absent.
TEST_P(EveryBackend, AMissingProxyCoreFileIsNamed) {
    const AppFolder empty;
    const std::unique_ptr<TunnelBackend> bare = GetParam().make(empty.path());
    const CoreConfig config;
    try {
        wait(bare->start(writeConfig(config), config.endpoint(), {}));
        FAIL() << "started without its file";
    } catch (const TunnelStartException& error) {
        // The expected message is the translation of this kind's missingKey.
        EXPECT_EQ(error.message(), trg(GetParam().missingKey));
    }
    EXPECT_FALSE(bare->control());
}

// Each stop on a backend that never started must finish within 5 seconds. Afterwards the backend
// has no control and preflight is still true.
TEST_P(EveryBackend, StopOnAnIdleBackendCompletes) {
    wait(backend->stop(), 5s);
    wait(backend->stop(), 5s);
    EXPECT_FALSE(backend->control());
    EXPECT_TRUE(backend->preflight());
}

TEST_P(EveryBackend, DisposeStopsTheEngineAndSilencesTheStreams) {
    const CoreConfig config;
    StreamLog log(*backend);
    wait(backend->start(writeConfig(config), config.endpoint(), {}));
    ASSERT_TRUE(waitUntil([&] { return !log.stats.isEmpty(); }));

    // dispose is not awaited, so the closing of the ports is polled for below.
    backend->dispose();
    EXPECT_FALSE(backend->control());
    EXPECT_TRUE(waitUntil([&] { return !listens(config.mixedPort) && !listens(config.apiPort); }));
    const qsizetype figures = log.stats.size();
    // Any figure in the 2.5 seconds after dispose would mean the streams were not silenced.
    pump(2500ms);
    EXPECT_EQ(log.stats.size(), figures);
    EXPECT_TRUE(log.faults.isEmpty());
}

// The name generator gives each run the entry's label, e.g.
// Backends/EveryBackend.StopOnAnIdleBackendCompletes/core.
INSTANTIATE_TEST_SUITE_P(Backends, EveryBackend, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<BackendKind>& kind) {
                             return std::string(kind.param.name);
                         });

TEST(CreateTunnelBackend, TakesTheCoreLibraryWheneverItIsThere) {
    struct Case {
        const char* name;
        QStringList files;
        bool core;
    };
    // The core library wins whenever it is present. In the other two cases, including "neither",
    // the sidecar backend is chosen.
    const Case cases[] = {
        {"both", {kCoreLibraryName, kSidecarExecutableName}, true},
        {"library only", {kCoreLibraryName}, true},
        {"executable only", {kSidecarExecutableName}, false},
        {"neither", {}, false},
    };
    for (const Case& c : cases) {
        const AppFolder folder;
        for (const QString& file : c.files) {
            folder.add(file);
        }
        const std::unique_ptr<TunnelBackend> backend = createTunnelBackend(folder.path());
        TunnelBackend* chosen = backend.get();
#ifdef Q_OS_LINUX
        // The core library's backend comes inside the one that hands full
        // capture to the sidecar.
        if (auto* capture = dynamic_cast<CaptureBackend*>(chosen)) {
            chosen = capture->inProcess();
        }
#endif
        // For each case exactly one of the two casts succeeds, so both lines are checked against
        // the table's flag.
        EXPECT_EQ(dynamic_cast<WindowsCoreBackend*>(chosen) != nullptr, c.core) << c.name;
        EXPECT_EQ(dynamic_cast<WindowsSidecarBackend*>(chosen) != nullptr, !c.core) << c.name;
    }
}

// Even with a session-stop file in the folder, the backend made by createTunnelBackend answers
// nullopt.
TEST(NoNativeSessionGuard, NeverHasASessionNote) {
    const AppFolder folder;
    const std::unique_ptr<TunnelBackend> backend = createTunnelBackend(folder.path());
    const QString note = folder.write("session-stop.json", R"({"reason": "revoked"})");
    EXPECT_EQ(wait(backend->takeSessionNote(note)), std::nullopt);
}

}  // namespace
}  // namespace kenvor::test
