// set_system_proxy: the desktop's proxy setting (GNOME through a real
// gsettings with the dconf back end on a private session bus, KDE's
// kioslaverc) in a temporary home, set while the core runs and put back
// exactly on close, on SIGTERM and at the start after a kill -9.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "proxy/box.h"
#include "proxy/sysproxy/command.h"
#include "tests/proxy/proxy_test_support.h"

// Declared so that posix_spawn hands the child the environment the PrivateDesktop has just put in
// place with setenv.
extern char** environ;

namespace kenvor::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The GNOME keys that now() reads, so the before-and-after comparisons cover all eight of them;
// pointsAt() checks only part of them.
constexpr const char* kGnomeKeys[][2] = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"}, {"org.gnome.system.proxy.socks", "port"},
};

// Asks `condition` every 50 ms until it holds; false after 20 seconds.
bool eventually(const std::function<bool()>& condition) {
    // The deadline is checked only after a failed check, so a condition that holds at once costs
    // no wait, and one that never holds is asked for about 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A file that cannot be opened reads as empty text, so a missing kioslaverc compares equal to an
// empty one.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A failure is recorded without stopping the test, and the result is then empty. Trailing newlines
// are stripped so that values compare as gsettings prints them, such as "'manual'" or "3128".
// Every call passes at least two arguments, which the failure message reads.
std::string gsettings(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gsettings"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = proxy::runCommand(argv);
    if (!result || result->exitCode != 0) {
        ADD_FAILURE() << "gsettings " << args.at(0) << " " << args.at(1) << " failed";
        return {};
    }
    std::string out = result->output;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// kde means no GNOME schemas can be found. both means GNOME keys and a kioslaverc.
enum class Desktops { gnome, kde, both };

// A desktop of its own: a temporary HOME with its XDG folders, a private
// session bus with dconf behind gsettings, and optionally a kioslaverc. The
// machine's own settings and bus are never reached: the environment points
// at these before anything runs.
class PrivateDesktop {
public:
    // The environment is set before the bus starts and before gsettings runs, so that both inherit
    // the private home and bus. _before is taken last, after the seeding below.
    PrivateDesktop(Desktops desktops, const std::string& kioslaverc) {
        const fs::path home = _dir.path();
        fs::create_directories(home / ".config");
        fs::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        const std::string bus = "unix:path=" + (home / "bus").string();
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        setenv("GSETTINGS_BACKEND", "dconf", 1);
        _bus.emplace(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + bus},
            home / "dbus.log");
        // The socket file appears once dbus-daemon listens. Without it every gsettings call would
        // fail, so the constructor throws with the daemon's log instead.
        if (!eventually([&] { return fs::exists(home / "bus"); })) {
            throw std::runtime_error("the private session bus did not start: " + _bus->log());
        }
        if (desktops == Desktops::kde) {
            // No schema of GNOME's is found: this desktop has no gsettings.
            fs::create_directories(home / "no-schemas");
            setenv("XDG_DATA_DIRS", (home / "no-schemas").c_str(), 1);
        } else {
            // With XDG_DATA_DIRS unset, the default data folders are searched again, where the
            // installed GNOME schemas live.
            unsetenv("XDG_DATA_DIRS");
            // The values seeded here are not the defaults, so a restore that merely reset keys
            // would not match before().
            gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
            gsettings({"set", "org.gnome.system.proxy", "ignore-hosts",
                       "['localhost', 'intranet.example']"});
            gsettings({"set", "org.gnome.system.proxy.http", "host", "'proxy.example'"});
            gsettings({"set", "org.gnome.system.proxy.http", "port", "3128"});
        }
        if (desktops != Desktops::gnome) {
            _dir.write(".config/kioslaverc", kioslaverc);
        }
        // This must come before now(), which reads _desktops to choose what to collect.
        _desktops = desktops;
        _before = now();
    }

    ~PrivateDesktop() {
        // The bus stops first. The variables are then unset so that a later test does not reach
        // this home. The folder itself goes when _dir is destroyed after this body.
        _bus.reset();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME",
                                 "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                 "GSETTINGS_BACKEND", "XDG_DATA_DIRS"}) {
            unsetenv(name);
        }
    }

    // Every value the core may change, keyed by schema and key or by file.
    std::map<std::string, std::string> now() const {
        // Keys look like "org.gnome.system.proxy.http port" → "3128". The whole text of kioslaverc
        // is one value, so any change anywhere in the file shows.
        std::map<std::string, std::string> values;
        if (_desktops != Desktops::kde) {
            for (const auto& [schema, key] : kGnomeKeys) {
                values[std::string(schema) + " " + key] = gsettings({"get", schema, key});
            }
        }
        if (_desktops != Desktops::gnome) {
            values["kioslaverc"] = readFile(kioslaverc());
        }
        return values;
    }

    const std::map<std::string, std::string>& before() const { return _before; }

    // Whether every present desktop points at 127.0.0.1:port.
    bool pointsAt(std::uint16_t port) const {
        const std::string text = std::to_string(port);
        auto values = now();
        if (_desktops != Desktops::kde) {
            const bool gnome = values["org.gnome.system.proxy mode"] == "'manual'" &&
                               values["org.gnome.system.proxy.http host"] == "'127.0.0.1'" &&
                               values["org.gnome.system.proxy.http port"] == text &&
                               values["org.gnome.system.proxy.https port"] == text &&
                               values["org.gnome.system.proxy.socks host"] == "'127.0.0.1'" &&
                               values["org.gnome.system.proxy.socks port"] == text &&
                               values["org.gnome.system.proxy ignore-hosts"].find("127.0.0.0/8") !=
                                   std::string::npos;
            if (!gnome) {
                return false;
            }
        }
        if (_desktops != Desktops::gnome) {
            const std::string& kde = values["kioslaverc"];
            for (const std::string line :
                 {std::string("ProxyType=1\n"), "httpProxy=http://127.0.0.1 " + text + "\n",
                  "httpsProxy=http://127.0.0.1 " + text + "\n",
                  "socksProxy=socks://127.0.0.1 " + text + "\n"}) {
                if (kde.find(line) == std::string::npos) {
                    return false;
                }
            }
        }
        return true;
    }

    fs::path kioslaverc() const { return _dir.path() / ".config/kioslaverc"; }
    fs::path stateDir() const { return _dir.path() / ".local/state/kenvor-proxy"; }
    // dconf keeps its user database under XDG_CONFIG_HOME. The first test uses this path to show
    // that gsettings wrote into the private home.
    fs::path dconfDatabase() const { return _dir.path() / ".config/dconf/user"; }
    const fs::path& home() const { return _dir.path(); }

private:
    TempDir _dir;
    // Optional so that the daemon starts only after the environment is set, and can be stopped
    // first in the destructor.
    std::optional<Process> _bus;
    Desktops _desktops = Desktops::gnome;
    std::map<std::string, std::string> _before;
};

