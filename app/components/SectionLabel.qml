import QtQuick

// A small, letter-spaced, capitalised heading over a group of rows.
Text {
    textFormat: Text.PlainText
    color: Brand.textDim
    font.family: Theme.fontFamily
    font.pixelSize: Theme.fontSizeSmall
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 1.2
}
