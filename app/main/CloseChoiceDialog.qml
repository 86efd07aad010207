import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Kenvor.Components

// What the close button should do: minimize to the tray or quit, optionally
// remembered. A click on the dimmed screen or Escape dismisses it.
Popup {
    id: dialog
    objectName: "closeChoiceDialog"

    // The remember row's state; checked each time the dialog opens.
    property bool remember: true

    // The user chose `action` ("tray" or "exit").
    signal chosen(string action, bool remember)
    // Closed without a choice.
    signal dismissed()

    property bool _answered: false

    function _choose(action) {
        _answered = true
        const keep = remember
        close()
        chosen(action, keep)
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    padding: 0
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: {
        _answered = false
        remember = true
    }
    onClosed: {
        if (!_answered)
            dismissed()
    }

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.62)
    }
    background: null

    contentItem: KCard {
        padding: 22

        ColumnLayout {
            spacing: 14

            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: Kit.tr("window.closeDialogTitle")
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody + 3
                font.bold: true
                wrapMode: Text.Wrap
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: Kit.tr("window.closeDialogMessage")
                color: Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                wrapMode: Text.Wrap
            }

            // The remember row: a check box and its label, tappable as a whole.
            Rectangle {
                objectName: "rememberRow"
                Layout.fillWidth: true
                implicitHeight: rememberContent.implicitHeight + 12
                radius: Theme.radiusSmall
                color: rememberHover.hovered ? Brand.panel : "transparent"

                RowLayout {
                    id: rememberContent
                    anchors.fill: parent
                    anchors.leftMargin: 6
                    anchors.rightMargin: 6
                    spacing: 8
                    KIcon {
                        objectName: "rememberBox"
                        name: dialog.remember ? "check_box" : "check_box_outline_blank"
                        size: 20
                        color: dialog.remember ? Brand.accent : Brand.lineStrong
                    }
                    Text {
                        textFormat: Text.PlainText
                        Layout.fillWidth: true
                        text: Kit.tr("window.rememberChoice")
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody
                        wrapMode: Text.Wrap
                    }
                }
                HoverHandler {
                    id: rememberHover
                    cursorShape: Qt.PointingHandCursor
                }
                TapHandler {
                    onTapped: dialog.remember = !dialog.remember
                }
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 10
                KBtn {
                    objectName: "closeToTrayButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KBtn.Kind.Primary
                    iconName: "dock"
                    text: Kit.tr("window.minimizeToTray")
                    onClicked: dialog._choose("tray")
                }
                KBtn {
                    objectName: "closeExitButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KBtn.Kind.Secondary
                    iconName: "power_settings_new"
                    text: Kit.tr("window.exitApp")
                    onClicked: dialog._choose("exit")
                }
            }
        }
    }
}
