#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <chrono>

#include "app/core/config.h"
#include "app/core/i18n.h"
#include "app/core/prefs.h"
#include "app/core/window_shell.h"
#include "app/platform/full_capture.h"
#include "app/screens/autostart_switch.h"
#include "app/screens/component_check.h"
#include "app/screens/settings_logic.h"
#include "app/state/app_state.h"
#include "app/state/tunnel_controller.h"
#include "app/tunnel/tunnel_backend.h"
#include "tests/app/service/memory_secret_backend.h"

namespace kenvor {
namespace {

using namespace std::chrono_literals;

// Collects the debug lines written while it lives.
class DebugLines {
public:
    // Emptying the list first means a case sees only its own lines. The handler is a captureless
    // lambda so it converts to the plain function pointer qInstallMessageHandler takes, which is
    // why it reaches the list through the static lines() and not through this.
    DebugLines() {
        lines().clear();
        _previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& text) { lines() << text; });
    }
    // Puts back the handler that was in place at construction, so nested collectors unwind in
    // reverse order.
    ~DebugLines() { qInstallMessageHandler(_previous); }

    // A function-local static, shared by every instance and by the handler, which cannot capture
    // an object.
    static QStringList& lines() {
        static QStringList collected;
        return collected;
    }

private:
    QtMessageHandler _previous;
};

// QTest::qWaitFor processes events between checks and returns false once 10000 ms pass with the
// condition still false.
bool waitFor(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, 10000);
}

TEST(ComponentCheckTest, ReportsTheMissingInOrder) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Only "core" is created, so every other name in the table points at a file that does not
    // exist.
    QFile present(folder.filePath("core"));
    ASSERT_TRUE(present.open(QIODevice::WriteOnly));
    present.close();
    const auto at = [&folder](const char* name) {
        return RequiredComponent{QString::fromLatin1(name), folder.filePath(name)};
    };

    // In every case the driverPresent column follows the second entry alone: it is true exactly
    // when that file exists, as "only the library missing" shows with core second. An empty path
    // counts as missing, as the "no path" case expects. The missing names keep the order of the
    // list.
    const struct {
        const char* what;
        QList<RequiredComponent> components;
        QStringList missing;
        bool driverPresent;
    } cases[] = {
        {"all present", {at("core"), at("core")}, {}, true},
        {"driver missing", {at("core"), at("driver")}, {"driver"}, false},
        {"both missing", {at("lib"), at("driver")}, {"lib", "driver"}, false},
        {"only the library missing", {at("lib"), at("core")}, {"lib"}, true},
        {"no path", {{"lib", QString()}, at("core")}, {"lib"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh collector per case, so lines from the previous case never reach this one's
        // checks.
        DebugLines log;
        const ComponentReport report = verifyComponents(c.components);
        EXPECT_EQ(report.missing, c.missing);
        EXPECT_EQ(report.driverPresent, c.driverPresent);
        EXPECT_EQ(report.allPresent(), c.missing.isEmpty());
        // The expected log is empty when nothing is missing, and otherwise one line joining the
        // names with ", ", for example "[verify] missing: lib, driver".
        if (c.missing.isEmpty())
            EXPECT_TRUE(DebugLines::lines().isEmpty());
        else
            EXPECT_EQ(DebugLines::lines(),
                      QStringList{"[verify] missing: " + c.missing.join(", ")});
    }
}

// On Windows the expected path uses native backslashes even though the folder was given with
// slashes. On other systems the second entry is a capability and not a file.
TEST(ComponentCheckTest, ThePlatformsComponents) {
    const QList<RequiredComponent> components = requiredComponents("/opt/kenvor");
    ASSERT_EQ(components.size(), 2);
#ifdef Q_OS_WIN
    EXPECT_EQ(components[0].name, "core.dll");
    EXPECT_EQ(components[1].name, "wintun.dll");
    EXPECT_EQ(components[1].path, "\\opt\\kenvor\\wintun.dll");
#else
    EXPECT_EQ(components[0].name, "libcore.so");
    EXPECT_EQ(components[0].path, "/opt/kenvor/libcore.so");
    // Full capture: the device, and the capability on the core's program or root.
    EXPECT_EQ(components[1].name, "/dev/net/tun + cap_net_admin");
    EXPECT_EQ(components[1].path, "/opt/kenvor/kenvor-proxy");
    // Whether the second entry counts as present must match the capture probe run on the same
    // program path, so the result depends on the machine and is compared rather than fixed.
    EXPECT_EQ(hasComponent(components[1]),
              probeCaptureSupport("/opt/kenvor/kenvor-proxy").fullCapture());
#endif
}

// Stands in for "schtasks": answers each call after a short while with the
// exit code the test chose.
struct SlowScheduler {
    // The arguments of each call, in order, so a test can count the calls and read the first
    // argument.
    QList<QStringList> calls;
    int exitCode = 0;

    // The exit code is read when the call starts, before the 30 ms pause. The lambda captures
    // this, so the scheduler must outlive every Autostart that uses the runner.
    ExitCodeRunner runner() {
        return [this](QString, QStringList arguments) -> QCoro::Task<int> {
            calls.append(arguments);
            const int code = exitCode;
            co_await QCoro::sleepFor(30ms);
            co_return code;
        };
    }
};

// An Autostart on the task-scheduler mechanism whose every run goes to the scheduler's runner.
Autostart autostartOver(SlowScheduler& scheduler) {
    return Autostart("/opt/kenvor/kenvor", Autostart::Mechanism::taskScheduler, scheduler.runner());
}

TEST(AutostartSwitchTest, ASucceedingChangeMovesTheSwitch) {
    SlowScheduler scheduler;
    AutostartSwitch toggle(autostartOver(scheduler));
    QSignalSpy failed(&toggle, &AutostartSwitch::failed);
    // The switch stays off and busy until the runner answers 30 ms later. A single recorded call
    // afterwards shows that the toggle made during that window was dropped, not queued.
    toggle.toggle(true);
    EXPECT_TRUE(toggle.busy());
    EXPECT_FALSE(toggle.on());
    toggle.toggle(false);  // ignored while busy
    ASSERT_TRUE(waitFor([&] { return !toggle.busy(); }));
    EXPECT_TRUE(toggle.on());
    EXPECT_EQ(scheduler.calls.size(), 1);
    EXPECT_EQ(scheduler.calls[0].value(0), "/create");
    EXPECT_EQ(failed.count(), 0);
}

TEST(AutostartSwitchTest, AFailingChangeLeavesTheSwitchAndSaysSo) {
    SlowScheduler scheduler;
    // Any nonzero exit code counts as failure: the switch stays off and failed is emitted once
    // with the localized text.
    scheduler.exitCode = 1;
    AutostartSwitch toggle(autostartOver(scheduler));
    QSignalSpy failed(&toggle, &AutostartSwitch::failed);
    toggle.toggle(true);
    ASSERT_TRUE(waitFor([&] { return !toggle.busy(); }));
    EXPECT_FALSE(toggle.on());
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString(), trg("settings.autostart.fail"));
}

