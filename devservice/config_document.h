#pragma once

#include "devservice/http_support.h"

#include <string>
#include <vector>

namespace kenvor::devservice {

// One node of the service: a shadowsocks server on the service's address.
struct NodeEndpoint {
    std::string tag;
    int port = 0;
    std::string method;
    std::string password;
};

// The fixed node list: tags from every region the client knows and one it does not, on
// ports from 21001 up, each with a random password for this run.
std::vector<NodeEndpoint> defaultNodes();

// The tag of the demo's node number `index` (from 0): the regions in turn, numbered so that
// every tag is unique ("香港 HK-01", "日本 Tokyo-01", ..., then "香港 HK-02", ...).
std::string demoNodeTag(int index);

// The proxy core's configuration document for a signed-in client: a "mixed" inbound on
// 127.0.0.1:`mixedPort`, the nodes on `host` behind a "proxy" selector and an "auto" urltest,
// direct and block, DNS servers on `host`:`dnsPort` and rules, and routing that sends the
// service's China rule sets through the proxy and everything else direct. Every other address
// in it is a loopback address. With `tun`, a "tun" inbound beside the mixed one captures the
// machine's traffic (auto_route, strict_route, the system stack), as a service's full-capture
// document does, with the route's interface detection and a DNS capture for it.
Json buildConfigDocument(const std::string& origin, const std::string& host, int mixedPort,
                         const std::vector<NodeEndpoint>& nodes, int dnsPort, bool tun = false);

// A TCP port on the IPv4 address `host` that was free a moment ago.
int freePort(const std::string& host);

}  // namespace kenvor::devservice
