import QtQuick
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

TestCase {
    id: testCase
    name: "Home"
    width: 1000
    height: 680
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: homeScreen
        HomeScreen { width: testCase.width; height: testCase.height }
    }
    Component {
        id: sidebarStatus
        SidebarStatus {}
    }

    property var home: null

    function initTestCase() {
        session.signIn(testCase)
    }

    function cleanupTestCase() {
        session.signOut(testCase)
    }

    function init() {
        home = createTemporaryObject(homeScreen, testCase)
        verify(home !== null)
    }

    function child(name) {
        const found = findChild(home, name)
        verify(found !== null, name)
        return found
    }

    // The view at `index`; the views after the first are built in loaders.
    function view(index) {
        const slot = child("homeViews").children[index]
        return index === 0 ? slot : slot.item
    }

    function allViewsBuilt() {
        for (let i = 1; i < 7; ++i) {
            if (!view(i))
                return false
        }
        return true
    }

    function test_viewsAfterTheFirstAreBuiltAfterItsFrameOrWhenChosen() {
        // Nothing has been drawn yet: only the connect view exists.
        verify(view(0) !== null)
        for (let i = 1; i < 7; ++i)
            verify(view(i) === null, "view " + i + " before the first frame")
        // A view chosen before that is built at once, and stays when left.
        home._go(4)
        const settings = view(4)
        compare(settings.objectName, "settingsView")
        verify(settings.visible)
        home._go(0)
        verify(view(4) === settings)
        tryVerify(allViewsBuilt, 5000, "the other views after the first frame")
    }

    function badgeOf(row) {
        return findChild(child("navRow" + row), "navBadge")
    }

    function test_rowsSwitchViewsAndKeepTheirState() {
        tryVerify(allViewsBuilt, 5000)
        compare(home.selectedIndex, 0)
        verify(view(0).visible)
        for (let i = 1; i < 7; ++i)
            verify(!view(i).visible, "view " + i)

        mouseClick(child("navRow4"))
        compare(home.selectedIndex, 4)
        const settings = view(4)
        compare(settings.objectName, "settingsView")
        verify(settings.visible && !view(0).visible)
        const scroll = findChild(settings, "settingsScroll")
        waitForRendering(scroll)
        scroll.contentY = 120

        mouseClick(child("navRow5"))
        compare(view(5).objectName, "aboutView")
        verify(view(5).visible && !settings.visible)
        mouseClick(child("navRow6"))
        compare(home.selectedIndex, 6)

        mouseClick(child("navRow4"))
        verify(view(4) === settings, "the settings view was built again")
        compare(scroll.contentY, 120)

        mouseClick(child("navRow0"))
        compare(home.selectedIndex, 0)
        mouseClick(child("userBlock"))
        compare(home.selectedIndex, 4)
    }

    function test_rowsStandInTheirOrder() {
        const order = [0, 1, 2, 3, 6, 4, 5]
        for (let i = 1; i < order.length; ++i) {
            const above = child("navRow" + order[i - 1])
            const below = child("navRow" + order[i])
            verify(below.mapToItem(home, 0, 0).y > above.mapToItem(home, 0, 0).y, "row " + order[i])
        }
        const sidebar = child("sidebar")
        compare(sidebar.width, 248)
        compare(String(sidebar.color), String(Brand.panel))
    }

    function test_badgesAndUserBlock() {
        // The unread count comes from the refresh after the first frame.
        tryVerify(() => App.appState.unreadCount > 0, 20000)
        tryCompare(badgeOf(6), "text", String(App.appState.unreadCount))
        verify(badgeOf(6).visible)

        const expiresAt = App.appState.entitlement.expiresAt
        verify(expiresAt, "the demo plan has an expiry")
        const days = Math.trunc((Date.parse(expiresAt) - Date.now()) / 86400000)
        compare(badgeOf(3).text, Kit.tr("badge.days", {n: days}))
        compare(badgeOf(3).kind, KPill.Kind.Warn)
        verify(!badgeOf(3).dot)
        for (const row of [0, 1, 2, 4, 5])
            verify(!badgeOf(row).visible, "row " + row)

        compare(child("contactLine").text, "demo@kenvor.dev")
        const nickname = App.appState.user.nickname
        compare(child("displayName").text, nickname ? nickname : Kit.tr("user.fallback"))
        compare(child("avatarLetter").text, (nickname ? nickname : "demo@kenvor.dev")[0].toUpperCase())
    }

    function test_statusFollowsThePhase_data() {
        return [
            {tag: "connected", phase: TunnelPhase.Connected, colour: Brand.accent, key: "status.connected", glow: true},
            {tag: "fetchingConfig", phase: TunnelPhase.FetchingConfig, colour: Brand.warn, key: "status.connecting", glow: false},
            {tag: "starting", phase: TunnelPhase.Starting, colour: Brand.warn, key: "status.connecting", glow: false},
            {tag: "reconnecting", phase: TunnelPhase.Reconnecting, colour: Brand.warn, key: "status.connecting", glow: false},
            {tag: "error", phase: TunnelPhase.Error, colour: Brand.danger, key: "status.error", glow: false},
            {tag: "disconnected", phase: TunnelPhase.Disconnected, colour: Brand.textDim, key: "status.disconnected", glow: false},
        ]
    }

    function test_statusFollowsThePhase(data) {
        const status = createTemporaryObject(sidebarStatus, testCase, {phase: data.phase})
        compare(String(findChild(status, "statusDot").color), String(data.colour))
        const text = findChild(status, "statusText")
        compare(String(text.color), String(data.colour))
        compare(text.text, Kit.tr(data.key))
        compare(status.glowing, data.glow)
    }

    function test_sidebarShowsTheTunnelsPhase() {
        const status = child("sidebarStatus")
        compare(status.phase, App.tunnel.phase)
        compare(status.phase, TunnelPhase.Disconnected)
        compare(findChild(status, "statusText").text, Kit.tr("status.disconnected"))
    }
}
