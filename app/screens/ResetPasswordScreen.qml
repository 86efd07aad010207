import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The password-reset page, pushed above the gate: the account's e-mail, a
// code sent to it and the new password. A successful reset returns to the
// sign-in screen with a toast.
AuthPage {
    id: screen

    readonly property QtObject logic: SignInForms.reset(App.appState, screen)

    objectName: "resetPasswordScreen"
    logoSize: 46
    title: Kit.tr("reset.title")
    subtitle: Kit.tr("reset.subtitle")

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
        objectName: "accountField"
        Layout.fillWidth: true
        label: Kit.tr("reset.accountLabel")
        hint: Kit.tr("reset.accountHint")
        inputHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        onTextChanged: screen.logic.account = text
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

    AuthPasswordField {
        objectName: "passwordField"
        Layout.fillWidth: true
        form: screen.logic
        label: Kit.tr("reset.newPasswordLabel")
        hint: Kit.tr("register.passwordHint")
        onTextChanged: screen.logic.password = text
        onSubmitted: screen.logic.submit()
    }

    AuthError {
        text: screen.logic.error
    }

    AuthSubmit {
        objectName: "submitButton"
        busy: screen.logic.busy
        text: Kit.tr("reset.submit")
        onClicked: screen.logic.submit()
    }

    AuthLink {
        objectName: "loginLink"
        Layout.alignment: Qt.AlignHCenter
        enabled: !screen.logic.busy
        bold: true
        text: Kit.tr("register.goLogin")
        onTapped: Navigator.pop()
    }
}
