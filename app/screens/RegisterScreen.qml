import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The registration page, pushed above the gate: e-mail, password, e-mail code,
// nickname and invite code, the consent, and a way back to the sign-in.
AuthPage {
    id: screen

    // Pre-fills the e-mail field when not empty; given when the page is pushed.
    property string email: ""
    readonly property QtObject logic: SignInForms.registration(App.appState, screen, email)

    objectName: "registerScreen"
    scrollBarShown: false
    logoSize: 40
    title: Kit.tr("register.title")
    subtitle: Kit.tr("register.subtitle")

    function submit() {
        if (logic.canSubmit)
            logic.submit()
    }

    Connections {
        target: screen.logic
        function onNotice(text) {
            Kit.showKToast(screen, text)
        }
        function onFinished() {
            Navigator.pop()
        }
    }

    KField {
        objectName: "emailField"
        Layout.fillWidth: true
        label: Kit.tr("register.emailLabel")
        hint: Kit.tr("register.emailHint")
        inputHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        Component.onCompleted: text = screen.logic.email
        onTextChanged: screen.logic.email = text
    }

    AuthPasswordField {
        objectName: "passwordField"
        Layout.fillWidth: true
        form: screen.logic
        label: Kit.tr("register.passwordLabel")
        hint: Kit.tr("register.passwordHint")
        onTextChanged: screen.logic.password = text
        onSubmitted: screen.submit()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10

        KField {
            id: codeField
            objectName: "codeField"
            Layout.fillWidth: true
            label: Kit.tr("auth.code")
            hint: Kit.tr("auth.codeHint")
            inputHints: Qt.ImhDigitsOnly
            onTextChanged: screen.logic.code = text
        }
        SendCodeButton {
            objectName: "sendCodeButton"
            Layout.alignment: Qt.AlignBottom
            Layout.preferredHeight: codeField.input.height
            form: screen.logic
            allowed: !screen.logic.busy
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10

        KField {
            objectName: "nicknameField"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            label: Kit.tr("register.nicknameLabel")
            hint: Kit.tr("register.nicknameHint")
            onTextChanged: screen.logic.nickname = text
        }
        KField {
            objectName: "inviteField"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            label: Kit.tr("register.inviteLabel")
            hint: Kit.tr("register.inviteHint")
            onTextChanged: screen.logic.invite = text
        }
    }

    AuthConsent {
        Layout.fillWidth: true
        checked: screen.logic.agreed
        onToggled: value => screen.logic.agreed = value
    }

    AuthError {
        text: screen.logic.error
    }

    AuthSubmit {
        objectName: "submitButton"
        enabled: screen.logic.canSubmit
        busy: screen.logic.busy
        text: Kit.tr("register.submit")
        onClicked: screen.submit()
    }

    AuthDivider {}

    Row {
        Layout.alignment: Qt.AlignHCenter

        AuthPiece {
            anchors.verticalCenter: parent.verticalCenter
            piece: Kit.tr("register.haveAccount")
        }
        AuthLink {
            objectName: "loginLink"
            anchors.verticalCenter: parent.verticalCenter
            enabled: !screen.logic.busy
            bold: true
            text: Kit.tr("register.goLogin")
            onTapped: Navigator.pop()
        }
    }

    AuthServerLine {
        key: "register.serverLabel"
    }
}