// First scope: exit code 0 makes the query answer "on". Second: the query and the change each take
// 30 ms, and the query's answer, which lands first, must be ignored once a change has started.
// Third: the switch is destroyed with a call still pending, and the test passes if nothing goes
// wrong when that answer arrives.
TEST(AutostartSwitchTest, TheQueryMovesTheSwitchUnlessAChangeStarted) {
    SlowScheduler scheduler;
    {
        AutostartSwitch toggle(autostartOver(scheduler));
        toggle.load();
        ASSERT_TRUE(waitFor([&] { return toggle.on(); }));
    }
    {
        // The query answers "on"; the change to off that started meanwhile wins.
        AutostartSwitch toggle(autostartOver(scheduler));
        toggle.load();
        toggle.toggle(false);
        ASSERT_TRUE(waitFor([&] { return !toggle.busy(); }));
        // 100 ms outlasts the 30 ms each call takes, so every late answer has landed before the
        // check.
        QTest::qWait(100);  // the query's answer, which comes first, is not taken
        EXPECT_FALSE(toggle.on());
    }
    {
        // A switch that is gone takes no answer.
        auto toggle = std::make_unique<AutostartSwitch>(autostartOver(scheduler));
        toggle->toggle(true);
        toggle.reset();
        QTest::qWait(100);  // the answer arrives and finds nobody
    }
}

