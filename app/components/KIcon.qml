import QtQuick

// One glyph of the "Material Icons" font, named by its ligature
// ("error_outline", "info_outline", "check", "logout", "refresh", "open_in_new").
Text {
    property string name: ""
    property int size: 18

    text: name
    font.family: Theme.iconFontFamily
    font.pixelSize: size
    color: Brand.text
    verticalAlignment: Text.AlignVCenter
    horizontalAlignment: Text.AlignHCenter
    textFormat: Text.PlainText
}
