import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// A modal dialog card over a dimmed screen; a click outside or Escape closes
// it. Each action runs its `run` and then closes the dialog. Its parent is the
// window's content item, which it is centred in.
Popup {
    id: dialog

    property alias title: card.title
    property alias body: card.body
    property alias icon: card.icon
    property alias accent: card.accent
    // [{text, kind, run}], left to right.
    property var actions: []

    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 0
    modal: true
    dim: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.62)
    }

    background: null

    contentItem: KDialogCard {
        id: card
        actions: dialog.actions
        onActionTriggered: index => {
            dialog.actions[index].run()
            dialog.close()
        }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 }
    }
}
