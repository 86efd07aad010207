import QtQuick
import Kenvor.Components

// The product mark in accent, drawn from vector shapes on a 32-unit grid (see
// LogoMark in logo_mark.h): an open ring whose gap faces the lower right, a
// dot at its centre and a short pointer running from near the centre out
// through the gap.
LogoMark {
    property real size: 32

    implicitWidth: size
    implicitHeight: size
    color: Brand.accent
}
