// A full-capture document on Linux: connected as sent when an adapter can be
// had, otherwise rewritten for the desktop's proxy, with one notice per run.

#include "app/core/i18n.h"
#include "app/tunnel/capture_mode.h"
#include "controller_test.h"

namespace kenvor::test {
namespace {

// Adds a document builder and a reader of the written file to the controller fixture.
class CaptureTest : public ControllerTest {
protected:
    // The service's own document with a tun inbound beside its mixed inbound.
    Json fullCaptureDocument() {
        // Starts from the document the reference service serves, which holds the mixed inbound.
        Json config = wait(api->config());
        // A tun inbound with auto_route and strict_route is what makes this a full-capture
        // document.
        config["inbounds"].push_back({{"type", "tun"},
                                      {"tag", "tun-in"},
                                      {"address", Json::array({"172.19.0.1/30"})},
                                      {"auto_route", true},
                                      {"strict_route", true},
                                      {"stack", "system"}});
        return config;
    }

    // Parses the configuration file the controller wrote for the core on its last start.
    Json writtenDocument() { return Json::parse(writtenConfig().toStdString()); }
};

// The document is served twice, once for each of the two runs.
TEST_F(CaptureTest, WithoutAnAdapterTheMixedInboundSetsTheSystemProxyAndTheUserIsToldOnce) {
    const Json document = fullCaptureDocument();
    serveConfig(document, 2);
    // This probe differs from the one in the adapter test only in its second field.
    controller().setCaptureProbe([] { return CaptureSupport{true, false, false}; });
    QStringList notices;
    QObject::connect(&controller(), &TunnelController::captureNotice,
                     [&](const QString& text) { notices << text; });

    // Two runs show that the notice comes once per controller, not once per connect.
    for (int run = 0; run < 2; ++run) {
        connectAndExpect(TunnelPhase::Connected);
        const Json written = writtenDocument();
#ifdef Q_OS_LINUX
        // On Linux the tun inbound is dropped, leaving only the mixed inbound, which is switched
        // to set the system proxy.
        EXPECT_FALSE(hasTunInbound(written));
        ASSERT_EQ(written["inbounds"].size(), 1u);
        EXPECT_EQ(written["inbounds"][0]["type"], "mixed");
        EXPECT_EQ(written["inbounds"][0]["set_system_proxy"], true);
#else
        EXPECT_TRUE(hasTunInbound(written));
#endif
        wait(controller().disconnect());
    }
#ifdef Q_OS_LINUX
    // Exactly one notice, although the fallback happened on both runs.
    EXPECT_EQ(notices, QStringList{trg("tunnel.systemProxyFallback")});
#else
    EXPECT_TRUE(notices.isEmpty());
#endif
}

TEST_F(CaptureTest, WithAnAdapterTheDocumentRunsAsSent) {
    const Json document = fullCaptureDocument();
    serveConfig(document);
    controller().setCaptureProbe([] { return CaptureSupport{true, true, false}; });
    QStringList notices;
    QObject::connect(&controller(), &TunnelController::captureNotice,
                     [&](const QString& text) { notices << text; });

    connectAndExpect(TunnelPhase::Connected);
    const Json written = writtenDocument();
    // With an adapter, the inbounds are written exactly as served.
    EXPECT_EQ(written["inbounds"], document["inbounds"]);
    EXPECT_TRUE(notices.isEmpty());
}

}  // namespace
}  // namespace kenvor::test
