import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The client's button: bordered, rounded, bold label, optional leading icon.
// A button without a press action is disabled (enabled: false): it is drawn in
// the disabled colours, ignores hover and clicks and shows the plain arrow.
Button {
    id: control

    enum Kind { Primary, Secondary, Danger }

    property int kind: KBtn.Kind.Primary
    // A Material Icons ligature name, shown before the label.
    property string iconName: ""
    // Smaller text and inner spacing.
    property bool compact: false
    // Full available width, at least 46 px high.
    property bool block: false

    readonly property bool hot: hovered && enabled
    readonly property color fillColor: {
        if (!enabled) return "transparent"
        if (kind === KBtn.Kind.Primary) return hot ? Brand.accent : "transparent"
        if (kind === KBtn.Kind.Danger) return hot ? Brand.dangerSoft : "transparent"
        return "transparent"
    }
    readonly property color textColor: {
        if (!enabled) return Brand.textDim
        if (kind === KBtn.Kind.Primary) return hot ? Brand.textOnAccent : Brand.text
        if (kind === KBtn.Kind.Danger) return Brand.dangerText
        return Brand.text
    }
    readonly property color borderColor: {
        if (!enabled) return Brand.line
        if (kind === KBtn.Kind.Primary) return Brand.accent
        if (kind === KBtn.Kind.Danger) return hot ? Brand.danger : Qt.rgba(Brand.danger.r, Brand.danger.g, Brand.danger.b, 0.5)
        return hot ? Brand.text : Brand.lineStrong
    }
    readonly property int pointer: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor

    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Layout.fillWidth: block
    implicitHeight: Math.max(block ? 46 : 0, contentItem.implicitHeight + topPadding + bottomPadding)
    leftPadding: compact ? 12 : 18
    rightPadding: leftPadding
    topPadding: compact ? 6 : 10
    bottomPadding: topPadding
    font.family: Theme.fontFamily
    font.pixelSize: compact ? Theme.fontSizeCaption + 1 : Theme.fontSizeBody
    font.bold: true

    HoverHandler {
        cursorShape: control.pointer
    }

    contentItem: RowLayout {
        spacing: 6

        Item { Layout.fillWidth: true; visible: control.block }
        KIcon {
            visible: control.iconName !== ""
            name: control.iconName
            size: control.font.pixelSize + 3
            color: control.textColor
        }
        Text {
            textFormat: Text.PlainText
            text: control.text
            font: control.font
            color: control.textColor
            elide: Text.ElideRight
            Layout.fillWidth: !control.block
        }
        Item { Layout.fillWidth: true; visible: control.block }
    }

    background: Rectangle {
        radius: Theme.radiusSmall + 2
        color: control.fillColor
        border.width: 1
        border.color: control.borderColor
        Behavior on color { ColorAnimation { duration: 120 } }

        // The keyboard focus ring.
        Rectangle {
            anchors.fill: parent
            anchors.margins: -3
            radius: parent.radius + 3
            color: "transparent"
            border.width: 2
            border.color: Brand.accent
            visible: control.visualFocus
        }
    }
}