// Choosing "ask" clears the stored value, so Prefs() reports nullopt while both the shell and the
// logic still report the key "ask". Choosing the current value again still emits
// closeActionChanged, which gives two signals for two "tray" picks.
TEST(SettingsLogicTest, CloseActionChoices) {
    WindowShell shell;
    SettingsLogic logic;
    logic.setShell(&shell);
    EXPECT_EQ(logic.closeActionKey(), "ask");
    // Created after setShell, so only the emissions caused by the picks are counted.
    QSignalSpy stored(&shell, &WindowShell::closeActionChanged);

    logic.pickCloseAction("tray");
    EXPECT_EQ(Prefs().closeAction(), "tray");
    EXPECT_EQ(logic.closeActionKey(), "tray");
    // The current choice is stored again.
    logic.pickCloseAction("tray");
    EXPECT_EQ(stored.count(), 2);

    logic.pickCloseAction("exit");
    EXPECT_EQ(Prefs().closeAction(), "exit");
    logic.pickCloseAction("ask");
    EXPECT_EQ(Prefs().closeAction(), std::nullopt);
    EXPECT_EQ(shell.closeActionKey(), "ask");
    EXPECT_EQ(logic.closeActionKey(), "ask");
}

// The check looks in the folder given to setComponentFolder. The first required component is the
// core library. Once it exists, verifyCore agrees with the second component, so the outcome
// depends on the machine and is compared rather than fixed.
TEST(SettingsLogicTest, TheComponentFolderDecidesTheCheck) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    SettingsLogic logic;
    logic.setComponentFolder(folder.path());
    const QList<RequiredComponent> components = requiredComponents(folder.path());
    EXPECT_FALSE(logic.hasFile(components[0].name));
    EXPECT_FALSE(logic.verifyCore());

    QFile library(components[0].path);
    ASSERT_TRUE(library.open(QIODevice::WriteOnly));
    library.close();
    EXPECT_TRUE(logic.hasFile(components[0].name));
    EXPECT_FALSE(logic.hasFile("unknown.dll"));
    EXPECT_EQ(logic.verifyCore(), hasComponent(components[1]));
    EXPECT_EQ(logic.driverPresent(), hasComponent(components[1]));
}

// A backend that takes a moment to stop and counts the stops; it never runs.
class SlowStoppingBackend : public TunnelBackend {
public:
    // Shared, so the test can still read the count after the backend has been moved into the
    // controller.
    explicit SlowStoppingBackend(std::shared_ptr<int> stops) : _stops(std::move(stops)) {}

    QCoro::Task<> start(QString, std::optional<ClashApiEndpoint>, TunnelSessionInfo) override {
        co_return;
    }
    // The count rises on entry, before the 50 ms pause, so it is already visible while the stop is
    // still running.
    QCoro::Task<> stop() override {
        ++*_stops;
        co_await QCoro::sleepFor(50ms);
    }
    std::shared_ptr<ClashApiClient> control() const override { return nullptr; }
    void dispose() override {}
    bool preflight() override { return true; }
    QCoro::Task<std::optional<QString>> takeSessionNote(QString) override {
        co_return std::nullopt;
    }

private:
    std::shared_ptr<int> _stops;
};

// The view's reconnect is the tunnel's: one at a time, in its own phase.
TEST(SettingsLogicTest, ReconnectIsTheTunnelsReconnect) {
#ifdef KENVOR_DEV_OPTIONS
    // Nobody listens there: the new connection fails at once.
    AppConfig::setWebOrigin(QStringLiteral("http://127.0.0.1:9"));
#endif
    AppState state(
        std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>()));
    auto stops = std::make_shared<int>(0);
    TunnelController tunnel(state.api(), std::make_unique<SlowStoppingBackend>(stops));
    SettingsLogic logic;
    logic.setTunnel(&tunnel);

    const auto reconnecting = [&] {
        return tunnel.phase() == TunnelController::TunnelPhase::Reconnecting;
    };
    // The first reconnect enters Reconnecting at once. The second arrives during the 50 ms stop
    // and must start nothing, which is why the count stays 1 both now and after the phase has
    // settled.
    logic.reconnect();
    EXPECT_TRUE(reconnecting());
    // A second press while the first runs does nothing.
    logic.reconnect();
    EXPECT_EQ(*stops, 1);
    EXPECT_TRUE(waitFor([&] { return !reconnecting(); }));
    EXPECT_EQ(*stops, 1);
    // Nobody answered the new connection.
    EXPECT_EQ(tunnel.phase(), TunnelController::TunnelPhase::Error);

    // A reconnect from Error stops the backend again, which brings the count to 2.
    logic.reconnect();
    EXPECT_TRUE(waitFor([&] { return !reconnecting(); }));
    EXPECT_EQ(*stops, 2);
}

}  // namespace
}  // namespace kenvor
