// The map item in an offscreen window: what it shows in each state, and that
// it animates only while it and its window are shown.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "app/screens/world_map.h"

namespace kenvor {
namespace {

// Upper bound in milliseconds for each wait on land loading or on the tags fading in.
constexpr int kWaitMs = 10000;
// A target as setTarget reads it: a map with latitude and longitude entries.
const QVariantMap kTokyo{{QStringLiteral("latitude"), 35.68},
                         {QStringLiteral("longitude"), 139.76}};

class WorldMapViewTest : public ::testing::Test {
protected:
    // The map sits under a container item, so a test can hide the map's parent separately from the
    // map itself. Before any check, the window must be exposed and the land outlines loaded.
    void SetUp() override {
        _window = std::make_unique<QQuickWindow>();
        _window->resize(1160, 720);
        _container = new QQuickItem(_window->contentItem());
        _map = new WorldMapView(_container);
        _map->setSize(QSizeF(1160, 720));
        _map->setBottomInset(0.4);
        _map->setAccent(QColor(0x76, 0xB9, 0x00));
        _map->setWarn(QColor(0xEF, 0x91, 0x00));
        _map->setHomeLabel(QStringLiteral("Mainland"));
        // No QML engine creates this item, so componentComplete is called by hand after every
        // property is set.
        static_cast<QQmlParserStatus*>(_map)->componentComplete();
        _window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(_window.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return _map->landReady(); }, kWaitMs));
    }

    // A layer that was never created counts as hidden.
    bool shown(const char* layer) const {
        auto* item = _map->findChild<QQuickItem*>(QLatin1String(layer));
        return item && item->isVisible();
    }

    // The home tag counts as in only when it is visible and fully faded in; an opacity above 0.99
    // allows for rounding at the end of the fade.
    bool tagsIn() const {
        auto* tag = _map->findChild<QQuickItem*>(QStringLiteral("worldMapHomeTag"));
        return tag && tag->isVisible() && tag->opacity() > 0.99;
    }

    std::unique_ptr<QQuickWindow> _window;
    QQuickItem* _container = nullptr;
    WorldMapView* _map = nullptr;
};

TEST_F(WorldMapViewTest, AnimatesOnlyWhileItAndItsWindowAreShown) {
    struct Case {
        const char* name;
        bool mapVisible;
        bool containerVisible;
        Qt::WindowState windowState;
        bool windowVisible;
        bool animating;
    };
    const Case cases[] = {
        {"shown", true, true, Qt::WindowNoState, true, true},
        {"map hidden", false, true, Qt::WindowNoState, true, false},
        {"its view hidden", true, false, Qt::WindowNoState, true, false},
        {"window in the tray", true, true, Qt::WindowNoState, false, false},
        {"window minimized", true, true, Qt::WindowMinimized, true, false},
        {"shown again", true, true, Qt::WindowNoState, true, true},
    };
    // Each case sets all four controls from scratch, so it inherits nothing hidden from the
    // previous one. The last case shows everything again to prove the animation resumes.
    for (const Case& c : cases) {
        _map->setVisible(c.mapVisible);
        _container->setVisible(c.containerVisible);
        _window->setVisible(c.windowVisible);
        _window->setWindowStates(c.windowState);
        // Lets the visibility and window-state changes reach the map before it is asked whether it
        // animates.
        QCoreApplication::processEvents();
        EXPECT_EQ(_map->animating(), c.animating) << c.name;
    }
}

TEST_F(WorldMapViewTest, DisconnectedShowsBothDotsWithoutArcOrTags) {
    _map->setTarget(kTokyo);
    _map->setLabel(QStringLiteral("Tokyo-01"));
    EXPECT_TRUE(shown("worldMapNodeDot"));
    EXPECT_TRUE(shown("worldMapHomeDot"));
    // Without a connection there is no comet and neither tag, though both dots show.
    EXPECT_FALSE(shown("worldMapComet"));
    EXPECT_FALSE(shown("worldMapNodeTag"));
    EXPECT_FALSE(shown("worldMapHomeTag"));
}

TEST_F(WorldMapViewTest, ConnectingZoomsInThenShowsTheCometAndTagsDisconnectingDropsThemAtOnce) {
    _map->setTarget(kTokyo);
    _map->setLabel(QStringLiteral("Tokyo-01"));
    _map->setConnected(true);
    // The tags are not in right after connecting; they arrive only once the zoom has run.
    EXPECT_FALSE(tagsIn());
    ASSERT_TRUE(QTest::qWaitFor([&] { return tagsIn(); }, kWaitMs));
    EXPECT_TRUE(shown("worldMapNodeTag"));
    EXPECT_TRUE(shown("worldMapComet"));

    // Disconnecting is checked without waiting: the comet and both tags go within the same call,
    // while the node dot stays.
    _map->setConnected(false);
    EXPECT_FALSE(shown("worldMapComet"));
    EXPECT_FALSE(shown("worldMapNodeTag"));
    EXPECT_FALSE(shown("worldMapHomeTag"));
    EXPECT_TRUE(shown("worldMapNodeDot"));
}

TEST_F(WorldMapViewTest, AFirstTargetWhileConnectedZoomsInAndBringsTheTags) {
    _map->setLabel(QStringLiteral("Tokyo-01"));
    _map->setConnected(true);
    // While connected but without a target, nothing of the node is shown.
    EXPECT_FALSE(shown("worldMapNodeDot"));
    EXPECT_FALSE(shown("worldMapNodeTag"));
    EXPECT_FALSE(shown("worldMapComet"));

    _map->setTarget(kTokyo);
    EXPECT_TRUE(shown("worldMapNodeDot"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tagsIn(); }, kWaitMs));
    EXPECT_TRUE(shown("worldMapNodeTag"));
    EXPECT_TRUE(shown("worldMapComet"));
}

TEST_F(WorldMapViewTest, TargetsAreReadFromLatitudeAndLongitude) {
    _map->setTarget(kTokyo);
    EXPECT_EQ(_map->target().toMap(), kTokyo);
    // A map without a longitude is no target, so target() becomes invalid.
    _map->setTarget(QVariantMap{{QStringLiteral("latitude"), 1}});
    EXPECT_FALSE(_map->target().isValid());
    // An empty variant clears the target and hides the node dot.
    _map->setTarget(QVariant());
    EXPECT_FALSE(shown("worldMapNodeDot"));
}

TEST_F(WorldMapViewTest, AMapCreatedConnectedShowsItsTagsWithoutAnimatingIn) {
    // This map lives on the stack under the window's content item and is destroyed at the end of
    // the test, before the fixture's window. Everything is set before componentComplete, so the
    // map starts connected and its node tag is fully opaque at once.
    WorldMapView map(_window->contentItem());
    map.setSize(QSizeF(1160, 720));
    map.setTarget(kTokyo);
    map.setLabel(QStringLiteral("Tokyo-01"));
    map.setConnected(true);
    static_cast<QQmlParserStatus*>(&map)->componentComplete();
    auto* tag = map.findChild<QQuickItem*>(QStringLiteral("worldMapNodeTag"));
    ASSERT_TRUE(tag);
    EXPECT_TRUE(tag->isVisible());
    EXPECT_DOUBLE_EQ(tag->opacity(), 1);
}

}  // namespace
}  // namespace kenvor

int main(int argc, char** argv) {
    // The offscreen platform must be chosen before QGuiApplication is constructed, so the tests
    // need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
