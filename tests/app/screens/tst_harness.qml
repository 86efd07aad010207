import QtQuick
import QtTest
import Kenvor.Screens
import Kenvor.State

TestCase {
    name: "Harness"
    when: windowShown

    Component {
        id: about
        AboutView {}
    }

    function test_screensReadTheApplication() {
        const view = createTemporaryObject(about, this)
        verify(view !== null)
        compare(App.webOrigin, testEnv.origin)
        tryCompare(App.appState, "statusName", "signedOut", 20000)
    }
}
