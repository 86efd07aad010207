import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The sign-in, registration and reset pages against the reference service.
// Every test starts with the sign-in screen as the first page of its own page
// stack and leaves the shared state signed out and the service unified.
Item {
    id: root

    width: 900
    height: 760

    StackView {
        id: stack
        anchors.fill: parent
    }

    Component {
        id: loginPage
        LoginScreen {}
    }

    Component {
        id: registerPage
        RegisterScreen {}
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

    TestCase {
        id: test

        name: "SignIn"
        when: windowShown

        readonly property string demoEmail: "demo@kenvor.dev"
        readonly property string demoPassword: "demo12345"
        readonly property int patience: 30000

        property int _addresses: 0

        // A fresh address for an account that does not exist yet.
        function newAddress(tag) {
            return tag + "." + Date.now() + "." + (++_addresses) + "@example.test"
        }

        // A request to the service; the decoded reply.
        function service(method, path, body) {
            const request = new XMLHttpRequest()
            request.open(method, testEnv.origin + path)
            request.setRequestHeader("Content-Type", "application/json")
            request.send(body === undefined ? "" : JSON.stringify(body))
            tryVerify(() => request.readyState === XMLHttpRequest.DONE, patience,
                      method + " " + path + " answered")
            verify(request.status >= 200 && request.status < 300,
                   method + " " + path + ": " + request.status + " " + request.responseText)
            return request.responseText ? JSON.parse(request.responseText) : null
        }

        // The last e-mail code sent to `address` for `purpose`.
        function lastCode(address, purpose) {
            const sent = service("GET", "/dev/outbox?to=" + encodeURIComponent(address)).messages
                .filter(message => message.purpose === purpose)
            verify(sent.length > 0, "a " + purpose + " code for " + address)
            return sent[sent.length - 1].code
        }

        function requestCount(path) {
            return service("GET", "/dev/requests?path=" + encodeURIComponent(path)).count
        }

        function openSignIn() {
            Navigator.stack = stack
            return stack.push(loginPage)
        }

        function part(page, name) {
            const found = findChild(page, name)
            verify(found !== null, name + " on " + page.objectName)
            return found
        }

        function type(page, name, text) {
            part(page, name).text = text
        }

        function click(page, name) {
            // Pages slide in; a click lands where the target is once they rest.
            tryCompare(stack, "busy", false, patience)
            const target = part(page, name)
            tryVerify(() => target.visible && target.enabled && target.width > 0, patience,
                      name + " can be clicked")
            mouseClick(target)
        }

        function tickConsent(page) {
            tryCompare(stack, "busy", false, patience)
            mouseClick(part(part(page, "consentCheckbox"), "checkboxTap"))
            tryCompare(page.logic, "agreed", true)
        }

        function expectToast(text) {
            tryVerify(() => toasts.seen.includes(text), patience, "the toast \"" + text + "\"")
        }

        function init() {
            toasts.target = Kit.messengerOf(stack)
            toasts.seen = []
        }

        function waitForSignIn() {
            tryCompare(App.appState, "statusName", "signedIn", patience)
        }

        function cleanup() {
            stack.clear(StackView.Immediate)
            service("DELETE", "/dev/faults")
            service("POST", "/dev/options", {unifiedLogin: true})
            testEnv.setBrowserAvailable(true)
            if (App.appState.statusName === "signedIn")
                testEnv.signOut()
            tryCompare(App.appState, "statusName", "signedOut", patience)
        }

        function test_unifiedSubmitWaitsForConsent() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            type(screen, "accountField", demoEmail)
            type(screen, "passwordField", demoPassword)
            service("DELETE", "/dev/requests")
            const submit = part(screen, "submitButton")
            compare(submit.enabled, false)

            const password = part(screen, "passwordField").input
            password.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Enter)
            wait(300)
            compare(screen.logic.busy, false)
            compare(requestCount("/api/v1/auth/login-or-register"), 0)
            compare(App.appState.statusName, "signedOut")

            tickConsent(screen)
            compare(submit.enabled, true)
            compare(part(screen, "inviteLink").visible, true)
            compare(part(screen, "registerLink").visible, false)
        }

        function test_wrongPasswordShowsTheServicesMessage() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            type(screen, "accountField", demoEmail)
            type(screen, "passwordField", "wrong-password-1")
            tickConsent(screen)
            click(screen, "submitButton")
            const error = part(screen, "errorText")
            tryCompare(error, "text", "The e-mail address or password is wrong.", patience)
            verify(error.visible)
            compare(error.color, Brand.dangerText)
            compare(part(screen, "accountField").text, demoEmail)
            compare(App.appState.statusName, "signedOut")
        }

        function test_theDemoAccountSignsIn() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            type(screen, "accountField", "  " + demoEmail + " ")
            type(screen, "passwordField", demoPassword)
            tickConsent(screen)
            part(screen, "passwordField").input.forceActiveFocus()
            keyClick(Qt.Key_Return)
            waitForSignIn()
            compare(App.appState.user.email, demoEmail)
        }

        function test_aNewAccountIsWelcomed() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            click(screen, "inviteLink")
            verify(part(screen, "inviteField").visible)
            type(screen, "accountField", newAddress("welcome"))
            type(screen, "passwordField", "secret123")
            tickConsent(screen)
            click(screen, "submitButton")
            waitForSignIn()
            expectToast(Kit.tr("login.welcomeNew"))
        }

        function test_registrationWithACodeFromTheOutbox() {
            openSignIn()
            const address = newAddress("register")
            const screen = Navigator.push(registerPage, {email: address})
            compare(screen.objectName, "registerScreen")
            compare(part(screen, "emailField").text, address)
            const sendCode = part(screen, "sendCodeButton")
            compare(sendCode.text, Kit.tr("auth.sendCode"))

            click(screen, "sendCodeButton")
            tryCompare(part(screen, "errorText"), "text", Kit.tr("auth.agreeBeforeCode"), patience)
            compare(sendCode.enabled, true)

            tickConsent(screen)
            click(screen, "sendCodeButton")
            tryVerify(() => sendCode.countdownLogic.secondsLeft > 0, patience, "the countdown")
            const first = sendCode.countdownLogic.secondsLeft
            verify(first <= 60 && first >= 50, "counts down from 60, not " + first)
            compare(sendCode.text, Kit.tr("auth.resendIn", {s: sendCode.countdownLogic.secondsLeft}))
            compare(sendCode.enabled, false)
            compare(part(screen, "errorText").text, "")
            expectToast(Kit.tr("auth.codeSent"))
            tryVerify(() => sendCode.countdownLogic.secondsLeft < first, patience, "a tick")

            type(screen, "passwordField", "secret123")
            type(screen, "nicknameField", "Rider")
            type(screen, "codeField", lastCode(address, "register"))
            click(screen, "submitButton")
            waitForSignIn()
            compare(App.appState.user.email, address)
            tryCompare(stack, "depth", 1, patience)
        }

        function test_registrationAsksForTheCodeFirst() {
            openSignIn()
            const screen = Navigator.push(registerPage)
            compare(part(screen, "emailField").text, "")
            compare(part(screen, "submitButton").enabled, false)
            type(screen, "emailField", newAddress("nocode"))
            type(screen, "passwordField", "secret123")
            tickConsent(screen)
            click(screen, "submitButton")
            tryCompare(part(screen, "errorText"), "text", Kit.tr("auth.codeRequired"), patience)
            click(screen, "loginLink")
            tryCompare(stack, "depth", 1, patience)
        }

        function test_resetThenSignInWithTheNewPassword() {
            const address = newAddress("reset")
            service("POST", "/dev/accounts", {email: address, password: "secret123"})
            const signIn = openSignIn()
            click(signIn, "forgotPasswordLink")
            tryCompare(stack, "depth", 2, patience)
            const screen = stack.currentItem
            compare(screen.objectName, "resetPasswordScreen")

            type(screen, "accountField", address)
            click(screen, "sendCodeButton")
            const sendCode = part(screen, "sendCodeButton")
            tryVerify(() => sendCode.countdownLogic.secondsLeft > 0, patience, "the countdown")
            compare(sendCode.enabled, false)
            type(screen, "codeField", lastCode(address, "reset"))
            type(screen, "passwordField", "changed 42")
            click(screen, "submitButton")
            tryCompare(stack, "depth", 1, patience)
            expectToast(Kit.tr("reset.success"))

            tryCompare(signIn.logic, "unified", true, patience)
            type(signIn, "accountField", address)
            type(signIn, "passwordField", "changed 42")
            tickConsent(signIn)
            click(signIn, "submitButton")
            waitForSignIn()
            compare(App.appState.user.email, address)
        }

        function test_theClassicFormLinksToRegistration() {
            service("POST", "/dev/options", {unifiedLogin: false})
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", false, patience)
            const register = part(screen, "registerLink")
            verify(register.visible)
            compare(register.text, Kit.tr("login.goRegister"))
            compare(part(screen, "consentCheckbox").visible, false)
            compare(part(screen, "inviteLink").visible, false)
            compare(part(screen, "accountField").label, Kit.tr("login.accountLabel"))
            compare(part(screen, "submitButton").enabled, true)

            click(screen, "registerLink")
            tryCompare(stack, "depth", 2, patience)
            compare(stack.currentItem.objectName, "registerScreen")
            compare(part(stack.currentItem, "emailField").text, "")
        }

        function test_legalLinksOpenTheBrowser() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            click(part(screen, "consentCheckbox"), "termsLink")
            compare(testEnv.openedUrls[testEnv.openedUrls.length - 1], App.webOrigin + "/legal/terms")
            compare(screen.logic.agreed, false)

            testEnv.setBrowserAvailable(false)
            click(part(screen, "consentCheckbox"), "privacyLink")
            compare(testEnv.openedUrls[testEnv.openedUrls.length - 1], App.webOrigin + "/legal/privacy")
            expectToast(Kit.tr("register.cannotOpenBrowser"))
        }

        function test_unifiedSignInTurnedOffOpensRegistration() {
            const screen = openSignIn()
            tryCompare(screen.logic, "unified", true, patience)
            service("POST", "/dev/faults", {
                path: "/api/v1/auth/login-or-register",
                status: 403,
                body: JSON.stringify({code: "unified_login_disabled", message: "Use a code"})
            })
            const address = newAddress("turnedoff")
            type(screen, "accountField", " " + address)
            type(screen, "passwordField", "secret123")
            tickConsent(screen)
            click(screen, "submitButton")
            tryCompare(stack, "depth", 2, patience)
            compare(stack.currentItem.objectName, "registerScreen")
            compare(part(stack.currentItem, "emailField").text, address)
            compare(screen.logic.unified, false)
            verify(part(screen, "registerLink").visible)
            compare(screen.logic.error, "")
        }
    }
}
