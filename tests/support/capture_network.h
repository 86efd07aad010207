#pragma once

// The network of full-capture tests and benchmarks, made of namespaces of
// its own: "app" (the core, its adapter, and a real default route out of the
// veth a0, so that a leak would get through), "net" (the router between
// them) and "server" (the node and the servers it reaches). Needs root.

#include <cstdint>
#include <string>

#include "tests/support/netns.h"

namespace kenvor::test {

class CaptureNetwork {
public:
    static constexpr const char* kApp4 = "10.213.0.2";
    static constexpr const char* kApp6 = "fd00:213::2";
    static constexpr const char* kRouter4 = "10.213.0.1";
    static constexpr const char* kServer4 = "10.213.1.2";
    static constexpr const char* kServer6 = "fd00:213:1::2";
    static constexpr std::uint16_t kNodePort = 8388;
    // The mark that auto_route gives the core's own sockets, and its table.
    static constexpr const char* kMark = "0x2023";
    static constexpr const char* kTable = "2022";
    static constexpr const char* kInterface = "ktun0";

    CaptureNetwork();

    // The node: `program` with a shadowsocks inbound on [::]:kNodePort in the
    // server namespace, running once this returns.
    Process startNode(const std::string& program, const TempDir& dir) const;
    // A core document: a tun inbound kInterface with auto_route and
    // strict_route, `extraInbounds` (JSON objects, comma-separated), the
    // node as outbound "node", and DNS to port 53 answered by the core with
    // `dns` (its "dns" object) when given.
    static std::string coreConfig(const std::string& extraInbounds = "",
                                  const std::string& dns = "");
    // `program` run with `configPath` in the application namespace; returns
    // once its adapter is up and its capture rule is in place, or throws.
    Process startCore(const std::string& program, const std::string& configPath,
                      const std::filesystem::path& logPath) const;

    // Counts every packet that leaves the application's veth without the
    // core's mark, except neighbour discovery: each one is a leak.
    void countLeaks() const;
    // The count since countLeaks.
    std::uint64_t leakedPackets() const;

    NetworkNamespace app{"app"};
    NetworkNamespace net{"net"};
    NetworkNamespace server{"srv"};
};

}  // namespace kenvor::test
