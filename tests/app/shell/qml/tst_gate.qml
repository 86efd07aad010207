import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtTest
import Kenvor.App
import Kenvor.Components
import Kenvor.Screens

Item {
    id: root
    width: 1160
    height: 720

    StackView {
        id: stack
        anchors.fill: parent
    }

    Component {
        id: gateComponent
        Gate {}
    }
    Component {
        id: pageAbove
        Rectangle { objectName: "pageAbove"; color: "red" }
    }

    TestCase {
        name: "Gate"
        when: windowShown

        function init() {
            Navigator.stack = stack
            stack.clear()
            stack.push(gateComponent)
        }
        function cleanup() {
            stack.clear()
            Navigator.stack = null
        }

        // The first buttons of the dialogs that are open now.
        function openDialogButtons() {
            const found = []
            const popups = T.Overlay.overlay.children
            for (let i = 0; i < popups.length; ++i) {
                if (!popups[i].visible)
                    continue
                const button = findChild(popups[i], "dialogAction0")
                if (button)
                    found.push(button)
            }
            return found
        }

        function test_progressWhileTheStatusIsUnknown() {
            const gate = stack.get(0)
            compare(gate.objectName, "gate")
            compare(gate.page, "unknown")
            tryVerify(() => gate.pageItem !== null)
            compare(gate.pageItem.objectName, "gateProgress")
        }

        function test_signedInShowsTheHomeScreen() {
            const page = createTemporaryObject(stack.get(0).pageComponent("signedIn"), root)
            verify(page !== null)
            compare(page.objectName, "homeScreen")
        }

        function test_anAlertClosesWhatIsAboveTheGate() {
            const gate = stack.get(0)
            Navigator.push(pageAbove)
            const other = Kit.showKConfirm(gate, "Above", "A dialog above the gate", "OK", "info_outline")
            compare(stack.depth, 2)
            gate.logic.alertRequested(Kit.tr("session.revokedTitle"), Kit.tr("session.device_revoked"),
                                      "phonelink_erase", Brand.danger, Kit.tr("session.relogin"))
            compare(stack.depth, 1)
            // Only the alert stays open.
            tryVerify(() => openDialogButtons().length === 1, 3000, "the alert alone")
            compare(openDialogButtons()[0].text, "Sign in again")
            mouseClick(openDialogButtons()[0])
            tryVerify(() => openDialogButtons().length === 0, 3000, "no dialog")
        }
    }
}
