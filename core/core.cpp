/*
 * Exposes a C interface that runs at most one proxy core instance, started from a configuration
 * file. Each exported call holds the process-wide mutex, so start, stop and the readers never
 * overlap. Start reads the file, decodes the options, creates the box with a fresh stop source and
 * starts it. The box and the stop source are stored only when every step succeeds. Stop takes both
 * out of the state before closing. Failures store a text that callers read with CoreLastError.
 */
#include "core/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/fault_guard.h"
#include "proxy/box.h"

// C linkage and default visibility keep the exported names unmangled and visible even in a build
// that hides symbols by default.
#define KENVOR_CORE_EXPORT extern "C" __attribute__((visibility("default")))

namespace kenvor::core {
namespace {

// The library's process-wide state, guarded by `mu`. It is never destroyed,
// so that a process that exits while the proxy core runs does not tear the
// instance down under its own threads.
struct CoreState {
    std::mutex mu;
    // Null while no instance runs; start refuses to run a second one.
    std::unique_ptr<proxy::Box> running;
    // This holds nostopstate whenever no instance runs.
    std::stop_source cancel{std::nostopstate};
    // Heap text of the latest failure, replaced by the next one. Successful calls leave it in
    // place.
    char* lastError = nullptr;
    char* version = nullptr;
};

CoreState& state() {
    static CoreState* const instance = new CoreState;
    return *instance;
}

char* copyToCHeap(std::string_view text) {
    // malloc gives a C-heap copy whose end is marked with a terminating zero. If the allocation
    // fails, the result is null, and recordError then stores null.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) {
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
    }
    return copy;
}

// Callers hold `mu`.
void recordError(std::string_view text) {
    CoreState& s = state();
    std::free(s.lastError);
    s.lastError = copyToCHeap(text);
}

std::string readWholeFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        throw std::system_error(errno, std::generic_category(), "open " + path);
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    std::string content;
    char chunk[64 * 1024];
    // The loop ends on a zero-length read at end of file or on error; ferror below tells the two
    // apart. The closer also closes the file when a throw leaves early.
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, file)) {
        content.append(chunk, got);
    }
    if (std::ferror(file)) {
        throw std::system_error(errno, std::generic_category(), "read " + path);
    }
    return content;
}

int start(const char* configPath) {
    CoreState& s = state();
    if (s.running) {
        recordError("内核已在运行,请先停止");
        return kCoreAlreadyRunning;
    }

    std::string text;
    try {
        // A null path is read as an empty path.
        text = readWholeFile(configPath ? configPath : "");
    } catch (const std::system_error& error) {
        recordError(std::string("读取配置失败: ") + error.what());
        return kCoreFailed;
    }

    // The context the instance lives in; the type registries that decoding
    // consults are built into the proxy core.
    std::stop_source cancel;

    std::shared_ptr<const proxy::Options> options;
    try {
        options = proxy::decodeOptions(text);
    } catch (const proxy::DecodeError& error) {
        // Each failure path requests a stop before the source is dropped, so anything holding its
        // token sees the cancellation.
        cancel.request_stop();
        recordError(std::string("解析配置失败: ") + error.what());
        return kCoreFailed;
    }

    std::unique_ptr<proxy::Box> box;
    try {
        box = proxy::Box::create(cancel.get_token(), options);
    } catch (const std::runtime_error& error) {
        cancel.request_stop();
        recordError(std::string("创建内核失败: ") + error.what());
        return kCoreFailed;
    }

    try {
        box->start();
    } catch (const std::runtime_error& error) {
        cancel.request_stop();
        recordError(std::string("启动内核失败: ") + error.what());
        return kCoreFailed;
    }

    // The instance and its stop source are only committed after start succeeds.
    s.running = std::move(box);
    s.cancel = std::move(cancel);
    return kCoreOk;
}

int stop() {
    CoreState& s = state();
    // Stopping when nothing runs succeeds, so repeated calls are harmless.
    if (!s.running) {
        return kCoreOk;
    }
    // Stopped from here on, whatever closing does.
    std::unique_ptr<proxy::Box> box = std::move(s.running);
    // The exchange leaves nostopstate behind, matching the idle state.
    std::stop_source cancel = std::exchange(s.cancel, std::stop_source(std::nostopstate));

    cancel.request_stop();
    try {
        box->close();
    } catch (const std::runtime_error& error) {
        recordError(std::string("停止内核失败: ") + error.what());
        return kCoreFailed;
    }
    return kCoreOk;
}

}  // namespace
}  // namespace kenvor::core

using namespace kenvor::core;

KENVOR_CORE_EXPORT int CoreStart(const char* configPath) {
    std::lock_guard lock(state().mu);
    return guardFaults(
        kCoreFault, [&] { return start(configPath); }, recordError);
}

KENVOR_CORE_EXPORT int CoreStop(void) {
    std::lock_guard lock(state().mu);
    return guardFaults(
        kCoreFault, [] { return stop(); }, recordError);
}

KENVOR_CORE_EXPORT const char* CoreLastError(void) {
    // Returns null before any failure has been recorded.
    std::lock_guard lock(state().mu);
    return state().lastError;
}

KENVOR_CORE_EXPORT const char* CoreVersion(void) {
    CoreState& s = state();
    std::lock_guard lock(s.mu);
    // The version text is copied once and then reused, so every call returns the same pointer.
    if (!s.version) {
        s.version = copyToCHeap(kenvor::proxy::kVersion);
    }
    return s.version;
}
