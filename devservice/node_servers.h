#pragma once

#include "devservice/config_document.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kenvor::devservice {

// The demo's node servers: `kenvor-proxy` children, each with a shadowsocks inbound on the
// service's address (aes-128-gcm, a random password) that relays TCP and UDP to loopback and
// that address only and resolves names with the service's name server. They die with the service,
// even when it is killed.
class NodeServers {
public:
    // Starts `count` nodes of `program` on the IPv4 address `host`, with the name server on
    // `host`:`dnsPort`, and returns once each listens. Their configuration
    // files live in an owner-only temporary folder only until then. Throws when a node does
    // not come up.
    NodeServers(const std::filesystem::path& program, int count, const std::string& host,
                int dnsPort);
    ~NodeServers();
    NodeServers(const NodeServers&) = delete;
    NodeServers& operator=(const NodeServers&) = delete;

    const std::vector<NodeEndpoint>& endpoints() const { return _endpoints; }

private:
    // Ends every node: SIGTERM, then SIGKILL for those still there after a while.
    void stop();

    std::vector<pid_t> _pids;
    std::vector<NodeEndpoint> _endpoints;
};

}  // namespace kenvor::devservice
