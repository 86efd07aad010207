import QtQuick
import Kenvor.Components

// A plain line of the sign-in pages: small, muted unless told otherwise.
Text {
    textFormat: Text.PlainText
    color: Brand.textMuted
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeCaption + 1
    wrapMode: Text.Wrap
}
