import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.State

// The app's own title bar: a drag area with the mark and the brand, then the
// minimize and close buttons.
Rectangle {
    id: bar
    objectName: "appTitleBar"

    implicitHeight: 34
    color: Brand.page

    // A window button: the icon centred, a hover fill, a click runs `action`.
    component WinBtn: Rectangle {
        id: button

        property string icon: ""
        property bool danger: false
        property var action: () => {}
        readonly property bool hovered: hover.hovered

        implicitWidth: 46
        implicitHeight: bar.implicitHeight
        color: hovered ? (danger ? Brand.danger : Brand.surface) : "transparent"

        KIcon {
            objectName: "winBtnIcon"
            anchors.centerIn: parent
            name: button.icon
            size: 16
            color: button.danger && button.hovered ? "white" : Brand.textMuted
        }
        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: button.action()
        }
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            objectName: "titleBarDragArea"
            Layout.fillWidth: true
            Layout.fillHeight: true

            DragHandler {
                target: null
                onActiveChanged: {
                    if (active && bar.Window.window)
                        bar.Window.window.startSystemMove()
                }
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                spacing: 8

                KLogo {
                    size: 16
                }
                Text {
                    textFormat: Text.PlainText
                    text: Kit.tr("window.titleBarBrand")
                    color: Brand.textDim
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeSmall
                }
                Item { Layout.fillWidth: true }
            }
        }

        WinBtn {
            objectName: "minimizeButton"
            icon: "remove"
            action: () => App.shell.minimize()
        }
        WinBtn {
            objectName: "closeButton"
            icon: "close"
            danger: true
            action: () => App.shell.close()
        }
    }
}
