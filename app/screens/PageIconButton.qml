import QtQuick
import Kenvor.Components

// The icon button of a pushed page's head (back, refresh): the icon in a
// small rounded box on the panel colour with a hairline border.
KFocusTap {
    id: button

    // A Material Icons ligature name.
    property string icon: ""

    implicitWidth: 36
    implicitHeight: 36

    Rectangle {
        radius: 8
        color: Brand.panel
        border.width: 1
        border.color: Brand.line
        opacity: button.enabled ? 1 : 0.5

        KIcon {
            anchors.centerIn: parent
            name: button.icon
            size: 20
            color: Brand.textMuted
        }
    }
}
