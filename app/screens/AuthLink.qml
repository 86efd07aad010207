import QtQuick
import Kenvor.Components

// A tappable text of the sign-in pages in the accent colour, bold where the
// page asks for it; dim and inert while disabled.
KFocusTap {
    id: link

    property string text: ""
    property bool bold: false

    Text {
        textFormat: Text.PlainText
        text: link.text
        color: link.enabled ? Brand.accent : Brand.textDim
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption + 1
        font.bold: link.bold
    }
}
