import QtQuick
import QtQuick.Controls.Basic

// A rounded box with a hairline border around its one child.
Control {
    id: control

    // The child content.
    default property alias content: control.contentItem
    // Drawn on panel (an inset card) instead of surface.
    property bool inset: false
    // An accent border, for the active plan and the product card.
    property bool highlighted: false
    // The inner spacing around the child; callers may set `padding`.
    padding: Theme.cardPadding

    background: Rectangle {
        radius: Theme.radius
        color: control.inset ? Brand.panel : Brand.surface
        border.width: 1
        border.color: control.highlighted ? Brand.accent : Brand.line
    }
}
