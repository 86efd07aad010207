import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A capsule with a short status text; the kind says what the state means.
Control {
    id: control

    enum Kind { Ok, Warn, Off, Neutral }

    property string text: ""
    property int kind: KPill.Kind.Neutral
    // A dot in the text colour before the text.
    property bool dot: false

    readonly property color textColor: [Brand.accent, Brand.warn, Brand.textDim, Brand.textMuted][kind]
    readonly property color fillColor: [Brand.accentSoft, Brand.warnSoft, "transparent", "transparent"][kind]
    readonly property color borderColor: kind === KPill.Kind.Ok ? Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.4)
                                       : kind === KPill.Kind.Warn ? Qt.rgba(Brand.warn.r, Brand.warn.g, Brand.warn.b, 0.4)
                                       : Brand.line

    leftPadding: 9
    rightPadding: 9
    topPadding: 3
    bottomPadding: 3

    contentItem: RowLayout {
        spacing: 5
        KDot {
            visible: control.dot
            color: control.textColor
        }
        Text {
            textFormat: Text.PlainText
            text: control.text
            color: control.textColor
            font.family: Theme.numericFont.family
            font.pixelSize: Theme.fontSizeSmall
            font.weight: Font.DemiBold
        }
    }

    background: Rectangle {
        radius: height / 2
        color: control.fillColor
        border.width: 1
        border.color: control.borderColor
    }
}
