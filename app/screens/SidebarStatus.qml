import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.State

// The tunnel's phase at the top of the sidebar: a caption, then a dot and the
// phase's text in the phase's colour; the dot glows while connected.
ColumnLayout {
    id: status

    objectName: "sidebarStatus"

    // A value of TunnelPhase.
    property int phase: TunnelPhase.Disconnected

    readonly property var _look: {
        switch (phase) {
        case TunnelPhase.Connected:
            return {colour: Brand.accent, key: "status.connected"}
        case TunnelPhase.FetchingConfig:
        case TunnelPhase.Starting:
        case TunnelPhase.Reconnecting:
            return {colour: Brand.warn, key: "status.connecting"}
        case TunnelPhase.Error:
            return {colour: Brand.danger, key: "status.error"}
        default:
            return {colour: Brand.textDim, key: "status.disconnected"}
        }
    }
    readonly property color colour: _look.colour
    readonly property string text: Kit.tr(_look.key)
    readonly property bool glowing: phase === TunnelPhase.Connected

    spacing: 8

    SectionLabel {
        text: Kit.tr("status.label")
    }

    RowLayout {
        spacing: 9

        Item {
            implicitWidth: 10
            implicitHeight: 10

            // The soft glow: rings fading out around the dot.
            Repeater {
                model: status.glowing ? 3 : 0
                Rectangle {
                    required property int index
                    anchors.centerIn: parent
                    width: 10 + 5 * (index + 1)
                    height: width
                    radius: width / 2
                    color: Qt.rgba(status.colour.r, status.colour.g, status.colour.b, 0.22 - 0.06 * index)
                }
            }
            Rectangle {
                objectName: "statusDot"
                anchors.centerIn: parent
                width: 8
                height: 8
                radius: 4
                color: status.colour
            }
        }
        Text {
            objectName: "statusText"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: status.text
            color: status.colour
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody + 1
            font.bold: true
            elide: Text.ElideRight
        }
    }
}
