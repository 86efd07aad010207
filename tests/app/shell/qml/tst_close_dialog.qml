import QtQuick
import QtTest
import Kenvor.App

Item {
    id: root
    width: 1160
    height: 720

    CloseChoiceDialog {
        id: dialog
    }

    SignalSpy { id: chosen; target: dialog; signalName: "chosen" }
    SignalSpy { id: dismissed; target: dialog; signalName: "dismissed" }

    TestCase {
        name: "CloseChoiceDialog"
        when: windowShown

        function init() {
            chosen.clear()
            dismissed.clear()
            dialog.open()
            tryCompare(dialog, "opened", true)
        }
        function cleanup() {
            dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function test_rememberIsCheckedAndTheTrayButtonAnswers() {
            const box = findChild(dialog.contentItem, "rememberBox")
            compare(box.name, "check_box")
            compare(String(box.color), String("#76b900"))
            mouseClick(findChild(dialog.contentItem, "closeToTrayButton"))
            compare(chosen.count, 1)
            compare(chosen.signalArguments[0][0], "tray")
            compare(chosen.signalArguments[0][1], true)
            compare(dismissed.count, 0)
        }

        function test_uncheckedRememberGoesWithTheExitChoice() {
            mouseClick(findChild(dialog.contentItem, "rememberRow"))
            compare(findChild(dialog.contentItem, "rememberBox").name, "check_box_outline_blank")
            mouseClick(findChild(dialog.contentItem, "closeExitButton"))
            compare(chosen.signalArguments[0][0], "exit")
            compare(chosen.signalArguments[0][1], false)
        }

        function test_rememberIsCheckedAgainAtTheNextOpening() {
            mouseClick(findChild(dialog.contentItem, "rememberRow"))
            dialog.close()
            tryCompare(dialog, "visible", false)
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(dialog.remember, true)
        }

        function test_buttonsShareTheWidthAndTheCardStaysNarrow() {
            const tray = findChild(dialog.contentItem, "closeToTrayButton")
            const exit = findChild(dialog.contentItem, "closeExitButton")
            compare(tray.width, exit.width)
            verify(dialog.width <= 440)
            compare(findChild(dialog.contentItem, "closeToTrayButton").text, "Minimize to tray")
        }

        function test_escapeAndTheScrimDismiss() {
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
            compare(dismissed.count, 1)
            dialog.open()
            tryCompare(dialog, "opened", true)
            mouseClick(root, 10, 10)
            tryCompare(dialog, "visible", false)
            compare(dismissed.count, 2)
            compare(chosen.count, 0)
        }
    }
}
