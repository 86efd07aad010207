import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The sign-in screen the gate shows while nobody is signed in. It follows the
// service's choice live: the unified form (one e-mail and password sign in or
// create the account, consent required) or the classic form (account and
// password, with a link to registration).
AuthPage {
    id: screen

    objectName: "loginScreen"
    title: Kit.tr("login.title")
    subtitle: Kit.tr(logic.unified ? "login.subtitleUnified" : "login.subtitle")

    readonly property QtObject logic: SignInForms.login(App.appState, screen)

    function submit() {
        // The welcome of a new account shows on the window's message area,
        // which is still there when the main screen has replaced this one.
        SignInForms.keepMessenger(logic, Kit.messengerOf(screen))
        logic.submit()
    }

    function openRegistration(email) {
        Navigator.push(Qt.resolvedUrl("RegisterScreen.qml"), {email: email})
    }

    Component.onCompleted: SignInForms.loadAuthOptions(App.appState)

    Connections {
        target: screen.logic
        function onFocusReleaseRequested() {
            screen.forceActiveFocus()
        }
        function onRegistrationRequested(email) {
            screen.openRegistration(email)
        }
    }

    KField {
        id: accountField
        objectName: "accountField"
        Layout.fillWidth: true
        label: Kit.tr(screen.logic.unified ? "login.emailLabel" : "login.accountLabel")
        hint: Kit.tr(screen.logic.unified ? "login.emailHint" : "login.accountHint")
        inputHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        onTextChanged: screen.logic.account = text
    }

    AuthPasswordField {
        objectName: "passwordField"
        Layout.fillWidth: true
        form: screen.logic
        label: Kit.tr("login.passwordLabel")
        hint: Kit.tr("login.passwordHint")
        onTextChanged: screen.logic.password = text
        onSubmitted: if (screen.logic.canSubmit) screen.submit()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 12

        KCheckbox {
            objectName: "rememberCheckbox"
            Layout.fillWidth: true
            text: Kit.tr("login.rememberMe")
            checked: screen.logic.remember
            onToggled: value => screen.logic.remember = value
        }
        AuthLink {
            objectName: "forgotPasswordLink"
            enabled: !screen.logic.busy
            text: Kit.tr("login.forgotPassword")
            onTapped: Navigator.push(Qt.resolvedUrl("ResetPasswordScreen.qml"))
        }
    }

    AuthLink {
        objectName: "inviteLink"
        visible: screen.logic.unified && !screen.logic.inviteOpen
        enabled: !screen.logic.busy
        text: Kit.tr("login.haveInvite")
        onTapped: {
            screen.logic.inviteOpen = true
            inviteField.input.forceActiveFocus()
        }
    }

    KField {
        id: inviteField
        objectName: "inviteField"
        Layout.fillWidth: true
        visible: screen.logic.unified && screen.logic.inviteOpen
        label: Kit.tr("register.inviteLabel")
        hint: Kit.tr("register.inviteHint")
        onTextChanged: screen.logic.invite = text
    }

    AuthError {
        text: screen.logic.error
    }

    AuthSubmit {
        objectName: "submitButton"
        enabled: screen.logic.canSubmit
        busy: screen.logic.busy
        text: Kit.tr(screen.logic.unified ? "login.submitUnified" : "login.submit")
        onClicked: screen.submit()
    }

    AuthText {
        Layout.fillWidth: true
        visible: screen.logic.unified
        text: Kit.tr("login.autoRegisterHint")
        color: Brand.textDim
    }

    AuthConsent {
        Layout.fillWidth: true
        visible: screen.logic.unified
        checked: screen.logic.agreed
        onToggled: value => screen.logic.agreed = value
    }

    AuthDivider {
        visible: !screen.logic.unified
    }

    Row {
        Layout.alignment: Qt.AlignHCenter
        visible: !screen.logic.unified

        AuthPiece {
            anchors.verticalCenter: parent.verticalCenter
            piece: Kit.tr("login.noAccount")
        }
        AuthLink {
            objectName: "registerLink"
            anchors.verticalCenter: parent.verticalCenter
            enabled: !screen.logic.busy
            bold: true
            text: Kit.tr("login.goRegister")
            onTapped: screen.openRegistration("")
        }
    }

    AuthServerLine {
        key: "login.server"
    }
}
