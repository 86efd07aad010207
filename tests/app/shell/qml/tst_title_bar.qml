import QtQuick
import QtTest
import Kenvor.App
import Kenvor.Components

Item {
    width: 1160
    height: 720

    AppTitleBar {
        id: bar
        width: parent.width
    }

    TestCase {
        name: "AppTitleBar"
        when: windowShown

        function init() {
            testEnv.clearWindowLog()
            mouseMove(bar, bar.width / 2, bar.height / 2)
        }

        function test_brandAndMark() {
            verify(findChild(bar, "titleBarDragArea") !== null)
            compare(bar.height, 34)
        }

        function test_buttonsReachTheWindowShell() {
            mouseClick(findChild(bar, "minimizeButton"))
            compare(testEnv.windowLog, ["minimize"])
            mouseClick(findChild(bar, "closeButton"))
            compare(testEnv.windowLog, ["minimize", "close"])
        }

        function test_hoverColours() {
            const minimize = findChild(bar, "minimizeButton")
            const close = findChild(bar, "closeButton")
            compare(String(close.color), String(Qt.rgba(0, 0, 0, 0)))
            mouseMove(close)
            tryCompare(close, "hovered", true)
            compare(String(close.color), String(Brand.danger))
            compare(String(findChild(close, "winBtnIcon").color), "#ffffff")
            mouseMove(minimize)
            tryCompare(minimize, "hovered", true)
            compare(String(minimize.color), String(Brand.surface))
            compare(String(findChild(minimize, "winBtnIcon").color), String(Brand.textMuted))
            tryCompare(close, "hovered", false)
            compare(String(findChild(close, "winBtnIcon").color), String(Brand.textMuted))
        }
    }
}