// Sections and keys around [Proxy Settings] check that an exact restore also leaves the untouched
// text alone.
constexpr const char* kKioslaverc =
    "[General]\nfoo=bar\n\n[Proxy Settings]\nProxyType=0\nNoProxyFor=intranet.example\n"
    "httpProxy=\n\n[Other]\nx=1\n";
// It has no proxy section and no final newline, so the core must add a section and remove it again
// byte for byte.
constexpr const char* kKioslavercWithoutProxySection = "[General]\nfoo=bar";

Json proxyConfig(std::uint16_t port, bool setSystemProxy) {
    return {{"log", {{"level", "info"}}},
            {"inbounds", Json::array({{{"type", "mixed"},
                                       {"tag", "mixed-in"},
                                       {"listen", "127.0.0.1"},
                                       {"listen_port", port},
                                       {"set_system_proxy", setSystemProxy}}})}};
}

// kenvor-proxy run as a child that a test may kill with any signal.
class ProxyChild {
public:
    ProxyChild(const fs::path& config, const fs::path& log) {
        const std::string program = proxyProgram();
        const std::string path = config.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("run"),
                                const_cast<char*>("-c"), const_cast<char*>(path.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output goes to the log, truncated on each start, and standard error is
        // duplicated onto it. Both then appear in the failure messages that read the log.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            // A failed spawn leaves no process, and signal() then does nothing.
            _pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    // After signal() has reaped the child, _pid is -1 and this call is a no-op.
    ~ProxyChild() { signal(SIGKILL); }

    // Sends `number` and returns the exit code, or -1 for a death by signal.
    int signal(int number) {
        // A child that is not running, or was already reaped, yields -1 without sending anything.
        if (_pid <= 0) {
            return -1;
        }
        ::kill(_pid, number);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        // Exit code 0 after SIGTERM means the core caught the signal and ended normally. A core
        // killed by the signal itself gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
};

struct DesktopCase {
    const char* name;
    Desktops desktops;
    const char* kioslaverc;
};

// One case per desktop arrangement. Each loop pass builds a fresh PrivateDesktop with its own home
// and bus.
const DesktopCase kDesktopCases[] = {
    {"gnome", Desktops::gnome, ""},
    {"kde", Desktops::kde, kKioslaverc},
    {"both, kioslaverc without a proxy section", Desktops::both, kKioslavercWithoutProxySection},
};

TEST(SystemProxy, SetWhileRunningAndRestoredExactlyOnClose) {
    for (const auto& c : kDesktopCases) {
        SCOPED_TRACE(c.name);
        PrivateDesktop desktop(c.desktops, c.kioslaverc);
        const std::uint16_t port = freePort();
        // The token goes to Box::create. This test stops the box with close() instead.
        std::stop_source stop;
        auto box = proxy::Box::create(stop.get_token(),
                                      proxy::decodeOptions(proxyConfig(port, true).dump()));
        box->start();
        // No waiting here: the setting is checked right after start() returns.
        EXPECT_TRUE(desktop.pointsAt(port));
        if (c.desktops != Desktops::kde) {
            EXPECT_TRUE(fs::exists(desktop.dconfDatabase())) << "gsettings used another store";
        }
        box->close();
        EXPECT_EQ(desktop.now(), desktop.before());
        // The marker file in the state folder exists only while a setting is applied.
        EXPECT_FALSE(fs::exists(desktop.stateDir() / "system-proxy.active"));
    }
}

TEST(SystemProxy, SigtermRestores) {
    PrivateDesktop desktop(Desktops::both, kKioslaverc);
    const std::uint16_t port = freePort();
    TempDir dir;
    ProxyChild proxy(dir.write("config.json", proxyConfig(port, true).dump()),
                     dir.path() / "proxy.log");
    // The child starts asynchronously, so the setting is polled. On failure the core's log is
    // shown.
    ASSERT_TRUE(eventually([&] { return desktop.pointsAt(port); }))
        << readFile(dir.path() / "proxy.log");
    EXPECT_EQ(proxy.signal(SIGTERM), 0);
    EXPECT_EQ(desktop.now(), desktop.before());
}

TEST(SystemProxy, StartAfterKillRestoresTheFirstSettingThenSets) {
    PrivateDesktop desktop(Desktops::both, kKioslaverc);
    TempDir dir;
    const std::uint16_t first = freePort();
    {
        ProxyChild proxy(dir.write("first.json", proxyConfig(first, true).dump()),
                         dir.path() / "first.log");
        ASSERT_TRUE(eventually([&] { return desktop.pointsAt(first); }))
            << readFile(dir.path() / "first.log");
        // SIGKILL gives the core no chance to restore. The destructor at the end of this block
        // then does nothing.
        proxy.signal(SIGKILL);
    }
    EXPECT_TRUE(desktop.pointsAt(first)) << "a killed core leaves its setting";
    // The marker left behind is what a later start uses to learn that a setting is still applied.
    EXPECT_TRUE(fs::exists(desktop.stateDir() / "system-proxy.active"));

    std::uint16_t second = freePort();
    // A different port ensures that pointsAt(second) cannot pass on the killed core's leftover
    // setting.
    while (second == first) {
        second = freePort();
    }
    ProxyChild proxy(dir.write("second.json", proxyConfig(second, true).dump()),
                     dir.path() / "second.log");
    ASSERT_TRUE(eventually([&] { return desktop.pointsAt(second); }))
        << readFile(dir.path() / "second.log");
    EXPECT_EQ(proxy.signal(SIGTERM), 0);
    // What the killed core found is back, not the killed core's own setting.
    EXPECT_EQ(desktop.now(), desktop.before());
}

TEST(SystemProxy, NothingChangesWhenTheOptionIsOff) {
    PrivateDesktop desktop(Desktops::both, kKioslaverc);
    const std::uint16_t port = freePort();
    std::stop_source stop;
    auto box =
        proxy::Box::create(stop.get_token(), proxy::decodeOptions(proxyConfig(port, false).dump()));
    box->start();
    EXPECT_EQ(desktop.now(), desktop.before());
    box->close();
    EXPECT_EQ(desktop.now(), desktop.before());
    // With the option off, not even the state folder is created.
    EXPECT_FALSE(fs::exists(desktop.stateDir()));
}

}  // namespace
}  // namespace kenvor::test
