#include "tests/support/devservice_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kenvor::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr const char* kListeningPrefix = "listening on ";

// Reads one line from `fd` within the time limit; gives what was read after it in `rest`.
std::string readFirstLine(int fd, std::string& rest) {
    // One deadline for the whole line. Each poll waits only for the time left, so a slow stream of
    // partial chunks cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string buffer;
    while (buffer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("kenvor-devservice did not report its port in time");
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A poll that times out loops back to the deadline check, which then throws.
        if (ready <= 0) {
            continue;
        }
        char chunk[512];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read of 0 means end of file: the child closed its stdout or exited before writing a
        // full line.
        if (n <= 0) {
            throw std::runtime_error("kenvor-devservice exited before listening: " + buffer);
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
    auto end = buffer.find('\n');
    rest = buffer.substr(end + 1);
    return buffer.substr(0, end);
}

}  // namespace

std::string devServiceExecutable() {
    // A non-empty KENVOR_BIN_DIR wins. Otherwise, for an executable at /build/tests/t, the service
    // is /build/bin/kenvor-devservice.
    if (const char* dir = std::getenv("KENVOR_BIN_DIR"); dir && *dir) {
        return (std::filesystem::path(dir) / "kenvor-devservice").string();
    }
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / "bin" / "kenvor-devservice").string();
}

DevServiceProcess::DevServiceProcess(std::vector<std::string> args, const DevServicePlace& place)
    : _host(place.host) {
    // The launcher's arguments come first and the service's command line follows them; the
    // caller's args come last.
    std::vector<std::string> all = place.launcher;
    all.insert(all.end(),
               {devServiceExecutable(), "--listen", _host + ":0", "--pbkdf2-iterations", "1000"});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends at exec. The dup2 copy on STDOUT_FILENO does not carry the
    // flag, so the child keeps its stdout.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Taken before fork so the child can tell whether the parent died before prctl took effect,
    // since PDEATHSIG would then never fire.
    const pid_t parent = ::getpid();
    _pid = ::fork();
    if (_pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (_pid == 0) {
        // Child: only async-signal-safe calls until exec. Die with the test process.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    _stdout = pipeFds[0];

    std::string line;
    try {
        // On any failure, stop() kills and reaps the child. The reader is not started yet, so
        // there is nothing to join.
        line = readFirstLine(_stdout, _output);
        const std::string prefix = kListeningPrefix + ("http://" + _host + ":");
        if (line.rfind(prefix, 0) != 0) {
            throw std::runtime_error("unexpected first line from kenvor-devservice: " + line);
        }
        _port = std::stoi(line.substr(prefix.size()));
    } catch (...) {
        stop();
        throw;
    }
    _origin = line.substr(std::string(kListeningPrefix).size());
    // Keep reading so that the service never blocks on a full pipe.
    _reader = std::thread([this] {
        char chunk[4096];
        ssize_t n;
        // The loop ends only at end of file, once every copy of the write end is closed, normally
        // when the child exits.
        while ((n = ::read(_stdout, chunk, sizeof chunk)) > 0) {
            std::lock_guard lock(_mutex);
            _output.append(chunk, static_cast<size_t>(n));
            _outputGrew.notify_all();
        }
    });
}

DevServiceProcess::~DevServiceProcess() {
    stop();
}

std::string DevServiceProcess::output() const {
    std::lock_guard lock(_mutex);
    return _output;
}

bool DevServiceProcess::waitForOutput(const std::string& text,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    return _outputGrew.wait_for(lock, timeout,
                                [&] { return _output.find(text) != std::string::npos; });
}

void DevServiceProcess::stop() {
    if (_pid > 0) {
        ::kill(_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
        int status = 0;
        // Checks every 20 ms whether the child is gone. After 10 seconds it sends SIGKILL and
        // waits without a limit.
        while (::waitpid(_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        _pid = -1;
    }
    // The join comes after the child is reaped, because the reader returns only at end of file.
    // The descriptor is closed after the join so the reader never reads a closed one.
    if (_reader.joinable()) {
        _reader.join();
    }
    if (_stdout >= 0) {
        ::close(_stdout);
        _stdout = -1;
    }
}

}  // namespace kenvor::test
