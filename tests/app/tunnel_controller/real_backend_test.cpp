// The controller over both real backends with the proxy core of this build and
// the reference service's configuration document.

#include "app/tunnel/core_backend.h"
#include "app/tunnel/sidecar_backend.h"
#include "controller_test.h"

namespace kenvor::test {
namespace {

// The app's folder holds the core library or the proxy core's executable;
// the backend factory picks the backend from what it finds.
class RealBackendTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        ASSERT_TRUE(_appFolder.isValid());
        const QString name = QString::fromUtf8(GetParam());
        const QString source = qEnvironmentVariable("KENVOR_BIN_DIR") + "/" + name;
        ASSERT_TRUE(QFile::copy(source, _appFolder.filePath(name))) << source.toStdString();
        makeController(createTunnelBackend(_appFolder.path()));
    }

private:
    QTemporaryDir _appFolder;
};

TEST_P(RealBackendTest, ConnectsFollowsAndSwitchesNodesAndDisconnects) {
    wait(controller().loadCategories());
    // A category routed by a rule-set file of the service, beside the inline defaults.
    controller().setCategories({"google"}, true);

    connectAndExpect(TunnelPhase::Connected);
    EXPECT_TRUE(controller().canControlNodes());
    ASSERT_GE(controller().nodes().size(), 2);
    ASSERT_TRUE(waitUntil([&] { return controller().currentNode().has_value(); }));

    const QString second = controller().nodes()[1].tag();
    EXPECT_TRUE(wait(controller().selectNode(second)));
    EXPECT_EQ(controller().preferredNode(), second);
    EXPECT_EQ(controller().currentNode()->tag, second);

    wait(controller().disconnect());
    EXPECT_EQ(controller().phase(), TunnelPhase::Disconnected);
    EXPECT_FALSE(controller().canControlNodes());
    EXPECT_EQ(controller().backend().control(), nullptr);
}

TEST_P(RealBackendTest, ReconnectRunsANewProxyCoreWithTheChangedCategories) {
    wait(controller().loadCategories());
    connectAndExpect(TunnelPhase::Connected);
    ASSERT_TRUE(waitUntil([&] { return controller().currentNode().has_value(); }));
    const std::shared_ptr<ClashApiClient> first = controller().backend().control();
    controller().setCategories({"google"}, true);
    ASSERT_TRUE(controller().needsReconnect());
    phases.clear();

    QCoro::Task<> reconnecting = controller().reconnect();
    EXPECT_EQ(controller().phase(), TunnelPhase::Reconnecting);
    EXPECT_TRUE(controller().reconnect().isReady());
    wait(reconnecting);

    ASSERT_EQ(phases, (std::vector<TunnelPhase>{TunnelPhase::Reconnecting, TunnelPhase::Connected}))
        << controller().errorMessage().value_or("").toStdString();
    EXPECT_FALSE(controller().needsReconnect());
    EXPECT_TRUE(controller().canControlNodes());
    ASSERT_NE(controller().backend().control(), nullptr);
    EXPECT_NE(controller().backend().control(), first);
    // The new proxy core answers, and routes the category switched on since.
    ASSERT_TRUE(waitUntil([&] { return controller().currentNode().has_value(); }));
    QFile file(supportDirectory() + "/config.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json rules = Json::parse(file.readAll().toStdString())["route"]["rules"];
    ASSERT_TRUE(rules.is_array() && !rules.empty());
    EXPECT_EQ(rules.back()["outbound"], "proxy");
    EXPECT_TRUE(listHoldsText(rules.back()["rule_set"], "google")) << rules.back().dump();

    wait(controller().disconnect());
    EXPECT_EQ(controller().backend().control(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, RealBackendTest,
                         ::testing::Values(kCoreLibraryName, kSidecarExecutableName));

}  // namespace
}  // namespace kenvor::test
