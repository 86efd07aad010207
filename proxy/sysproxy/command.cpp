/*
 * Starts a program with posix_spawnp and collects its standard output through a pipe, with
 * standard input and standard error on /dev/null and an empty signal mask. runCommand spawns the
 * child, closes its own write end, then lets readAll drain the read end against a ten-second
 * deadline. When the deadline passes the child gets SIGKILL. Every spawned child is reaped with
 * waitpid before the function returns, so none is left as a zombie.
 */
#include "proxy/sysproxy/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

extern char** environ;

namespace kenvor::proxy {

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(10);

// Reads `fd` to its end or until the limit passes; false on the limit.
bool readAll(int fd, std::string& out) {
    // The deadline covers the whole read, not each poll, so a child that writes a little now and
    // then still ends after ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        // The timeout is recomputed each turn from the time left, so poll never waits past the
        // deadline.
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file, which comes once every copy of the write end is closed. A read
        // error other than EINTR also ends the loop, as a finished read.
        if (n <= 0) {
            return true;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<CommandResult> runCommand(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::nullopt;
    }
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of programs spawned concurrently; the child still receives the
    // write end, because dup2 onto standard output gives a copy without the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The core's threads block SIGINT and SIGTERM; the child must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }
    CommandResult result;
    const bool finished = readAll(pipeFds[0], result.output);
    ::close(pipeFds[0]);
    if (!finished) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    // Retries only when interrupted by a signal; after SIGKILL this still reaps the child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished || !WIFEXITED(status)) {
        return std::nullopt;
    }
    result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace kenvor::proxy
