import QtQuick
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State
import "../../screens"

// The nodes view against four demo node servers and the in-process proxy core.
TestCase {
    id: testCase
    name: "Nodes"
    width: 900
    height: 680
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: nodesView
        NodesView { width: testCase.width; height: testCase.height }
    }

    // Every toast the window showed during the test, oldest first.
    Connections {
        id: toasts
        property var seen: []
        target: null
        function onCurrentChanged() {
            if (target.current)
                seen.push(target.current.message)
        }
    }

    // The ends of picks, each after its toast if it has one.
    SignalSpy {
        id: picks
        target: view ? view.logic : null
        signalName: "picked"
    }

    property var view: null
    readonly property int patience: 30000

    function initTestCase() {
        session.signIn(testCase)
        // Opening the view loads the nodes, as it does in the window.
        verify(createTemporaryObject(nodesView, testCase) !== null)
        tryVerify(() => App.tunnel.nodes.length === 4, patience, "the four demo nodes")
    }

    function cleanupTestCase() {
        disconnect()
        session.signOut(testCase)
    }

    function init() {
        view = createTemporaryObject(nodesView, testCase)
        verify(view !== null)
        // Cards are clicked where they stand: the grid is laid out first.
        waitForRendering(view)
        toasts.target = Kit.messengerOf(view)
        toasts.seen = []
    }

    function disconnect() {
        testEnv.disconnectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Disconnected, patience)
    }

    // The tags of the cards in the order they stand in the grid.
    function shownTags() {
        const grid = findChild(view, "nodeGrid")
        const tags = []
        for (let i = 0; i < grid.children.length; ++i) {
            const card = grid.children[i]
            if (card.objectName.startsWith("nodeCard_") && card.visible)
                tags.push(card.objectName.substring("nodeCard_".length))
        }
        return tags
    }

    function card(tag) {
        const found = findChild(view, "nodeCard_" + tag)
        verify(found !== null, tag)
        return found
    }

    // The latency sort key of the view's rule, from the controller's state.
    function sortKey(tag) {
        const latencies = App.tunnel.latencies
        if (!(tag in latencies))
            return 536870912
        return latencies[tag] === null ? 1073741824 : latencies[tag]
    }

    function isSorted(tags) {
        for (let i = 1; i < tags.length; ++i) {
            const a = sortKey(tags[i - 1]), b = sortKey(tags[i])
            if (a > b || (a === b && tags[i - 1] > tags[i]))
                return false
        }
        return true
    }

    function test_aLatencyTestFillsThePillsAndKeepsTheCardsSorted() {
        tryVerify(() => !App.tunnel.testing && !App.tunnel.loadingNodes, patience)
        const button = findChild(view, "speedTestButton")
        verify(button.enabled)
        // The order is checked on every result while the test runs.
        let unsorted = 0
        let results = 0
        const check = () => {
            ++results
            if (!isSorted(shownTags()))
                ++unsorted
        }
        App.tunnel.nodesChanged.connect(check)
        mouseClick(button)
        tryVerify(() => App.tunnel.testing, patience)
        compare(button.text, "Testing…")
        verify(!button.enabled)
        tryVerify(() => !App.tunnel.testing, patience)
        App.tunnel.nodesChanged.disconnect(check)
        verify(results > 0)
        compare(unsorted, 0)

        const tags = shownTags()
        compare(tags.length, 4)
        verify(isSorted(tags), tags.join(", "))
        for (const tag of tags) {
            verify(App.tunnel.latencies[tag] !== null, tag + " answered")
            const pill = findChild(card(tag), "delayPill")
            compare(pill.pill, App.tunnel.latencies[tag] < 150 ? NodesLogic.Fast : NodesLogic.Medium, tag)
        }
        compare(button.text, "Speed test")
    }

    function test_pickingWhileDisconnectedStoresThePreferredNode() {
        compare(App.tunnel.phase, TunnelPhase.Disconnected)
        const tag = App.tunnel.nodes[2].tag
        mouseClick(card(tag))
        tryCompare(App.tunnel, "preferredNode", tag, patience)
        tryVerify(() => toasts.seen.includes("Set as preferred; applies after connecting"), patience)
        tryVerify(() => Qt.colorEqual(card(tag).border.color, Brand.accent))
    }

    function test_pickingWhileConnectedSwitchesTheRunningCore() {
        mouseClick(card(App.tunnel.nodes[0].tag))
        tryCompare(App.tunnel, "preferredNode", App.tunnel.nodes[0].tag, patience)
        testEnv.connectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Connected, patience)
        tryCompare(App.tunnel, "canControlNodes", true, patience)
        compare(testEnv.coreSelection(), App.tunnel.nodes[0].tag)
        toasts.seen = []

        const tag = App.tunnel.nodes[3].tag
        picks.clear()
        mouseClick(card(tag))
        picks.wait(patience)
        compare(testEnv.coreSelection(), tag)
        compare(App.tunnel.preferredNode, tag)
        compare(toasts.seen, [])

        // The star marks a favourite without picking the node.
        const other = App.tunnel.nodes[1].tag
        mouseClick(findChild(card(other), "favStar_" + other))
        tryVerify(() => App.tunnel.isFavorite(other), patience)
        compare(App.tunnel.preferredNode, tag)
        view.logic.toggleFavorite(other)
        tryVerify(() => !App.tunnel.isFavorite(other), patience)
        disconnect()

        // A node picked while disconnected is the one the next connection
        // uses, whatever the last one switched to.
        mouseClick(card(other))
        tryCompare(App.tunnel, "preferredNode", other, patience)
        testEnv.connectTunnel()
        tryCompare(App.tunnel, "phase", TunnelPhase.Connected, patience)
        tryCompare(App.tunnel, "canControlNodes", true, patience)
        compare(testEnv.coreSelection(), other)
        wait(300)
        compare(App.tunnel.preferredNode, other)
        disconnect()
    }

    function test_searchAndRegionTabsFilter() {
        const all = App.tunnel.nodes.map(node => node.tag).sort()
        compare(shownTags().slice().sort(), all)
        const search = findChild(view, "nodeSearch")
        const cases = [
            {what: "a tag, in any case", query: "  tokyo", tags: ["日本 Tokyo-01"]},
            {what: "the untranslated region", query: "香港", tags: ["香港 HK-01"]},
            {what: "the English region name", query: "Hong Kong", tags: []},
            {what: "nothing", query: "", tags: all},
        ]
        for (const c of cases) {
            search.forceActiveFocus()
            search.selectAll()
            if (/^[\x20-\x7e]*$/.test(c.query)) {
                keyClick(Qt.Key_Backspace)
                for (const key of c.query)
                    keyClick(key)
            } else {
                // Key events carry Latin-1 only; other scripts reach the
                // filter as the field's committed text does.
                view.logic.query = c.query
            }
            compare(view.logic.query, c.query, c.what)
            compare(shownTags().slice().sort(), c.tags, c.what)
            compare(findChild(view, "nodesNoMatch").visible, c.tags.length === 0, c.what)
        }

        const japan = findChild(view, "regionTab_日本")
        verify(japan !== null)
        mouseClick(japan)
        compare(shownTags(), ["日本 Tokyo-01"])
        mouseClick(findChild(view, "regionTab_all"))
        compare(shownTags().length, 4)

        // Favourites only: none yet, then the one marked.
        const favorites = findChild(view, "segFavorites")
        mouseClick(favorites)
        compare(shownTags(), [])
        const tag = App.tunnel.nodes[1].tag
        view.logic.toggleFavorite(tag)
        tryCompare(App.tunnel, "favoriteCount", 1, patience)
        compare(shownTags(), [tag])
        mouseClick(favorites)
        compare(view.logic.favoritesOnly, true)
        mouseClick(findChild(view, "segAll"))
        compare(shownTags().length, 4)
        view.logic.toggleFavorite(tag)
        tryCompare(App.tunnel, "favoriteCount", 0, patience)
    }
}
