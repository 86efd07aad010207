import QtQuick
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State
import ".."

TestCase {
    id: testCase
    name: "Connect"
    width: 912
    height: 660
    visible: true
    when: windowShown

    readonly property string configPath: "/api/v1/config"
    readonly property int connectWait: 45000

    Session { id: session }

    Component {
        id: connectView
        ConnectTab { width: testCase.width; height: testCase.height }
    }

    SignalSpy { id: navigations; signalName: "navigate" }

    property var view: null

    function initTestCase() {
        session.signIn(testCase)
        testEnv.loadCategories()
        tryVerify(() => App.tunnel.categoriesInitialized && !App.tunnel.loadingCategories, 20000)
    }

    function cleanupTestCase() {
        session.signOut(testCase)
    }

    function init() {
        testEnv.clearFaults()
        view = createTemporaryObject(connectView, testCase)
        verify(view !== null)
        navigations.clear()
        navigations.target = view
    }

    function cleanup() {
        closeDialogs()
        if (App.tunnel.phase !== TunnelPhase.Disconnected) {
            child("connectLogic").disconnectTunnel()
            tryCompare(App.tunnel, "phase", TunnelPhase.Disconnected, connectWait)
        }
    }

    function child(name) {
        const found = findChild(view, name)
        verify(found !== null, name)
        return found
    }

    function textOf(parentName, name) {
        return findChild(child(parentName), name).text
    }

    function dialogAction(index) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dialogAction" + index)) !== null
                        && found.visible && found.width > 0)
        return found
    }

    // The cards of the dialogs open now, found by their first action button
    // in the overlay.
    function dialogCards(item, found) {
        if (item.objectName === "dialogAction0" && item.visible) {
            let card = item
            while (card && card.title === undefined)
                card = card.parent
            found.push(card)
        }
        for (let i = 0; i < item.children.length; ++i)
            dialogCards(item.children[i], found)
        return found
    }

    function dialogTitles() {
        return dialogCards(T.Overlay.overlay, []).map(card => card.title)
    }

    function closeDialogs() {
        for (let i = 0; i < 5 && dialogTitles().length > 0; ++i) {
            keyClick(Qt.Key_Escape)
            tryVerify(() => dialogTitles().length === 0, 1000)
        }
    }

    function test_connectCarriesTrafficAndDisconnectsAfterConfirming() {
        compare(textOf("connectRing", "connectRingLabel"), "Connect")
        verify(child("chartHint").visible)
        compare(child("latencyPill").text, "— ms")
        compare(child("latencyPill").kind, KPill.Kind.Off)
        compare(textOf("nodeSelector", "selectorValue"), "Auto (fastest)")
        compare(textOf("currentNodeRow", "kvValue"), "Not connected")
        verify(!child("disconnectChip").visible)

        // The configuration answers late, so the attempt can be watched.
        compare(testEnv.hook("/dev/faults", {path: configPath, delayMs: 2500}), 200)
        const fetches = testEnv.requestCount(configPath)
        mouseClick(child("connectRing"))
        tryCompare(App.tunnel, "phase", TunnelPhase.FetchingConfig)
        verify(child("connectSpinner").visible)
        compare(textOf("connectRing", "connectRingLabel"), "Connecting")
        verify(!child("connectRing").enabled)
        mouseClick(child("connectRing"))
        mouseClick(child("connectRing"))

        tryCompare(App.tunnel, "phase", TunnelPhase.Connected, connectWait)
        compare(testEnv.requestCount(configPath), fetches + 1, "a busy ring started another attempt")
        tryCompare(child("connectRing"), "visible", false)
        verify(child("disconnectChip").visible)
        compare(child("latencyPill").kind, KPill.Kind.Ok)
        verify(!child("chartHint").visible)
        verify(child("speedChart").animating)
        compare(textOf("currentNodeRow", "kvValue"), App.tunnel.currentNode.tag ?? "Auto (fastest)")

        verify(testEnv.fetchThroughProxy("/demo/hello").length > 0, "the demo page through the proxy")
        testEnv.startDownload(24000000)
        tryVerify(() => textOf("downStat", "speedValue") !== "0.0 MB/s", 30000)
        tryVerify(() => child("speedChart").sampleCount >= 3, 30000)
        tryVerify(() => textOf("dataUsedRow", "kvValue") !== "0 MB", 30000)
        tryVerify(() => textOf("sessionRow", "elapsed") !== "00:00:00", 5000)
        tryCompare(testEnv, "downloadOutput", "24000000", 60000)

        // Cancelling the confirmation keeps the connection.
        mouseClick(child("disconnectChip"))
        compare(dialogTitles(), ["Disconnect"])
        mouseClick(dialogAction(0))
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
        compare(App.tunnel.phase, TunnelPhase.Connected)

        mouseClick(child("disconnectChip"))
        mouseClick(dialogAction(1))
        tryCompare(App.tunnel, "phase", TunnelPhase.Disconnected, connectWait)
        tryCompare(child("connectRing"), "opacity", 1)
        verify(!child("disconnectChip").visible)
        compare(child("speedChart").sampleCount, 0)
        verify(!child("speedChart").animating)
        compare(textOf("sessionRow", "elapsed"), "00:00:00")
    }

    function test_aFailedAttemptShowsOneDialogWhoseRetryStartsANewAttempt() {
        compare(testEnv.hook("/dev/faults", {path: configPath, status: 500, body: "{}"}), 200)
        const fetches = testEnv.requestCount(configPath)
        mouseClick(child("connectRing"))
        tryCompare(App.tunnel, "phase", TunnelPhase.Error, connectWait)
        dialogAction(0)
        compare(dialogTitles(), ["Connection failed"])
        compare(textOf("connectRing", "connectRingLabel"), "Retry")
        compare(dialogAction(0).text, "Retry")

        mouseClick(dialogAction(0))
        tryCompare(App.tunnel, "phase", TunnelPhase.Connected, connectWait)
        compare(testEnv.requestCount(configPath), fetches + 2)
        compare(dialogTitles(), [])
    }

    function test_theFailedRingRetriesAndTheSameFailureShowsAgain() {
        compare(testEnv.hook("/dev/faults", {path: configPath, status: 500, body: "{}", count: 2}), 200)
        mouseClick(child("connectRing"))
        tryCompare(App.tunnel, "phase", TunnelPhase.Error, connectWait)
        const message = App.tunnel.errorMessage
        dialogAction(0)
        keyClick(Qt.Key_Escape)
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)

        // A click on the failed ring tries again; the same failure opens the dialog again.
        mouseClick(child("connectRing"))
        tryCompare(App.tunnel, "phase", TunnelPhase.Error, connectWait)
        compare(App.tunnel.errorMessage, message)
        dialogAction(0)
        compare(dialogTitles(), ["Connection failed"])
    }

    function test_anExpiredPlanOffersRenewalInsteadOfConnecting() {
        compare(testEnv.hook("/dev/plan", {email: "demo@kenvor.dev", state: "expired"}), 200)
        testEnv.refreshSession()
        tryCompare(child("connectLogic"), "entitlementActive", false, 20000)
        const fetches = testEnv.requestCount(configPath)

        mouseClick(child("connectRing"))
        compare(dialogTitles(), ["Subscription expired"])
        compare(dialogAction(1).text, "Renew")
        mouseClick(dialogAction(0))
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
        compare(App.tunnel.phase, TunnelPhase.Disconnected)
        compare(testEnv.requestCount(configPath), fetches)

        // Renewing opens the purchase page, signed in through a one-time ticket.
        const opened = testEnv.openedUrls.length
        mouseClick(child("connectRing"))
        mouseClick(dialogAction(1))
        tryCompare(testEnv.openedUrls, "length", opened + 1, 20000)
        verify(testEnv.openedUrls[opened].indexOf("/auth/handoff?ticket=") > 0, testEnv.openedUrls[opened])
        compare(App.tunnel.phase, TunnelPhase.Disconnected)
        compare(testEnv.requestCount(configPath), fetches)

        compare(testEnv.hook("/dev/plan", {email: "demo@kenvor.dev", state: "active"}), 200)
        testEnv.refreshSession()
        tryCompare(child("connectLogic"), "entitlementActive", true, 20000)
    }

    function test_selectorsOpenTheRoutingAndNodesViews() {
        compare(textOf("modeSelector", "selectorValue"), "Per-app acceleration")
        mouseClick(child("modeSelector"))
        mouseClick(child("nodeSelector"))
        compare(navigations.count, 2)
        compare(navigations.signalArguments[0][0], 2)
        compare(navigations.signalArguments[1][0], 1)
    }

    function test_cardsStandSideBySideFrom720Pixels_data() {
        return [
            {tag: "719 px", telemetry: 719, sideBySide: false},
            {tag: "720 px", telemetry: 720, sideBySide: true},
        ]
    }

    function test_cardsStandSideBySideFrom720Pixels(data) {
        // The view keeps 24 px of margin on each side of its content.
        view.width = data.telemetry + 48
        const telemetry = child("telemetry")
        tryCompare(telemetry, "width", data.telemetry)
        const delay = child("delayCard")
        const status = child("statusCard")
        waitForRendering(view)
        if (data.sideBySide) {
            compare(delay.y, status.y)
            compare(delay.width, status.width)
            compare(delay.height, status.height)
            verify(status.x >= delay.x + delay.width)
        } else {
            compare(delay.x, status.x)
            compare(delay.width, telemetry.width)
            verify(status.y >= delay.y + delay.height)
        }
    }
}
