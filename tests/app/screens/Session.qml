import QtQuick
import Kenvor.Screens
import Kenvor.State

// Signs the demo account in and out for a test; the application state is
// shared by every test of the process, so each test signs out at its end.
QtObject {
    readonly property SettingsLogic _logic: SettingsLogic { appState: App.appState }

    function signIn(testCase) {
        testCase.tryVerify(() => App.appState.statusName !== "unknown", 20000)
        if (App.appState.statusName !== "signedIn")
            testEnv.signIn("demo@kenvor.dev", "demo12345")
        testCase.tryCompare(App.appState, "statusName", "signedIn", 20000)
    }

    function signOut(testCase) {
        if (App.appState.statusName === "signedIn")
            _logic.logout()
        testCase.tryCompare(App.appState, "statusName", "signedOut", 20000)
    }
}
