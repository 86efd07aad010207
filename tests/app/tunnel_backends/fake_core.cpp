// A core library with the four exports whose start does what the words in the
// configuration file ask, to reach the core backend's answers to results the
// real library gives only in rare states:
//   "already-running"  CoreStart returns 2 and records no error text;
//   "slow-start"       CoreStart takes 3 seconds and then succeeds.
// Like the real library it serialises the exports with one lock. FakeCoreCalls
// tells the test which calls were made, in order ("start,stop,...").
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#define FAKE_CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex mu;
std::string calls;
bool running = false;

void note(const char* call) {
    if (!calls.empty()) {
        calls += ',';
    }
    calls += call;
}

}  // namespace

FAKE_CORE_EXPORT int CoreStart(const char* configPath) {
    const std::lock_guard lock(mu);
    std::ifstream file(configPath);
    const std::string config{std::istreambuf_iterator<char>(file), {}};
    note("start");
    if (config.find("already-running") != std::string::npos) {
        return 2;
    }
    if (config.find("slow-start") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    running = true;
    return 0;
}

FAKE_CORE_EXPORT int CoreStop() {
    const std::lock_guard lock(mu);
    note(running ? "stop" : "stop-idle");
    running = false;
    return 0;
}

FAKE_CORE_EXPORT const char* CoreLastError() {
    return nullptr;
}

FAKE_CORE_EXPORT const char* CoreVersion() {
    return "fake";
}

FAKE_CORE_EXPORT const char* FakeCoreCalls() {
    const std::lock_guard lock(mu);
    static std::string copy;
    copy = calls;
    return copy.c_str();
}
