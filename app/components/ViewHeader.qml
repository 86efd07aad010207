import QtQuick
import QtQuick.Layouts

// The head of a main view: eyebrow (an untranslated English word), title,
// optional subtitle, and optional trailing content at the right, aligned to
// the bottom of the text.
RowLayout {
    id: header

    property string eyebrow: ""
    property string title: ""
    property string subtitle: ""
    property Component trailing: null

    spacing: 16

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4

        Text {
            textFormat: Text.PlainText
            text: header.eyebrow
            color: Brand.accent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeSmall
            font.weight: Font.DemiBold
            font.capitalization: Font.AllUppercase
            font.letterSpacing: 1.5
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: header.title
            color: Brand.text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeTitle
            font.bold: true
            wrapMode: Text.Wrap
        }
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            visible: header.subtitle !== ""
            text: header.subtitle
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            wrapMode: Text.Wrap
        }
    }

    Loader {
        Layout.alignment: Qt.AlignBottom
        sourceComponent: header.trailing
    }
}
