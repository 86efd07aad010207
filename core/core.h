#pragma once

// The core library's exports: run the proxy core inside the caller's process.
// Every text returned belongs to the library; the caller only reads it.

#ifdef __cplusplus
extern "C" {
#endif

// Reads, decodes, creates and starts the proxy core from the configuration
// file at `configPath` (UTF-8). Returns 0, 1 (failed, see CoreLastError), 2
// (already running, nothing changed) or 3 (unexpected fault).
int CoreStart(const char* configPath);

// Cancels and closes the running proxy core. Returns 0 (closed, or nothing
// was running), 1 (closing failed; stopped all the same) or 3.
int CoreStop(void);

// The text of the last failure, or null when none was recorded. It stays
// valid until the next failure is recorded.
const char* CoreLastError(void);

// The proxy core's version, the same pointer on every call.
const char* CoreVersion(void);

#ifdef __cplusplus
}

namespace kenvor::core {

inline constexpr int kCoreOk = 0;
inline constexpr int kCoreFailed = 1;
inline constexpr int kCoreAlreadyRunning = 2;
inline constexpr int kCoreFault = 3;

}  // namespace kenvor::core
#endif
