import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The password change page, pushed from the settings view: a code sent to the
// account's e-mail address and the new password. A successful change closes
// the page and signs out, and the sign-in screen takes the new password.
Rectangle {
    id: page

    readonly property QtObject logic: SignInForms.changePassword(App.appState, page)

    objectName: "changePasswordPage"
    color: Brand.page

    readonly property int _margin: 32

    Connections {
        target: page.logic
        function onNotice(text) {
            Kit.showKToast(page, text)
        }
        function onFinished() {
            Navigator.pop()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 2 * page._margin)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(380, flick.width - 2 * page._margin)
            x: (flick.width - width) / 2
            y: Math.max(page._margin, (flick.height - implicitHeight) / 2)
            spacing: 14

            Text {
                objectName: "pageTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: Kit.tr("changepwd.title")
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle - 2
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "pageSubtitle"
                Layout.fillWidth: true
                Layout.topMargin: -6
                Layout.bottomMargin: 8
                textFormat: Text.PlainText
                text: Kit.tr(page.logic.hasEmail ? "changepwd.subtitle" : "changepwd.noEmail")
                color: Brand.textDim
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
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
                    onTextChanged: page.logic.code = text
                }
                SendCodeButton {
                    objectName: "sendCodeButton"
                    Layout.alignment: Qt.AlignBottom
                    Layout.preferredHeight: codeField.input.height
                    form: page.logic
                    allowed: page.logic.hasEmail
                }
            }

            AuthPasswordField {
                objectName: "passwordField"
                Layout.fillWidth: true
                form: page.logic
                label: Kit.tr("changepwd.newPasswordLabel")
                hint: Kit.tr("register.passwordHint")
                onTextChanged: page.logic.password = text
                onSubmitted: page.logic.submit()
            }

            AuthError {
                text: page.logic.error
            }

            AuthSubmit {
                objectName: "submitButton"
                busy: page.logic.busy
                enabled: page.logic.hasEmail
                text: Kit.tr("changepwd.submit")
                onClicked: page.logic.submit()
            }
        }
    }

    PageIconButton {
        objectName: "backButton"
        x: 24
        y: 24
        icon: "arrow_back"
        enabled: !page.logic.busy
        onTapped: Navigator.pop()
    }
}
