// Full capture on Linux: which way a configuration runs, and the rewrite of a
// full-capture document for the desktop's proxy.

#include <gtest/gtest.h>

#include "app/tunnel/capture_mode.h"

namespace kenvor::test {
namespace {

// Without a tun inbound, the document always runs as written. With one, a missing device means
// system proxy, and so does a missing capability without root. Root means as written. A capable
// program runs as written when the core is the sidecar, but is handed to the sidecar when the core
// is in-process.
TEST(CaptureMode, TheDecisionTable) {
    const struct {
        const char* what;
        bool documentHasTun;
        bool coreInProcess;
        CaptureSupport support;  // device, capability on the core's program, root
        CaptureRun expected;
    } cases[] = {
        {"no tun inbound, nothing available",
         false,
         true,
         {false, false, false},
         CaptureRun::asWritten},
        {"no tun inbound, everything available",
         false,
         false,
         {true, true, true},
         CaptureRun::asWritten},
        {"no device", true, false, {false, true, true}, CaptureRun::systemProxy},
        {"no device, in-process core", true, true, {false, true, false}, CaptureRun::systemProxy},
        {"no capability, not root", true, false, {true, false, false}, CaptureRun::systemProxy},
        {"no capability, in-process core, not root",
         true,
         true,
         {true, false, false},
         CaptureRun::systemProxy},
        {"capable sidecar", true, false, {true, true, false}, CaptureRun::asWritten},
        {"capable program, in-process core", true, true, {true, true, false}, CaptureRun::sidecar},
        {"root without the capability, in-process core",
         true,
         true,
         {true, false, true},
         CaptureRun::asWritten},
        {"root without the capability, sidecar",
         true,
         false,
         {true, false, true},
         CaptureRun::asWritten},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideCapture(c.documentHasTun, c.coreInProcess, c.support), c.expected)
            << c.what;
    }
}

// A document as a service sends it for full capture.
Json fullCaptureDocument() {
    // The tun inbound tun-in sits between two other inbounds, and DNS and route rules refer to it
    // alone or alongside another inbound.
    return Json::parse(R"({
      "log": {"level": "info"},
      "dns": {"servers": [{"tag": "dns_direct", "type": "udp", "server": "127.0.0.1"}],
              "rules": [{"inbound": ["tun-in"], "server": "dns_direct"},
                        {"inbound": ["tun-in", "mixed-in"], "server": "dns_direct"},
                        {"rule_set": ["geosite-cn"], "server": "dns_direct"}],
              "final": "dns_direct"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080},
                   {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"],
                    "auto_route": true, "strict_route": true, "stack": "system"},
                   {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 2081}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"action": "sniff"},
                          {"inbound": "tun-in", "port": 53, "action": "hijack-dns"},
                          {"protocol": "dns", "action": "hijack-dns"},
                          {"inbound": ["socks-in"], "outbound": "direct"}],
                "auto_detect_interface": true,
                "final": "direct"}
    })");
}

TEST(CaptureMode, SystemProxyModeDropsWhatOnlyTheAdapterUses) {
    Json config = fullCaptureDocument();
    ASSERT_TRUE(hasTunInbound(config));
    applySystemProxyMode(config);
    EXPECT_FALSE(hasTunInbound(config));

    // The DNS rule naming only tun-in and the tun-in hijack-dns route rule are gone, and so is
    // auto_detect_interface. The rule naming tun-in with mixed-in stays unchanged, and the mixed
    // inbound gains set_system_proxy.
    const Json expected = Json::parse(R"({
      "log": {"level": "info"},
      "dns": {"servers": [{"tag": "dns_direct", "type": "udp", "server": "127.0.0.1"}],
              "rules": [{"inbound": ["tun-in", "mixed-in"], "server": "dns_direct"},
                        {"rule_set": ["geosite-cn"], "server": "dns_direct"}],
              "final": "dns_direct"},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080,
                    "set_system_proxy": true},
                   {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 2081}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": {"rules": [{"action": "sniff"},
                          {"protocol": "dns", "action": "hijack-dns"},
                          {"inbound": ["socks-in"], "outbound": "direct"}],
                "final": "direct"}
    })");
    // Key order too: the rest of the document is written back as it came.
    EXPECT_EQ(config.dump(), expected.dump());
}

TEST(CaptureMode, ADocumentWithoutAdapterStaysAsItIs) {
    Json config = fullCaptureDocument();
    // erase(1) removes the tun inbound. The rewrite must then leave the document unchanged, byte
    // for byte.
    config["inbounds"].erase(1);
    const Json before = config;
    EXPECT_FALSE(hasTunInbound(config));
    applySystemProxyMode(config);
    EXPECT_EQ(config.dump(), before.dump());
}

}  // namespace
}  // namespace kenvor::test
