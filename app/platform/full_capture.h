#pragma once

#include <QString>

namespace kenvor {

// What capturing every application's traffic through a virtual network
// adapter needs on Linux.
struct CaptureSupport {
    // The kernel's adapter device /dev/net/tun exists.
    bool tunDevice = false;
    // The proxy core's program holds cap_net_admin in its permitted file
    // capabilities.
    bool coreCapable = false;
    // This program runs as root (and so does a core it starts).
    bool runningAsRoot = false;

    // Whether some program of ours can create the adapter.
    bool fullCapture() const { return tunDevice && (coreCapable || runningAsRoot); }
};

// Looks at this machine: the device, the file capabilities of the proxy core's
// program at `coreProgramPath`, and this process's user. On other systems
// than Linux nothing is available.
CaptureSupport probeCaptureSupport(const QString& coreProgramPath);

}  // namespace kenvor
