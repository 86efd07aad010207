#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kenvor::test {

// The path of kenvor-devservice: $KENVOR_BIN_DIR, else the build's bin folder beside the
// test executable's folder.
std::string devServiceExecutable();

// Where a service runs: by default on 127.0.0.1 of the test's own network namespace.
struct DevServicePlace {
    std::string host = "127.0.0.1";
    // A command that runs the service elsewhere, such as {"ip", "netns", "exec", NAME}; it
    // must exec the service in its own process.
    std::vector<std::string> launcher;
};

// Runs kenvor-devservice as a child process with a free port, for one test or fixture. The
// constructor returns once the service listens; the destructor stops it.
//
//     kenvor::test::DevServiceProcess service({"--demo", "--access-token-ttl", "1"});
//     httplib::Client client(service.origin());
//
// Passwords are hashed with few PBKDF2 rounds unless `args` names --pbkdf2-iterations.
class DevServiceProcess {
public:
    explicit DevServiceProcess(std::vector<std::string> args = {},
                               const DevServicePlace& place = {});
    ~DevServiceProcess();
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

    // "http://HOST:PORT", without a trailing slash.
    const std::string& origin() const { return _origin; }
    const std::string& host() const { return _host; }
    int port() const { return _port; }
    pid_t pid() const { return _pid; }
    // What the service printed after its first line, so far.
    std::string output() const;
    // Waits until the output after the first line contains `text`; false at the time limit.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Ends the service (SIGTERM, then SIGKILL after 10 s) and waits for it. Idempotent.
    void stop();

private:
    pid_t _pid = -1;
    int _stdout = -1;
    int _port = 0;
    std::string _host;
    std::string _origin;
    std::thread _reader;
    mutable std::mutex _mutex;
    mutable std::condition_variable _outputGrew;
    std::string _output;
};

}  // namespace kenvor::test
