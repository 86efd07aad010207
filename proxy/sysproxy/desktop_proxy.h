#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kenvor::proxy {

// One desktop's proxy setting. Each operation throws std::runtime_error
// naming what failed.
class DesktopProxy {
public:
    virtual ~DesktopProxy() = default;

    // "gnome" or "kde": the key of its part of a snapshot.
    virtual const char* name() const = 0;
    // The values that point() changes, as they are now.
    virtual nlohmann::json snapshot() const = 0;
    // Sends HTTP, HTTPS and SOCKS of the desktop to host:port, loopback excepted.
    virtual void point(const std::string& host, std::uint16_t port) const = 0;
    // Puts back the values of a snapshot().
    virtual void restore(const nlohmann::json& snapshot) const = 0;
};

// GNOME's org.gnome.system.proxy, through the gsettings program.
std::unique_ptr<DesktopProxy> gnomeProxy();
// KDE's [Proxy Settings] in kioslaverc of the user's configuration folder.
std::unique_ptr<DesktopProxy> kdeProxy();

// The desktops whose setting is found here: GNOME when gsettings knows the
// proxy schema, KDE when kioslaverc exists.
std::vector<std::unique_ptr<DesktopProxy>> presentDesktops();

}  // namespace kenvor::proxy
