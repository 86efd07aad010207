import QtQuick
import QtQuick.Controls.Basic

// A floating snack bar: white text on panel with a hairline border. It hides
// after `duration` ms, when clicked, or when swiped away sideways.
Control {
    id: toast

    property string message: ""
    property int duration: 1600
    readonly property real restX: parent ? (parent.width - width) / 2 : 0

    signal finished(KToast toast)

    function hide() {
        if (!fade.running && !slide.running)
            fade.start()
    }

    x: restX
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(parent ? parent.width - 48 : 0, Math.max(240, implicitWidth))
    leftPadding: 16
    rightPadding: 16
    topPadding: 12
    bottomPadding: 12

    contentItem: Text {
        text: toast.message
        textFormat: Text.PlainText
        color: Brand.text
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBody
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }

    background: Rectangle {
        radius: Theme.radius
        color: Brand.panel
        border.width: 1
        border.color: Brand.line
    }

    Timer {
        interval: toast.duration
        running: true
        onTriggered: toast.hide()
    }

    TapHandler {
        onTapped: toast.hide()
    }

    DragHandler {
        id: swipe
        yAxis.enabled: false
        onActiveChanged: {
            if (active)
                return
            if (Math.abs(toast.x - toast.restX) > toast.width / 3) {
                slide.to = toast.x > toast.restX ? toast.parent.width : -toast.width
                slide.start()
            } else {
                toast.x = Qt.binding(() => toast.restX)
            }
        }
    }

    NumberAnimation {
        id: fade
        target: toast
        property: "opacity"
        to: 0
        duration: 150
        onFinished: toast.finished(toast)
    }
    NumberAnimation {
        id: slide
        target: toast
        property: "x"
        duration: 150
        onFinished: toast.finished(toast)
    }
}
