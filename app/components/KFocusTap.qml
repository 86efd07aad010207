import QtQuick
import QtQuick.Controls.Basic

// A keyboard-focusable tap target around one child. While enabled: a hand
// pointer, a click or Enter or Space calls tapped(), and an accent ring shows
// over the child while it has keyboard focus and the pointer has not been
// used since. While disabled it takes no focus
// and ignores taps.
Control {
    id: control

    default property alias content: control.contentItem

    signal tapped()

    // Whether the focus ring shows: it follows keyboard focus (Tab, a key
    // press) and goes away when the pointer is used.
    property bool _ringShown: false

    function _activateByKey() {
        _ringShown = true
        tapped()
    }

    // Focus comes from the keyboard; a click does not pull it away from, say,
    // the text field whose trailing icon this is.
    focusPolicy: enabled ? Qt.TabFocus : Qt.NoFocus
    padding: 0

    onVisualFocusChanged: _ringShown = visualFocus
    onActiveFocusChanged: if (!activeFocus) _ringShown = false
    Keys.onReturnPressed: _activateByKey()
    Keys.onEnterPressed: _activateByKey()
    Keys.onSpacePressed: _activateByKey()

    // Stacked over the child: it takes the pointer and draws the focus ring.
    // (Children declared here would become the content item.)
    background: Item {
        z: 1

        TapHandler {
            onTapped: {
                control._ringShown = false
                control.tapped()
            }
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
        Rectangle {
            objectName: "focusRing"
            anchors.fill: parent
            radius: Theme.radiusSmall
            color: "transparent"
            border.width: 2
            border.color: Brand.accent
            visible: control._ringShown
        }
    }
}
