import QtQuick
import QtQuick.Controls.Basic

// A keyboard-focusable tap target around one child. While enabled: a hand
// pointer, a click or Enter or Space calls tapped(), and an accent ring shows
// over the child while it has keyboard focus. While disabled it takes no focus
// and ignores taps.
Control {
    id: control

    default property alias content: control.contentItem

    signal tapped()

    focusPolicy: enabled ? Qt.StrongFocus : Qt.NoFocus
    padding: 0

    Keys.onReturnPressed: control.tapped()
    Keys.onEnterPressed: control.tapped()
    Keys.onSpacePressed: control.tapped()

    TapHandler {
        onTapped: {
            control.forceActiveFocus(Qt.MouseFocusReason)
            control.tapped()
        }
    }
    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    // Drawn as the background but stacked over the child.
    background: Rectangle {
        z: 1
        radius: Theme.radiusSmall
        color: "transparent"
        border.width: 2
        border.color: Brand.accent
        visible: control.visualFocus
    }
}
