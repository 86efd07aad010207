import QtQuick
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State
import "../../screens"

// The routing view against the demo categories, connected through the
// in-process proxy core.
TestCase {
    id: testCase
    name: "Routing"
    width: 900
    height: 680
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: routingView
        RoutingScreen { width: testCase.width; height: testCase.height }
    }

    property var view: null
    readonly property int patience: 30000

    function initTestCase() {
        session.signIn(testCase)
    }

    function cleanupTestCase() {
        testEnv.disconnectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Disconnected, patience)
        session.signOut(testCase)
    }

    function init() {
        view = createTemporaryObject(routingView, testCase)
        verify(view !== null)
        tryCompare(view.logic, "picker", RoutingLogic.Full, patience)
    }

    function row(key) {
        const found = findChild(view, "categoryRow_" + key)
        verify(found !== null, key)
        // Rows of a tab just shown are laid out before the next frame.
        tryVerify(() => found.width > 0)
        return found
    }

    function showGroupOf(key) {
        const type = App.tunnel.categories.find(c => c.key === key).type
        const group = App.tunnel.ruleGroups.findIndex(g => g.key === type)
        mouseClick(findChild(view, "groupTab_" + group))
        compare(view.logic.shownIndex, group)
    }

    function test_tabsShowTheGroupsWithTheirSelectedCounts() {
        // The demo's rule groups all have categories; the rest is "Other".
        const groups = App.tunnel.ruleGroups
        const tabs = view.logic.tabs
        const rest = App.tunnel.categories.filter(c => !groups.some(g => g.key === c.type))
        compare(tabs.length, groups.length + (rest.length > 0 ? 1 : 0))
        if (rest.length > 0)
            compare(tabs[groups.length].label, "Other")
        for (let i = 0; i < groups.length; ++i) {
            compare(tabs[i].label, groups[i].nameEn)
            const members = App.tunnel.categories.filter(c => c.type === groups[i].key)
            compare(tabs[i].count, members.filter(c => App.tunnel.isCategorySelected(c.key)).length,
                    groups[i].key)
            mouseClick(findChild(view, "groupTab_" + i))
            compare(view.logic.rows.map(r => r.key), members.map(c => c.key), groups[i].key)
        }
    }

    function test_lockedCategoriesDoNotReact() {
        const locked = App.tunnel.categories.filter(c => c.locked)
        verify(locked.length > 0)
        for (const category of locked) {
            showGroupOf(category.key)
            const before = App.tunnel.selectedCategories.slice()
            mouseClick(row(category.key))
            compare(App.tunnel.selectedCategories, before, category.key)
            verify(findChild(row(category.key), "lockedPill").visible)
            verify(!findChild(row(category.key), "categorySwitch").on)
        }
    }

    function test_selectAllActsOnTheUnlockedMembersOfTheShownGroup() {
        showGroupOf("bilibili")
        const bulk = findChild(view, "bulkSelect")
        const unlocked = view.logic.rows.filter(r => !r.locked).map(r => r.key)
        const elsewhere = App.tunnel.selectedCategories.filter(k => !view.logic.rows.some(r => r.key === k))
        if (!view.logic.bulkDeselects)
            mouseClick(bulk)
        compare(bulk.text, "Deselect all")
        mouseClick(bulk)
        for (const key of unlocked)
            verify(!App.tunnel.isCategorySelected(key), key)
        compare(bulk.text, "Select all")
        for (const key of elsewhere)
            verify(App.tunnel.isCategorySelected(key), key)
        mouseClick(findChild(view, "restoreDefault"))
        tryVerify(() => unlocked.every(key => App.tunnel.isCategorySelected(key)), patience)
    }

    function test_aChangeWhileConnectedOffersToReconnectAndReconnectingAppliesIt() {
        const notice = findChild(view, "reconnectNotice")
        verify(!App.tunnel.isCategorySelected("game-accel"))
        // Disconnected: no notice.
        showGroupOf("game-accel")
        mouseClick(row("game-accel"))
        verify(App.tunnel.isCategorySelected("game-accel"))
        verify(!notice.visible)
        mouseClick(row("game-accel"))
        verify(!App.tunnel.isCategorySelected("game-accel"))

        testEnv.connectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Connected, patience)
        verify(!testEnv.writtenRuleSets().includes("game-accel"))
        verify(!notice.visible)
        mouseClick(row("game-accel"))
        verify(notice.visible)
        mouseClick(row("game-accel"))
        verify(!notice.visible)
        mouseClick(row("game-accel"))
        verify(notice.visible)

        mouseClick(findChild(view, "reconnectNow"))
        tryVerify(() => App.tunnel.phase === TunnelPhase.Connected
                        && testEnv.writtenRuleSets().includes("game-accel"), patience,
                  "connected again with the category's rule set")
        verify(!notice.visible)

        mouseClick(row("game-accel"))
        verify(notice.visible)
        testEnv.disconnectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Disconnected, patience)
        verify(!notice.visible)
    }
}
