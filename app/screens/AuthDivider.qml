import QtQuick
import QtQuick.Layouts
import Kenvor.Components

// A hairline across the form.
Rectangle {
    Layout.fillWidth: true
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    implicitHeight: 1
    color: Brand.line
}
