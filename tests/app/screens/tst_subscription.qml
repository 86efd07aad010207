import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The subscription view and the device list it opens, against the reference
// service's demo account and accounts made for a test.
TestCase {
    id: testCase
    name: "Subscription"
    width: 1000
    height: 900
    visible: true
    when: windowShown

    Session { id: session }
    ServiceHooks { id: service }

    readonly property string demo: "demo@kenvor.dev"

    Component {
        id: stackComponent
        StackView {
            width: testCase.width
            height: testCase.height
            initialItem: SubscriptionScreen {}
        }
    }

    property StackView stack: null
    property Item view: null

    function init() {
        session.signIn(testCase)
        stack = createTemporaryObject(stackComponent, testCase)
        Navigator.stack = stack
        view = stack.currentItem
    }

    function cleanup() {
        Navigator.stack = null
        service.clearFaults(testCase)
        service.setPlan(testCase, demo, {state: "active"})
        session.signOut(testCase)
    }

    function child(name, root) {
        const found = findChild(root ?? view, name)
        verify(found !== null, name)
        return found
    }

    function rowValue(row) {
        return findChild(child(row), "kvValue").text
    }

    function dialogAction(index) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dialogAction" + index)) !== null
                        && found.visible && found.width > 0)
        return found
    }

    function dialogTitle(action) {
        let item = action
        while (item && item.title === undefined)
            item = item.parent
        return item ? item.title : null
    }

    function toastText() {
        const messenger = Kit.messengerOf(view)
        return messenger.current ? messenger.current.message : ""
    }

    // Reloads the plan through the view's refresh button.
    function refresh() {
        mouseClick(child("refreshButton"))
        tryCompare(view.logic, "refreshing", false, 20000)
    }

    function test_demoPlanAndUsage() {
        compare(child("planLine").text, "Pro · 3 devices")
        compare(child("planStatusPill").text, "Active")
        compare(child("planStatusPill").kind, KPill.Kind.Ok)
        verify(child("planCard").highlighted)
        verify(!child("quotaCard").highlighted)
        verify(/ · (29|30) days left$/.test(rowValue("expiryRow")), rowValue("expiryRow"))
        compare(rowValue("autoRenewRow"), "stripe")
        verify(!child("managedNotice").visible)
        verify(child("renewButton").enabled)
        // The demo's usage: 19.80 GB of the plan's 200 GB.
        compare(child("usageUsed").text, "19.80 GB")
        compare(child("usageQuota").text, "of 200 GB / month")
        verify(child("usageBar").visible)
        compare(child("usagePercent").text, "10%")
        compare(rowValue("speedRow"), "500 Mbps")
        compare(rowValue("deviceLimitRow"), "3 devices")
        compare(rowValue("nodeLevelRow"), "premium")
    }

    function test_cardsSideBySideFrom720_data() {
        return [
            {tag: "720 px", cardsWidth: 720, sideBySide: true},
            {tag: "719 px", cardsWidth: 719, sideBySide: false},
        ]
    }

    function test_cardsSideBySideFrom720(data) {
        stack.width = data.cardsWidth + 64
        const cards = child("subscriptionCards")
        tryCompare(cards, "width", data.cardsWidth)
        const plan = child("planCard")
        const quota = child("quotaCard")
        waitForRendering(view)
        if (data.sideBySide) {
            compare(plan.y, quota.y)
            compare(plan.height, quota.height)
            compare(plan.width, quota.width)
            verify(quota.x > plan.x)
            // The buttons sit at the card's bottom edge.
            const button = child("renewButton")
            const bottom = button.mapToItem(plan, 0, button.height).y
            verify(plan.height - bottom <= Theme.cardPadding + 1, plan.height - bottom)
        } else {
            compare(plan.x, quota.x)
            verify(quota.y >= plan.y + plan.height)
        }
    }

    function test_planStates_data() {
        return [
            {tag: "grace", fields: {state: "grace"}, pill: "Grace period", kind: KPill.Kind.Warn,
             highlighted: true, days: /· 0 days left$/},
            {tag: "expired", fields: {state: "expired"}, pill: "Expired", kind: KPill.Kind.Off,
             highlighted: false, days: /· 0 days left$/, autoRenew: "Off"},
            {tag: "none", fields: {state: "none"}, pill: "Not activated", kind: KPill.Kind.Off,
             highlighted: false, days: null, planLine: "No active plan", expiry: "—", autoRenew: "Off"},
            {tag: "active, passed expiry", fields: {state: "active", expiresAt: "2020-01-01T00:00:00Z"},
             pill: "Active", kind: KPill.Kind.Ok, highlighted: false, days: /· 0 days left$/},
        ]
    }

    function test_planStates(data) {
        service.setPlan(testCase, demo, data.fields)
        refresh()
        compare(toastText(), "Refreshed")
        compare(child("planStatusPill").text, data.pill)
        compare(child("planStatusPill").kind, data.kind)
        compare(child("planCard").highlighted, data.highlighted)
        if (data.days)
            verify(data.days.test(rowValue("expiryRow")), rowValue("expiryRow"))
        if (data.expiry)
            compare(rowValue("expiryRow"), data.expiry)
        if (data.planLine)
            compare(child("planLine").text, data.planLine)
        if (data.autoRenew)
            compare(rowValue("autoRenewRow"), data.autoRenew)
    }

    // An Apple-renewed active plan: the notice, renew disabled, and the
    // connect view's hand-off explains and opens nothing.
    function test_appleRenewedPlanLocksPurchasing() {
        service.setPlan(testCase, demo, {state: "active", autoRenewProvider: " Apple "})
        refresh()
        compare(rowValue("autoRenewRow"), " Apple ")
        verify(child("managedNotice").visible)
        verify(child("managedNoticeText").text.startsWith("Your subscription is managed by Apple."))
        verify(!child("renewButton").enabled)

        const opened = testEnv.openedUrls.length
        const handoff = createTemporaryQmlObject(
            "import Kenvor.Screens; PurchaseHandoff {}", testCase)
        handoff.context = testCase
        handoff.openBilling("connect.openBrowserFail")
        const gotIt = dialogAction(0)
        compare(dialogTitle(gotIt), "Purchase unavailable here")
        mouseClick(gotIt)
        tryCompare(handoff, "busy", false)
        compare(testEnv.openedUrls.length, opened)
    }

    function test_otherStoreLocksAndOwnChannelDoesNot_data() {
        return [
            {tag: "grace, other store", fields: {state: "grace", autoRenewProvider: "google"},
             locked: true, notice: "Your subscription is managed by another payment channel."},
            {tag: "active, Stripe", fields: {state: "active", autoRenewProvider: "Stripe"}, locked: false},
            {tag: "expired, Apple", fields: {state: "expired", autoRenewProvider: "apple"}, locked: false},
        ]
    }

    function test_otherStoreLocksAndOwnChannelDoesNot(data) {
        service.setPlan(testCase, demo, data.fields)
        refresh()
        compare(child("managedNotice").visible, data.locked)
        compare(child("renewButton").enabled, !data.locked)
        if (data.locked)
            verify(child("managedNoticeText").text.startsWith(data.notice))
    }

    function test_renewHandsOffSignedIn() {
        const opened = testEnv.openedUrls.length
        mouseClick(child("renewButton"))
        tryCompare(testEnv.openedUrls, "length", opened + 1)
        const address = testEnv.openedUrls[opened]
        verify(address.startsWith(testEnv.origin + "/auth/handoff?ticket="), address)
        verify(address.endsWith("&next=%2Fconsole%2Fpurchase"), address)
        // The browser opening it lands on the purchase page as the demo user, once.
        const path = address.substring(testEnv.origin.length)
        const first = service.send(testCase, "GET", path)
        compare(first.status, 200)
        verify(String(first.body).indexOf(demo) >= 0)
        const second = service.send(testCase, "GET", path)
        verify(String(second.body).indexOf(demo) < 0)
    }

    function test_renewWithoutABrowserSaysSo() {
        testEnv.setBrowserAvailable(false)
        try {
            mouseClick(child("renewButton"))
            tryVerify(() => toastText() === "Couldn't open the browser; please renew on the website manually",
                      20000, toastText())
        } finally {
            testEnv.setBrowserAvailable(true)
        }
    }

    function test_refreshRunsOneAtATimeAndReportsFailure() {
        service.post(testCase, "/dev/faults", {path: "/api/v1/me", delayMs: 600})
        const button = child("refreshButton")
        mouseClick(button)
        verify(view.logic.refreshing)
        verify(!button.enabled)
        compare(button.text, "Checking…")
        mouseClick(button)
        tryCompare(view.logic, "refreshing", false, 20000)
        compare(button.text, "Refresh")

        service.post(testCase, "/dev/faults", {path: "/api/v1/me", status: 500})
        refresh()
        compare(toastText(), "Refresh failed, try again")
        compare(child("planLine").text, "Pro · 3 devices")
    }

    function test_deviceListFromTheDeviceManagementButton() {
        mouseClick(child("deviceManagementButton"))
        compare(stack.depth, 2)
        const page = stack.currentItem
        compare(page.objectName, "devicesPage")
        tryCompare(page.logic, "body", DevicesLogic.List, 20000)
        const card = findChild(page, "deviceCard0")
        verify(card !== null)
        verify(findChild(card, "thisDeviceTag").visible)
        verify(!findChild(card, "kickButton").visible)
        verify(findChild(card, "selfHint").visible)
        compare(findChild(page, "devicesDescription").text,
                "Manage devices signed in to this account; take any offline · up to 3 devices")
        tryVerify(() => !stack.busy)
        mouseClick(findChild(page, "backButton"))
        compare(stack.depth, 1)
    }
}
