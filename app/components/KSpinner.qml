import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A circular progress indicator with a caption beneath it.
ColumnLayout {
    property string caption: ""

    spacing: 10

    BusyIndicator {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 32
        implicitHeight: 32
        palette.dark: Brand.accent
    }
    Text {
        textFormat: Text.PlainText
        Layout.alignment: Qt.AlignHCenter
        text: parent.caption
        color: Brand.textDim
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption
    }
}
