import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The card of the kit's dialogs: a badge with the icon and the title, the
// body (selectable, scrolling when it is too tall so that the title row and
// the buttons stay in view) and the action buttons aligned to the end.
KCard {
    id: card

    property string title: ""
    property string body: ""
    property string icon: "info_outline"
    property color accent: Brand.warn
    // [{text, kind}], left to right.
    property var actions: []

    signal actionTriggered(int index)

    padding: 22

    ColumnLayout {
        spacing: 14

        RowLayout {
            spacing: 12
            Rectangle {
                implicitWidth: 36
                implicitHeight: 36
                radius: width / 2
                color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.14)
                border.width: 1
                border.color: Qt.rgba(card.accent.r, card.accent.g, card.accent.b, 0.4)
                KIcon {
                    anchors.centerIn: parent
                    name: card.icon
                    size: 20
                    color: card.accent
                }
            }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: card.title
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody + 3
                font.bold: true
                wrapMode: Text.Wrap
            }
        }

        ScrollView {
            id: bodyScroll
            objectName: "dialogBodyScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: bodyText.implicitHeight
            contentWidth: availableWidth
            clip: true

            TextEdit {
                id: bodyText
                width: bodyScroll.availableWidth
                text: card.body
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Brand.textMuted
                selectionColor: Brand.accent
                selectedTextColor: Brand.textOnAccent
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignRight
            Layout.topMargin: 6
            spacing: 10
            Repeater {
                model: card.actions
                KBtn {
                    required property var modelData
                    required property int index
                    objectName: "dialogAction" + index
                    compact: true
                    text: modelData.text
                    kind: modelData.kind
                    onClicked: card.actionTriggered(index)
                }
            }
        }
    }
}
