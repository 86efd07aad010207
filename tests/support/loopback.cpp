/*
 * Gives tests loopback sockets, temporary directories and child processes. Socket closes its
 * descriptor when destroyed, so freePort, portIsFree and waitForPort probe with temporary sockets
 * that are closed as each call returns. Process spawns a program with its output in a log file and
 * reaps it through running(), on which wait, terminate and the destructor build. startListening
 * joins them: it picks a port, lets the caller start a server there and polls until the port
 * accepts connections or the process exits.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace kenvor::test {
namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

// The old descriptor goes to `other`, which closes it when it is destroyed.
Socket& Socket::operator=(Socket&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
}

Socket::~Socket() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

// A failed socket() leaves -1, so bind fails too and the invalid Socket is returned.
Socket listenOn(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.fd(), 64) != 0) {
        return Socket();
    }
    return socket;
}

// Any family other than AF_INET is read as IPv6.
std::string addressText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                    sizeof(text));
    } else {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof(text));
    }
    return text;
}

Socket udpOnLoopback() {
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(0);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    return socket;
}

uint16_t portOf(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

uint16_t freePort() {
    // Below the kernel's ephemeral range (32768 and up), where no outgoing
    // connection of a test running alongside can take the port before its
    // server binds it; random, so that parallel tests rarely pick the same.
    constexpr uint16_t kLowest = 20000;
    constexpr uint16_t kCount = 12000;
    static thread_local std::minstd_rand pick(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The range is 20000 to 31999: pick() = 50000 gives 50000 % 12000 = 2000, so port 22000.
        const auto port = static_cast<uint16_t>(kLowest + pick() % kCount);
        if (listenOn(port).valid()) {
            return port;
        }
    }
    // After 100 taken ports, bind chooses one through port 0.
    return portOf(listenOn(0));
}

bool portIsFree(uint16_t port) {
    return listenOn(port).valid();
}

Socket connectTo(uint16_t port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // recv then fails after 10 silent seconds, which is what ends receiveExactly early.
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const sockaddr_in address = loopback(port);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Socket();
    }
    return socket;
}

bool sendAll(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
        // test program.
        const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string receiveExactly(const Socket& socket, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(socket.fd(), bytes.data() + got, count - got, 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // A short result means the peer closed, went quiet or failed.
    bytes.resize(got);
    return bytes;
}

TempDir::TempDir() {
    // mkdtemp overwrites XXXXXX in place and creates the directory, so `pattern` then names it.
    std::string pattern = (std::filesystem::temp_directory_path() / "kenvor-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a temporary directory");
    }
    _path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
    const std::filesystem::path file = _path / name;
    std::ofstream(file, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    return file.string();
}

Process::Process(const std::vector<std::string>& args, const std::filesystem::path& logPath)
    : _logPath(logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: standard output must open the log before standard error is duplicated onto
    // it; standard input reads /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        // argv points into `args`, which stays alive until posix_spawnp returns; posix_spawnp
        // looks up argv[0] on PATH.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const int error = posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
}

Process::Process(Process&& other) noexcept
    : _pid(std::exchange(other._pid, -1)), _status(other._status), _logPath(other._logPath) {}

Process::~Process() {
    _end();
}

bool Process::running() {
    if (_pid < 0) {
        return false;
    }
    // A successful WNOHANG wait reaps the child and keeps its status; _pid becomes -1 so no later
    // call waits on a reused pid.
    if (::waitpid(_pid, &_status, WNOHANG) == _pid) {
        _pid = -1;
        return false;
    }
    return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checks again, since the process may have ended during the last sleep.
    if (running()) {
        return -1;
    }
    return WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
}

int Process::terminate(std::chrono::milliseconds timeout) {
    if (running()) {
        ::kill(_pid, SIGTERM);
    }
    return wait(timeout);
}

std::string Process::log() const {
    std::ostringstream text;
    text << std::ifstream(_logPath).rdbuf();
    return text.str();
}

void Process::_end() {
    // Only a child still alive after SIGTERM and 5 seconds is killed and then reaped with a
    // blocking wait.
    if (terminate(std::chrono::seconds(5)) == -1 && running()) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, &_status, 0);
        _pid = -1;
    }
}

bool waitForPort(uint16_t port, const std::function<bool()>& alive,
                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // alive() is checked each round, so a crashed server ends the wait at once instead of after
    // the full timeout.
    while (std::chrono::steady_clock::now() < deadline && alive()) {
        if (connectTo(port).valid()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Process startListening(uint16_t& port, const std::function<Process(uint16_t)>& start) {
    std::string lastLog;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // `port` is the caller's variable, so after success it holds the port of the returned
        // server.
        port = freePort();
        Process process = start(port);
        if (waitForPort(port, [&] { return process.running(); })) {
            return process;
        }
        // Read before this failed process is destroyed at the end of the iteration; only the last
        // log is kept.
        lastLog = process.log();
    }
    throw std::runtime_error("the server never listened:\n" + lastLog);
}

}  // namespace kenvor::test
