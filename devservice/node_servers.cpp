#include "devservice/node_servers.h"

#include "devservice/crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kenvor::devservice {
namespace {

constexpr const char* kMethod = "aes-128-gcm";
constexpr int kStartAttempts = 3;  // a node whose port was taken meanwhile tries another
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A folder of its own under the temporary directory, owner-only, removed with its files.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kenvor-nodes-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder for the node servers");
        }
        _path = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Writes a new owner-only file.
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        const std::filesystem::path path = _path / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool written = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                                      static_cast<ssize_t>(content.size());
        if (fd >= 0) {
            written &= ::close(fd) == 0;
        }
        if (!written) {
            throw std::runtime_error("cannot write " + path.string());
        }
        return path;
    }

private:
    std::filesystem::path _path;
};

// A node's configuration: the shadowsocks inbound on the service's address `host`, DNS from
// the service's name server, and routes to loopback and the service's own address only (names
// resolve to those or not at all), so that the demo never reaches past the service's host.
std::string nodeConfig(const NodeEndpoint& node, const std::string& host, int dnsPort) {
    Json config{
        {"log", {{"level", "warn"}, {"timestamp", true}}},
        {"dns",
         {{"servers",
           Json::array(
               {{{"type", "udp"}, {"tag", "names"}, {"server", host}, {"server_port", dnsPort}}})},
          {"strategy", "ipv4_only"}}},
        {"inbounds", Json::array({{{"type", "shadowsocks"},
                                   {"tag", "node-in"},
                                   {"listen", host},
                                   {"listen_port", node.port},
                                   {"method", node.method},
                                   {"password", node.password}}})},
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}},
                                   {{"type", "block"}, {"tag", "block"}}})},
        {"route",
         {{"rules", Json::array({{{"ip_cidr", Json::array({"127.0.0.0/8", host + "/32"})},
                                  {"outbound", "direct"}},
                                 {{"domain", Json::array({"localhost"})},
                                  {"domain_suffix", Json::array({"kenvor.test"})},
                                  {"outbound", "direct"}}})},
          {"final", "block"}}}};
    return config.dump(2);
}

// Runs `program run -c config` as a child that dies with this process. Its output goes to
// this process's standard error, so that nothing comes before the service's first line.
pid_t spawnNode(const std::filesystem::path& program, const std::filesystem::path& config) {
    std::vector<std::string> args{program.string(), "run", "-c", config.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start a node server: fork failed");
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec. The fork ran on the main thread,
        // which lives as long as the service, so the death signal comes when the service goes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Whether process `pid` itself listens on `host`:`port` (found through /proc, so that no
// probe connection shows up in the node's log and a stranger on the port does not count).
bool listensOn(pid_t pid, const std::string& host, int port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream table(proc + "/net/tcp");
    in_addr address{};
    ::inet_pton(AF_INET, host.c_str(), &address);
    char local[32];
    // The table shows the address as the 32-bit number in memory order, in hexadecimal.
    std::snprintf(local, sizeof local, "%08X:%04X", address.s_addr, port);
    std::string line;
    std::getline(table, line);  // the heading
    std::string inode;
    while (inode.empty() && std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, skip;
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (localAddress == local && state == "0A") {  // 0A: LISTEN
            for (int i = 0; i < 5; ++i) {
                fields >> skip;  // queues, timer, retransmits, uid, timeout
            }
            fields >> inode;
        }
    }
    if (inode.empty()) {
        return false;
    }
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error) == "socket:[" + inode + "]") {
            return true;
        }
    }
    return false;
}

bool hasExited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

NodeServers::NodeServers(const std::filesystem::path& program, int count, const std::string& host,
                         int dnsPort) {
    if (::access(program.c_str(), X_OK) != 0) {
        throw std::runtime_error("cannot start the node servers: " + program.string() +
                                 " is not an executable program (build kenvor-proxy, or name it "
                                 "with --proxy-program)");
    }
    PrivateFolder folder;
    for (int i = 0; i < count; ++i) {
        _endpoints.push_back({demoNodeTag(i), 0, kMethod, randomHex(16)});
    }
    try {
        // Start every node, then wait for them together; a node that exits (its port was
        // taken between the check and its start) tries again on another port.
        std::vector<int> attempts(count, 0);
        std::vector<bool> listening(count, false);
        _pids.assign(count, -1);
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        int waiting = count;
        while (waiting > 0) {
            for (int i = 0; i < count; ++i) {
                if (listening[i]) {
                    continue;
                }
                if (_pids[i] > 0 && hasExited(_pids[i])) {
                    _pids[i] = -1;
                }
                if (_pids[i] < 0) {
                    if (attempts[i]++ == kStartAttempts) {
                        throw std::runtime_error("node server \"" + _endpoints[i].tag +
                                                 "\" did not start; its log is above");
                    }
                    _endpoints[i].port = freePort(host);
                    const auto config = folder.write("node-" + std::to_string(i + 1) + "-" +
                                                         std::to_string(attempts[i]) + ".json",
                                                     nodeConfig(_endpoints[i], host, dnsPort));
                    _pids[i] = spawnNode(program, config);
                } else if (listensOn(_pids[i], host, _endpoints[i].port)) {
                    listening[i] = true;
                    --waiting;
                }
            }
            if (waiting > 0 && std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the node servers did not listen in time");
            }
            if (waiting > 0) {
                std::this_thread::sleep_for(kPollInterval);
            }
        }
    } catch (...) {
        stop();
        throw;
    }
}

NodeServers::~NodeServers() {
    stop();
}

void NodeServers::stop() {
    for (pid_t pid : _pids) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    for (pid_t pid : _pids) {
        if (pid <= 0) {
            continue;
        }
        while (!hasExited(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    _pids.clear();
}

}  // namespace kenvor::devservice
