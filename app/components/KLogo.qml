import QtQuick
import QtQuick.Shapes

// The product mark in accent, drawn from vector shapes on a 32-unit grid: an
// open ring whose gap faces the lower right, a dot at its centre and a short
// pointer running from near the centre out through the gap.
Item {
    id: logo

    property real size: 32

    implicitWidth: size
    implicitHeight: size

    // Design units to pixels.
    readonly property real _k: size / 32

    Shape {
        anchors.fill: parent
        // Multisampling smooths the edges; the mark is drawn once.
        layer.enabled: true
        layer.samples: 8

        // The ring: radius 11 about (16, 16), open from 20° to 70° (lower right).
        ShapePath {
            scale: Qt.size(logo._k, logo._k)
            strokeColor: Brand.accent
            strokeWidth: 3.4 * logo._k
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            startX: 16 + 11 * Math.cos(70 * Math.PI / 180)
            startY: 16 + 11 * Math.sin(70 * Math.PI / 180)
            PathAngleArc {
                centerX: 16; centerY: 16
                radiusX: 11; radiusY: 11
                startAngle: 70
                sweepAngle: 310
            }
        }
        // The dot at the centre.
        ShapePath {
            scale: Qt.size(logo._k, logo._k)
            strokeColor: "transparent"
            fillColor: Brand.accent
            startX: 19; startY: 16
            PathArc { x: 13; y: 16; radiusX: 3; radiusY: 3 }
            PathArc { x: 19; y: 16; radiusX: 3; radiusY: 3 }
        }
        // The pointer's stroke, from near the centre out through the gap.
        ShapePath {
            scale: Qt.size(logo._k, logo._k)
            strokeColor: Brand.accent
            strokeWidth: 2.4 * logo._k
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            startX: 20; startY: 20
            PathLine { x: 26.5; y: 26.5 }
        }
        // The pointer's head: a small filled triangle pointing to the lower right.
        ShapePath {
            scale: Qt.size(logo._k, logo._k)
            strokeColor: "transparent"
            fillColor: Brand.accent
            startX: 30; startY: 30
            PathLine { x: 23.2; y: 27.6 }
            PathLine { x: 27.6; y: 23.2 }
            PathLine { x: 30; y: 30 }
        }
    }
}
