import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components

// The frame of the sign-in, registration and reset pages: a black page with a
// column at most 380 px wide, centred both ways, that scrolls when the window
// is too short for it. The page's children go into the column.
Item {
    id: page

    default property alias content: column.data
    property bool scrollBarShown: true
    // The logo's edge length and the texts of the page's head.
    property real logoSize: 48
    property string title: ""
    property string subtitle: ""

    readonly property int _margin: 32

    Rectangle {
        anchors.fill: parent
        color: Brand.page
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 2 * page._margin)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {
            policy: page.scrollBarShown ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: column
            width: Math.min(380, flick.width - 2 * page._margin)
            x: (flick.width - width) / 2
            y: Math.max(page._margin, (flick.height - implicitHeight) / 2)
            spacing: 14

            // The head; the page's own rows follow it.
            KLogo {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 4
                size: page.logoSize
            }
            Text {
                objectName: "pageTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: page.title
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeTitle - 2
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: -6
                Layout.bottomMargin: 8
                textFormat: Text.PlainText
                text: page.subtitle
                color: Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }
    }
}
