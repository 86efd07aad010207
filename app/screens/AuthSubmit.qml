import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components

// A form's primary button across the full width; while the form is busy a
// small progress indicator of the same height (46 px) stands in its place.
Item {
    id: submit

    property string text: ""
    property bool busy: false

    signal clicked()

    Layout.fillWidth: true
    implicitHeight: 46

    KBtn {
        anchors.fill: parent
        visible: !submit.busy
        kind: KBtn.Kind.Primary
        block: true
        text: submit.text
        onClicked: submit.clicked()
    }

    BusyIndicator {
        objectName: "busyIndicator"
        anchors.centerIn: parent
        visible: submit.busy
        running: submit.busy
        implicitWidth: 30
        implicitHeight: 30
        palette.dark: Brand.accent
    }
}
