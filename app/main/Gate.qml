import QtQuick
import QtQuick.Controls.Basic
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The first page: progress while the stored sign-in is restored, then the
// sign-in screen or the main screen. Shows why a signed-in period ended and
// offers an update once.
Item {
    id: gate
    objectName: "gate"

    readonly property string page: logic.page
    readonly property alias logic: logic
    // The page shown now (the spinner page, the sign-in or the main screen).
    readonly property Item pageItem: pages.item

    GateLogic {
        id: logic
        appState: App.appState
        tunnel: App.tunnel
        shell: App.shell

        onAlertRequested: (title, message, icon, accent, confirmText) => {
            gate.closeEverythingAbove()
            Kit.showKAlert(gate, message, title, icon, accent, confirmText)
                .then(() => logic.alertClosed())
            console.log("[gate] alert shown: " + title + ", over " + logic.page)
        }
        onUpdateAvailable: dialog => gate.showUpdateDialog(dialog)
        onRenewRequested: failureKey => gate.renew(failureKey)
    }

    // The pages and dialogs above the gate are closed before an alert.
    function closeEverythingAbove() {
        Navigator.popToRoot()
        logic.closePopupsIn(gate.Window.window)
    }

    // The kit's update dialog over the gate's model of the release.
    function showUpdateDialog(dialog) {
        Kit.showUpdateDialog(gate, dialog)
    }

    // The purchase hand-off of the expiry prompt.
    PurchaseHandoff {
        id: purchase
        objectName: "gatePurchase"
        context: gate
    }
    function renew(failureKey) {
        purchase.openBilling(failureKey)
    }

    Component {
        id: progressPage
        Rectangle {
            objectName: "gateProgress"
            color: Brand.page
            KSpinner {
                anchors.centerIn: parent
            }
        }
    }

    // The screen of each status; a build without the sign-in screen shows an
    // empty page while signed out. Screens are compiled when first shown, so a
    // start compiles only the one it shows.
    function pageComponent(page) {
        if (page === "signedIn")
            return screen("HomeScreen")
        if (page === "signedOut")
            return screen("LoginScreen")
        return progressPage
    }

    function screen(name) {
        const component = Qt.createComponent("qrc:/Kenvor/Screens/" + name + ".qml")
        if (component.status === Component.Ready)
            return component
        console.log("[gate] " + name + " missing:", component.errorString())
        return emptyPage
    }

    Component {
        id: emptyPage
        Rectangle { color: Brand.page }
    }

    Loader {
        id: pages
        anchors.fill: parent
        sourceComponent: gate.pageComponent(logic.page)
    }

    // The update check waits for the first frame.
    Connections {
        id: firstFrame
        target: gate.Window.window
        function onFrameSwapped() {
            firstFrame.enabled = false
            logic.checkUpdate()
        }
    }

    Component.onDestruction: logic.dispose()
}
