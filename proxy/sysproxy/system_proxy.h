#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "proxy/common/log.h"

namespace kenvor::proxy {

// The desktop's proxy setting, pointed at a local listener while the core
// runs. What was there before is saved in a private state folder first, with
// a marker that says the desktop is changed, so that a start after a crash
// puts it back before it changes anything again.
class SystemProxy {
public:
    // The state folder: $XDG_STATE_HOME/kenvor-proxy, or
    // ~/.local/state/kenvor-proxy; empty when neither is known.
    static std::filesystem::path defaultStateDir();

    SystemProxy(Logger& log, std::filesystem::path stateDir);
    ~SystemProxy();
    SystemProxy(const SystemProxy&) = delete;
    SystemProxy& operator=(const SystemProxy&) = delete;

    // Restores what an earlier run left set, saves the present values, then
    // points every present desktop at host:port. Failures are logged.
    void set(const std::string& host, std::uint16_t port);
    // Puts back what set() found. Does nothing when nothing is set.
    void restore();

private:
    std::filesystem::path markerPath() const;
    std::filesystem::path snapshotPath() const;
    void restoreFrom(const nlohmann::json& snapshot);

    Logger& _log;
    std::filesystem::path _stateDir;
};

}  // namespace kenvor::proxy
