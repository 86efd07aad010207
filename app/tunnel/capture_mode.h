#pragma once

#include <QString>

#include "app/models/json_reader.h"
#include "app/platform/full_capture.h"

namespace kenvor {

// How a configuration document runs on this machine.
enum class CaptureRun {
    // As written, by the backend chosen at start-up: it asks for no adapter,
    // or the backend can create one.
    asWritten,
    // Through the proxy core's own program, which holds the capability that
    // the window's program never has.
    sidecar,
    // No adapter can be had: the mixed inbound sets the desktop's proxy instead.
    systemProxy,
};

// The decision for one connection: the document has a tun inbound or not,
// the backend runs the core inside this process or not, and what the machine
// allows.
CaptureRun decideCapture(bool documentHasTun, bool coreInProcess, const CaptureSupport& support);

// Whether the document has an inbound of type "tun".
bool hasTunInbound(const Json& config);

// Rewrites a full-capture document for the desktop's proxy: the tun inbounds
// go, and with them the route and DNS rules that match only their tags and
// the route's "auto_detect_interface"; every mixed and http inbound gets
// "set_system_proxy" true. Everything else stays as it was.
void applySystemProxyMode(Json& config);

// Whether the configuration file at `path` has a tun inbound; false when it
// cannot be read.
bool configFileHasTunInbound(const QString& path);

}  // namespace kenvor
