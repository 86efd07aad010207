import QtQuick

// Shows the toasts of one window, one at a time, floating at the bottom.
Item {
    id: messenger

    // How long a toast stays.
    readonly property int duration: 1600
    // The toast on screen, if any.
    property KToast current: null

    anchors.fill: parent
    z: 1000

    // Removes the toast on screen at once, without animation, and shows one
    // with `message` for the full duration.
    function show(message) {
        if (current) {
            current.visible = false
            current.destroy()
            current = null
        }
        current = toastComponent.createObject(messenger, {message: message, duration: duration})
        current.finished.connect(toast => {
            if (current === toast)
                current = null
            toast.destroy()
        })
    }

    Component {
        id: toastComponent
        KToast {}
    }
}
