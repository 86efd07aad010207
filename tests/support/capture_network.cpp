/*
 * Builds three network namespaces joined in a line by veth pairs, app to net and net to server,
 * with IPv4 and IPv6 addresses and default routes through net, which forwards between them. Starts
 * a shadowsocks node in the server namespace and the core in the app namespace; each start polls
 * until its listener or capture rule exists. Leak counting adds an nftables counter in app for
 * packets leaving a0 without the core's mark, and leakedPackets reads that counter back.
 */
#include "tests/support/capture_network.h"

#include <regex>
#include <stdexcept>

namespace kenvor::test {

namespace {

constexpr const char* kPassword = "capture-test";

}  // namespace

CaptureNetwork::CaptureNetwork() {
    connectNamespaces(app, "a0", net, "n0");
    connectNamespaces(net, "n1", server, "s0");
    // nodad skips IPv6 duplicate address detection, so the addresses work at once instead of
    // staying tentative.
    app.run(
        "ip addr add 10.213.0.2/24 dev a0 && ip -6 addr add fd00:213::2/64 dev a0 nodad"
        " && ip route add default via 10.213.0.1 && ip -6 route add default via fd00:213::1");
    // Forwarding is turned on only in net, the namespace that routes between a0's and s0's
    // subnets.
    net.run(
        "ip addr add 10.213.0.1/24 dev n0 && ip -6 addr add fd00:213::1/64 dev n0 nodad"
        " && ip addr add 10.213.1.1/24 dev n1 && ip -6 addr add fd00:213:1::1/64 dev n1 nodad"
        " && sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1");
    server.run(
        "ip addr add 10.213.1.2/24 dev s0 && ip -6 addr add fd00:213:1::2/64 dev s0 nodad"
        " && ip route add default via 10.213.1.1 && ip -6 route add default via fd00:213:1::1");
}

Process CaptureNetwork::startNode(const std::string& program, const TempDir& dir) const {
    std::string config = dir.write("node.json", std::string(R"({
  "log": {"level": "warn"},
  "inbounds": [{"type": "shadowsocks", "tag": "node", "listen": "::", "listen_port": 8388,
                "method": "aes-128-gcm", "password": ")") +
                                                    kPassword + R"("}],
  "outbounds": [{"type": "direct", "tag": "direct"}]
})");
    Process node(server.command({program, "run", "-c", config}), dir.path() / "node.log");
    // Waits up to 100 × 0.1 s = 10 s for a TCP listener on :8388, then exits 1.
    server.run(
        "for i in $(seq 100); do ss -ltn | grep -q ':8388 ' && exit 0; sleep 0.1; done; "
        "exit 1");
    return node;
}

std::string CaptureNetwork::coreConfig(const std::string& extraInbounds, const std::string& dns) {
    // The extra inbounds and the dns object are added only when they are non-empty, so the
    // defaults give one tun inbound and no "dns" key.
    return std::string(R"({
  "log": {"level": "debug"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": ")") +
           kInterface + R"(",
                "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
                "auto_route": true, "strict_route": true, "stack": "system"})" +
           (extraInbounds.empty() ? "" : ", " + extraInbounds) + R"(],
  "outbounds": [{"type": "shadowsocks", "tag": "node", "server": "10.213.1.2",
                 "server_port": 8388, "method": "aes-128-gcm", "password": ")" +
           kPassword + R"("}],
  "route": {"rules": [{"port": 53, "action": "hijack-dns"}]})" +
           (dns.empty() ? "" : ",\n  \"dns\": " + dns) + R"(
})";
}

Process CaptureNetwork::startCore(const std::string& program, const std::string& configPath,
                                  const std::filesystem::path& logPath) const {
    Process core(app.command({program, "run", "-c", configPath}), logPath);
    // The core counts as ready when an ip rule names table 2022 and the kInterface link exists,
    // polled for up to 200 × 0.1 s = 20 s.
    CommandResult ready = app.tryRun(std::string("for i in $(seq 200); do ip rule | grep -q "
                                                 "'lookup ") +
                                     kTable + "' && ip link show " + kInterface +
                                     " >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1");
    if (ready.exitCode != 0) {
        throw std::runtime_error("the core did not capture: " + core.log());
    }
    return core;
}

void CaptureNetwork::countLeaks() const {
    // The counter sits at postrouting on a0 and skips ICMPv6, so neighbour discovery is not
    // counted as a leak.
    app.run(std::string("nft add table inet leak && nft add chain inet leak out '{ "
                        "type filter hook postrouting priority 0; }' && nft add rule "
                        "inet leak out oifname a0 meta mark != ") +
            kMark + " meta l4proto != icmpv6 counter");
}

std::uint64_t CaptureNetwork::leakedPackets() const {
    std::string rules = app.run("nft list table inet leak");
    std::smatch match;
    std::regex counter("counter packets ([0-9]+)");
    // With no counter line in the listing, the result is ~0ull, a value no expectation of zero
    // leaks can meet.
    return std::regex_search(rules, match, counter) ? std::stoull(match[1]) : ~0ull;
}

}  // namespace kenvor::test
