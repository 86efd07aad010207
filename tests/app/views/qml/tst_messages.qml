import QtQuick
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State
import "../../screens"

// The messages view in the home screen against the reference service's demo
// account: its announcements and inbox, the sidebar's badge, marking read at
// the service, and the failures.
TestCase {
    id: testCase
    name: "Messages"
    width: 1000
    height: 680
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: homeScreen
        HomeScreen { width: testCase.width; height: testCase.height }
    }
    // A second reader of the service's lists, as a fresh start would load them.
    Component {
        id: freshLoad
        MessagesLogic { appState: App.appState }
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

    property var home: null
    property var view: null
    readonly property int patience: 20000
    readonly property string demo: "demo@kenvor.dev"

    function initTestCase() {
        session.signIn(testCase)
    }

    function cleanupTestCase() {
        session.signOut(testCase)
    }

    function init() {
        testEnv.clearFaults()
        toasts.seen = []
    }

    // The home screen, its first load done, showing the messages view.
    function openHome() {
        home = createTemporaryObject(homeScreen, testCase)
        verify(home !== null)
        // Built in the background after the home screen's first frame.
        tryVerify(() => findChild(home, "messagesView") !== null, patience)
        view = findChild(home, "messagesView")
        tryVerify(() => !view.logic.loading, patience, "the first load")
        mouseClick(findChild(home, "navRow6"))
        verify(view.visible)
        waitForRendering(view)
        toasts.target = Kit.messengerOf(view)
    }

    function child(name) {
        const found = findChild(view, name)
        verify(found !== null, name)
        return found
    }

    function badge() {
        return findChild(findChild(home, "navRow6"), "navBadge")
    }

    function tabCount(tab) {
        return findChild(child(tab), "tabCount")
    }

    function showTab(tab) {
        mouseClick(child(tab))
        compare(view.logic.tab, tab === "tabInbox" ? MessagesLogic.Inbox : MessagesLogic.Announcements)
        waitForRendering(view)
    }

    function row(id) {
        const found = findChild(view, "messageRow_" + id) ?? findChild(view, "announcementRow_" + id)
        verify(found !== null && found.visible, "row " + id)
        return found
    }

    function rowsWhere(test) {
        return view.logic.messageRows.filter(test)
    }

    // The dialog open now: its card, found by its first action button.
    function dialogCard() {
        let action = null
        tryVerify(() => (action = findChild(T.Overlay.overlay, "dialogAction0")) !== null
                        && action.visible && action.width > 0)
        let card = action
        while (card && card.title === undefined)
            card = card.parent
        return card
    }

    function closeDialog() {
        mouseClick(findChild(T.Overlay.overlay, "dialogAction0"))
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
    }

    // The messages as the service lists them now: [{id, title, read}].
    function serviceMessages() {
        const fresh = createTemporaryObject(freshLoad, testCase)
        fresh.load()
        tryVerify(() => !fresh.loading, patience)
        compare(fresh.errorMessage, "")
        return fresh.messageRows
    }

    function serviceRead(id) {
        return serviceMessages().find(m => m.id === id).read
    }

    function addMessage(title, body) {
        const fields = {email: demo, title: title, read: false}
        if (body !== undefined)
            fields.body = body
        compare(testEnv.hook("/dev/messages", fields), 201)
    }

    function test_demoInboxOpenOneThenMarkAll() {
        openHome()
        const unread = rowsWhere(m => !m.read)
        const titles = unread.map(m => m.title)
        verify(titles.includes("New nodes in Tokyo and Singapore"), titles)
        verify(titles.includes("Your plan renews in 30 days"), titles)
        tryCompare(App.appState, "unreadCount", unread.length, patience)
        compare(badge().text, String(unread.length))
        verify(badge().visible)

        showTab("tabInbox")
        compare(tabCount("tabInbox").text, String(unread.length))
        compare(String(tabCount("tabInbox").color), String(Brand.warn))
        verify(child("markAllRead").visible)
        const first = unread[0]
        compare(findChild(row(first.id), "readState").text, "Unread")

        // Opening one marks it read at the service once its dialog is closed.
        mouseClick(row(first.id))
        const card = dialogCard()
        compare(card.title, first.title)
        compare(card.body, first.dialogBody)
        compare(card.icon, "mail")
        compare(String(card.accent), String(Brand.accent))
        verify(!serviceRead(first.id), "still unread while the dialog is open")
        closeDialog()
        tryCompare(badge(), "text", String(unread.length - 1), patience)
        compare(tabCount("tabInbox").text, String(unread.length - 1))
        compare(findChild(row(first.id), "readState").text, "Read")
        verify(serviceRead(first.id), "read at the service")
        verify(!serviceRead(unread[1].id), "the others stay unread")

        // Mark all read clears the tab's count, the button and the badge.
        mouseClick(child("markAllRead"))
        tryCompare(App.appState, "unreadCount", 0, patience)
        verify(!badge().visible)
        verify(!tabCount("tabInbox").visible)
        verify(!child("markAllRead").visible)
        verify(serviceMessages().every(m => m.read), "all read at the service")
        compare(toasts.seen, [])
    }

    function test_firstLoadRunsWithoutShowingTheView() {
        const before = testEnv.requestCount("/api/v1/announcements")
        home = createTemporaryObject(homeScreen, testCase)
        verify(home !== null)
        compare(home.selectedIndex, 0)
        tryVerify(() => testEnv.requestCount("/api/v1/announcements") === before + 1, patience)
        wait(300)

        // Shown later, the view has its lists and loads nothing more.
        mouseClick(findChild(home, "navRow6"))
        view = findChild(home, "messagesView")
        verify(view !== null && view.visible)
        tryCompare(view.logic, "body", MessagesLogic.Rows, patience)
        verify(view.logic.announcementCount > 0)
        wait(300)
        compare(testEnv.requestCount("/api/v1/announcements"), before + 1)
    }

    function test_announcementsInTheServicesOrderWithThePinnedOneMarked() {
        openHome()
        compare(view.logic.tab, MessagesLogic.Announcements)
        const rows = view.logic.announcementRows
        // The demo's Windows and all-platform announcements; the macOS one is not asked for.
        compare(rows.map(a => a.title), ["Scheduled maintenance on Sunday", "Kenvor for Windows 1.0"])
        compare(tabCount("tabAnnouncements").text, "2")
        compare(String(tabCount("tabAnnouncements").color), String(Brand.accent))
        verify(!child("markAllRead").visible, "never on the announcements tab")
        verify(findChild(row(rows[0].id), "pinIcon").visible)
        verify(!findChild(row(rows[1].id), "pinIcon").visible)

        mouseClick(row(rows[0].id))
        let card = dialogCard()
        compare(card.title, "Scheduled maintenance on Sunday")
        compare(card.icon, "push_pin")
        compare(String(card.accent), String(Brand.warn))
        closeDialog()
        mouseClick(row(rows[1].id))
        card = dialogCard()
        compare(card.icon, "campaign")
        compare(String(card.accent), String(Brand.accent))
        closeDialog()
    }

    function test_openingAReadMessageSendsNothingAndAnEmptyBodyShowsADash() {
        addMessage("Nothing to say")
        openHome()
        showTab("tabInbox")
        const read = rowsWhere(m => m.read)[0]
        const reads = testEnv.requestCount("/api/v1/messages/read")
        mouseClick(row(read.id))
        dialogCard()
        closeDialog()
        wait(300)
        compare(testEnv.requestCount("/api/v1/messages/read"), reads)

        const empty = rowsWhere(m => m.title === "Nothing to say")[0]
        mouseClick(row(empty.id))
        compare(dialogCard().body, "—")
        closeDialog()
        tryVerify(() => serviceRead(empty.id), patience)
    }

    function test_aFailedMarkReadIsSilentAndAFailedMarkAllToasts() {
        addMessage("Stays unread", "Body")
        openHome()
        showTab("tabInbox")
        const message = rowsWhere(m => m.title === "Stays unread")[0]
        const unread = App.appState.unreadCount
        const reads = testEnv.requestCount("/api/v1/messages/read")
        compare(testEnv.hook("/dev/faults", {path: "/api/v1/messages/read", status: 500, count: 2}), 200)

        mouseClick(row(message.id))
        dialogCard()
        closeDialog()
        tryVerify(() => testEnv.requestCount("/api/v1/messages/read") === reads + 1, patience)
        wait(300)
        compare(findChild(row(message.id), "readState").text, "Unread")
        compare(App.appState.unreadCount, unread)
        compare(toasts.seen, [])

        mouseClick(child("markAllRead"))
        tryCompare(toasts, "seen", ["Failed to load messages"], patience)
        compare(findChild(row(message.id), "readState").text, "Unread")
        verify(child("markAllRead").visible)
        compare(App.appState.unreadCount, unread)
        verify(!serviceRead(message.id))
    }

    function test_theBadgeTakesTheRepliesCountAndTheTabCountsTheList() {
        const reply = {items: [{id: "m_x1", title: "Listed unread", read: false},
                               {id: "m_x2", title: "Listed read", read: true}],
                       unread: 7}
        // Twice: the badge's refresh and the view's load.
        compare(testEnv.hook("/dev/faults", {path: "/api/v1/messages", method: "GET", status: 200,
                                             body: reply, count: 2}), 200)
        openHome()
        tryCompare(App.appState, "unreadCount", 7, patience)
        compare(badge().text, "7")
        compare(tabCount("tabInbox").text, "1")
        showTab("tabInbox")
        verify(child("markAllRead").visible)
    }

    function test_failedLoadShowsTheErrorAndRetryLoadsAgain_data() {
        return [
            {tag: "service error", fault: {status: 503, body: {code: "down", message: "Service down for a moment"}},
             text: "Service down for a moment"},
            // The network stack sends a request again once when its connection closes.
            {tag: "no reply", fault: {drop: true, count: 3}, text: "Failed to load messages"},
        ]
    }

    function test_failedLoadShowsTheErrorAndRetryLoadsAgain(data) {
        openHome()
        const messages = testEnv.requestCount("/api/v1/messages")
        compare(testEnv.hook("/dev/faults", Object.assign({path: "/api/v1/announcements"}, data.fault)), 200)
        mouseClick(child("messagesRefresh"))
        tryCompare(view.logic, "body", MessagesLogic.Failed, patience)
        verify(child("messagesError").visible)
        compare(child("messagesErrorText").text, data.text)
        verify(!child("announcementsTable").visible)
        // The failed announcements skip the messages.
        compare(testEnv.requestCount("/api/v1/messages"), messages)

        testEnv.clearFaults()
        mouseClick(child("messagesRetry"))
        tryCompare(view.logic, "body", MessagesLogic.Rows, patience)
        verify(child("announcementsTable").visible)
        compare(view.logic.errorMessage, "")
        compare(testEnv.requestCount("/api/v1/messages"), messages + 1)
    }

    function test_emptyListsSayWhatIsMissing() {
        compare(testEnv.hook("/dev/faults", {path: "/api/v1/announcements", status: 200, body: []}), 200)
        // Twice: the badge's refresh and the view's load.
        compare(testEnv.hook("/dev/faults", {path: "/api/v1/messages", method: "GET", status: 200,
                                             body: {items: [], unread: 0}, count: 2}), 200)
        openHome()
        compare(view.logic.body, MessagesLogic.Empty)
        verify(child("messagesEmpty").visible)
        compare(child("messagesEmptyText").text, "No announcements")
        verify(!tabCount("tabAnnouncements").visible)
        showTab("tabInbox")
        compare(child("messagesEmptyText").text, "No messages")
        verify(!tabCount("tabInbox").visible)
        verify(!child("markAllRead").visible)
    }

    function test_theTabSurvivesSwitchingViewsAndTabsKeepTheirRows() {
        openHome()
        showTab("tabInbox")
        const first = row(view.logic.messageRows[0].id)
        mouseClick(findChild(home, "navRow4"))
        verify(!view.visible)
        mouseClick(findChild(home, "navRow6"))
        compare(view.logic.tab, MessagesLogic.Inbox)
        verify(child("inboxTable").visible)
        showTab("tabAnnouncements")
        showTab("tabInbox")
        verify(row(view.logic.messageRows[0].id) === first, "the rows were built again")
    }
}
