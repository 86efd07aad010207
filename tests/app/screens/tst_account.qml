import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The device list, the password change and the account deletion pages,
// driven against the reference service with accounts made for each test.
TestCase {
    id: testCase
    name: "AccountPages"
    width: 900
    height: 800
    visible: true
    when: windowShown

    ServiceHooks { id: service }

    Component {
        id: stackComponent
        StackView {
            width: testCase.width
            height: testCase.height
            initialItem: Item { objectName: "firstPage" }
        }
    }

    property StackView stack: null
    property int accounts: 0

    // A new account with an active plan, signed in here.
    function signInNewAccount(password) {
        tryVerify(() => App.appState.statusName !== "unknown", 20000)
        const email = "rider" + (++accounts) + "." + Date.now() + "@example.test"
        service.post(testCase, "/dev/accounts", {email: email, password: password})
        testEnv.signIn(email, password)
        tryCompare(App.appState, "statusName", "signedIn", 20000)
        return email
    }

    function push(page) {
        stack = createTemporaryObject(stackComponent, testCase)
        Navigator.stack = stack
        Navigator.push("qrc:/Kenvor/Screens/" + page)
        tryVerify(() => !stack.busy)
        return stack.currentItem
    }

    function cleanup() {
        Navigator.stack = null
        service.clearFaults(testCase)
        if (App.appState.statusName === "signedIn")
            testEnv.signOut()
        tryCompare(App.appState, "statusName", "signedOut", 20000)
    }

    function child(root, name) {
        const found = findChild(root, name)
        verify(found !== null, name)
        return found
    }

    function dialogAction(index) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dialogAction" + index)) !== null
                        && found.visible && found.width > 0)
        return found
    }

    function type(field, text) {
        const input = field.input
        input.forceActiveFocus()
        input.text = text
    }

    function test_secondDeviceTakenOffline() {
        const email = signInNewAccount("secret123")
        verify(service.signsIn(testCase, email, "secret123"))
        const page = push("DevicesTab.qml")
        tryCompare(page.logic, "body", DevicesLogic.List, 20000)
        compare(page.logic.devices.length, 2)
        const own = page.logic.devices.findIndex(d => d.own)
        const other = 1 - own
        verify(own >= 0)
        const otherCard = child(page, "deviceCard" + other)
        compare(child(otherCard, "deviceName").text, "tablet")
        compare(child(otherCard, "deviceIcon").name, "smartphone")
        verify(child(otherCard, "deviceDetail").text.startsWith("iPhone / iPad   ·   127.0.0.1"))
        verify(!child(child(page, "deviceCard" + own), "kickButton").visible)

        mouseClick(child(otherCard, "kickButton"))
        const confirm = dialogAction(1)
        compare(confirm.text, "Take offline")
        mouseClick(confirm)
        tryVerify(() => page.logic.body === DevicesLogic.List && page.logic.devices.length === 1, 20000)
        verify(page.logic.devices[0].own)
    }

    function test_deviceListFailureAndRetry() {
        signInNewAccount("secret123")
        service.post(testCase, "/dev/faults",
                     {path: "/api/v1/devices", status: 503, body: '{"code":"busy","message":"Try later"}'})
        const page = push("DevicesTab.qml")
        tryCompare(page.logic, "body", DevicesLogic.Failed, 20000)
        verify(child(page, "devicesFailed").visible)
        mouseClick(child(page, "devicesRetry"))
        tryCompare(page.logic, "body", DevicesLogic.List, 20000)
        verify(child(page, "deviceList").visible)
    }

    function test_changePasswordWithTheMailedCode() {
        const email = signInNewAccount("secret123")
        const page = push("ChangePasswordScreen.qml")
        compare(child(page, "pageSubtitle").text, "A code will be sent to your account email")
        const send = child(page, "sendCodeButton")
        verify(send.enabled)
        mouseClick(send)
        const code = service.lastCode(testCase, email, "change")
        tryVerify(() => send.text.startsWith("Resend"), 20000, send.text)

        // A wrong code: the service's message, still signed in.
        type(child(page, "codeField"), "000000")
        type(child(page, "passwordField"), "newpass123")
        mouseClick(child(page, "submitButton"))
        tryVerify(() => child(page, "errorText").visible, 20000)
        compare(App.appState.statusName, "signedIn")

        type(child(page, "codeField"), " " + code + "  ")
        mouseClick(child(page, "submitButton"))
        tryCompare(App.appState, "statusName", "signedOut", 20000)
        compare(stack.depth, 1)
        verify(service.signsIn(testCase, email, "newpass123"))
        verify(!service.signsIn(testCase, email, "secret123"))
    }

    function test_changePasswordRule_data() {
        return [
            {tag: "eight letters", code: "123456", password: "abcdefgh", error: "register.pwdRule"},
            {tag: "eight digits", code: "123456", password: "12345678", error: "register.pwdRule"},
            {tag: "seven characters", code: "123456", password: "abc1234", error: "register.pwdRule"},
            {tag: "no code", code: "   ", password: "abcd1234", error: "auth.codeRequired"},
        ]
    }

    function test_changePasswordRule(data) {
        signInNewAccount("secret123")
        const page = push("ChangePasswordScreen.qml")
        type(child(page, "codeField"), data.code)
        type(child(page, "passwordField"), data.password)
        keyClick(Qt.Key_Return)
        compare(child(page, "errorText").text, Kit.tr(data.error))
        compare(stack.depth, 2)
    }

    function test_changePasswordWithoutEmail() {
        signInNewAccount("secret123")
        service.post(testCase, "/dev/faults", {path: "/api/v1/me", status: 200,
                                                 body: '{"id":"u1","nickname":"Phone","phone":"+85200000000"}'})
        const refresher = createTemporaryQmlObject("import Kenvor.Screens; import Kenvor.State; "
                                                   + "SubscriptionLogic { app: App }", testCase)
        refresher.refresh()
        tryVerify(() => !App.appState.user.email, 20000)
        const page = push("ChangePasswordScreen.qml")
        compare(child(page, "pageSubtitle").text, "No email on file — email-code change is unavailable")
        verify(!child(page, "sendCodeButton").enabled)
        verify(!child(page, "submitButton").enabled)
    }

    function test_deleteAccountWithApplePlanNeedsTheAcknowledgement() {
        const email = signInNewAccount("secret123")
        service.setPlan(testCase, email, {state: "active", autoRenewProvider: "apple"})
        const refresher = createTemporaryQmlObject("import Kenvor.Screens; import Kenvor.State; "
                                                   + "SubscriptionLogic { app: App }", testCase)
        refresher.refresh()
        tryCompare(refresher, "lockedProvider", "apple", 20000)
        const page = push("DeleteAccountScreen.qml")
        verify(child(page, "appleCard").visible)
        const remove = child(page, "deleteButton")
        verify(!remove.enabled)
        const opened = testEnv.openedUrls.length
        mouseClick(child(page, "manageSubscriptionButton"))
        compare(testEnv.openedUrls.length, opened + 1)
        verify(testEnv.openedUrls[opened].startsWith("https://apps.apple.com/"))

        mouseClick(child(child(page, "ackCheckbox"), "checkboxTap"))
        verify(remove.enabled)
        mouseClick(remove)
        tryCompare(App.appState, "statusName", "signedOut", 20000)
        tryCompare(stack, "depth", 1)
        verify(!service.signsIn(testCase, email, "secret123"))
    }

    function test_deleteAccountWithoutApplePlan() {
        const email = signInNewAccount("secret123")
        const page = push("DeleteAccountScreen.qml")
        verify(!child(page, "appleCard").visible)
        verify(!child(page, "ackCheckbox").visible)
        service.post(testCase, "/dev/faults", {path: "/api/v1/me", method: "DELETE", status: 500,
                                                 body: '{"code":"internal","message":"Not deleted"}'})
        mouseClick(child(page, "deleteButton"))
        tryCompare(child(page, "errorText"), "text", "Not deleted", 20000)
        compare(App.appState.statusName, "signedIn")
        mouseClick(child(page, "deleteButton"))
        tryCompare(App.appState, "statusName", "signedOut", 20000)
        verify(!service.signsIn(testCase, email, "secret123"))
    }
}
