import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The root view: the one window with the app's title bar above the page stack,
// whose first page is the sign-in gate. Texts follow the language.
ApplicationWindow {
    id: root
    objectName: "kenvorApp"

    width: 1160
    height: 720
    title: Kit.tr("window.trayTooltip")
    color: Brand.page

    Component.onCompleted: {
        Theme.apply(root)
        App.shell.setDialogHost(frame)
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        color: Brand.page
        Behavior on color { ColorAnimation { duration: 200 } }

        ColumnLayout {
            anchors.fill: parent
            spacing: 0

            AppTitleBar {
                Layout.fillWidth: true
            }

            StackView {
                id: stack
                objectName: "appStack"
                Layout.fillWidth: true
                Layout.fillHeight: true
                initialItem: Gate {}
                Component.onCompleted: Navigator.stack = stack
                Component.onDestruction: {
                    if (Navigator.stack === stack)
                        Navigator.stack = null
                }
            }
        }
    }

    // The close-choice dialog is built the first time it is asked for: a
    // start that never closes the window does not pay for it.
    Loader {
        id: closeChoice
        active: false
        sourceComponent: CloseChoiceDialog {
            onChosen: (action, remember) => App.shell.answerCloseChoice(action, remember)
            onDismissed: App.shell.dismissCloseChoice()
        }
    }

    Connections {
        target: App.shell
        function onCloseChoiceRequested() {
            closeChoice.active = true
            closeChoice.item.open()
        }
    }

    // Once per run: connected with the system proxy, as full capture is not
    // available here; the text says how to enable it.
    Connections {
        target: App.tunnel
        function onCaptureNotice(text) {
            Kit.showKAlert(frame, text, Kit.tr("settings.tun.systemProxy"), "info", Brand.accent)
        }
    }
}
