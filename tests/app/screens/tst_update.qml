import QtQuick
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

TestCase {
    id: testCase
    name: "Update"
    width: 900
    height: 600
    visible: true
    when: windowShown

    Component {
        id: checkButton
        CheckUpdateButton { appState: App.appState }
    }

    property var button: null
    property int _published: 0

    function init() {
        button = createTemporaryObject(checkButton, testCase)
        verify(button !== null)
    }

    function cleanup() {
        const dialog = findDialog()
        if (dialog)
            dialog.close()
        tryVerify(() => findDialog() === null)
        send("DELETE", "/dev/faults")
    }

    function send(method, path, body) {
        const request = new XMLHttpRequest()
        let done = false
        request.onreadystatechange = () => {
            if (request.readyState === XMLHttpRequest.DONE)
                done = true
        }
        request.open(method, testEnv.origin + path)
        request.setRequestHeader("Content-Type", "application/json")
        request.send(body === undefined ? "" : JSON.stringify(body))
        tryVerify(() => done, 10000)
        verify(request.status >= 200 && request.status < 300, path + ": " + request.status + " " + request.responseText)
        return request.responseText ? JSON.parse(request.responseText) : null
    }

    // Publishes a release for this build's platform, newer than every one before.
    function publish(fields) {
        const release = Object.assign({platform: button.flow.platform,
                                       version: "20." + Date.now() + "." + (++_published)}, fields)
        return send("POST", "/dev/releases", release)
    }

    function topItem() {
        let item = testCase
        while (item.parent)
            item = item.parent
        return item
    }

    function findDialog() {
        return findChild(topItem(), "updateDialog")
    }

    function dialogPart(name) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, name)) !== null)
        return found
    }

    function openDialog() {
        mouseClick(button)
        let dialog = null
        tryVerify(() => (dialog = findDialog()) !== null && dialog.opened, 20000)
        return dialog
    }

    function test_noNewerReleaseSaysSo() {
        send("POST", "/dev/faults", {path: "/api/v1/app/versions", status: 503, body: "{}", delayMs: 800})
        mouseClick(button)
        compare(button.text, "Checking…")
        verify(!button.enabled)
        const messenger = Kit.messengerOf(button)
        tryVerify(() => messenger.current !== null && messenger.current.message === "You are up to date", 20000)
        compare(button.text, "Check for updates")
        verify(button.enabled)
        verify(findDialog() === null)
    }

    function test_updateDownloadsVerifiesAndStarts() {
        const release = publish({notes: "Faster nodes.\n<b>shown as written</b>", fileSize: 3 * 1024 * 1024})
        const dialog = openDialog()
        const update = dialog.model
        compare(update.latestVersion, release.version)
        compare(dialogPart("updateVersionLine").text,
                "Version " + release.version + " · you have " + update.currentVersion)
        verify(dialogPart("updateNotes").visible)
        verify(dialogPart("updateLater").visible)
        verify(!dialogPart("updateForceHint").visible)
        compare(dialogPart("updateNow").text, "Update now")

        const progress = []
        const labels = []
        let enabledWhileDownloading = false
        update.changed.connect(() => {
            if (update.downloading) {
                progress.push(update.progress)
                labels.push(dialogPart("updateNow").text)
                if (dialogPart("updateNow").enabled || dialogPart("updateLater").enabled)
                    enabledWhileDownloading = true
            }
        })
        const started = testEnv.startedInstallers.length
        const quits = testEnv.quitRequests
        mouseClick(dialogPart("updateNow"))
        tryCompare(testEnv.startedInstallers, "length", started + 1, 20000)
        verify(testEnv.startedInstallers[started].endsWith("/kenvor-setup-" + release.version + "-"
                                                           + button.flow.platform + ".exe"))
        compare(dialogPart("updateNow").text, "Starting installer…")
        verify(!dialogPart("updateNow").enabled)
        tryCompare(testEnv, "quitRequests", quits + 1, 10000)

        verify(progress.length > 0, "no progress was reported")
        verify(!enabledWhileDownloading, "a button was enabled during the download")
        for (let i = 1; i < progress.length; ++i)
            verify(progress[i] >= progress[i - 1])
        verify(progress[progress.length - 1] <= 1)
        compare(labels[0], "Downloading 0%")
        verify(labels.some(label => /^Downloading ([1-9]|[1-9][0-9]|100)%$/.test(label)), labels.join())
        compare(dialogPart("updateError").text, "")
    }

    function test_checksumMismatchFails() {
        publish({fileSha256: "00".repeat(32)})
        openDialog()
        const started = testEnv.startedInstallers.length
        mouseClick(dialogPart("updateNow"))
        tryCompare(dialogPart("updateError"), "text", "Update failed: sha256 mismatch", 20000)
        verify(dialogPart("updateError").visible)
        verify(dialogPart("updateNow").enabled && dialogPart("updateLater").enabled)
        compare(dialogPart("updateNow").text, "Update now")
        verify(!dialogPart("updateProgress").visible)
        compare(testEnv.startedInstallers.length, started)

        mouseClick(dialogPart("updateLater"))
        tryVerify(() => findDialog() === null)
    }

    function test_forcedReleaseCannotBeDismissed() {
        publish({forceUpdate: true, notes: "   "})
        const dialog = openDialog()
        verify(!dialogPart("updateLater").visible)
        verify(dialogPart("updateForceHint").visible)
        verify(!dialogPart("updateNotes").visible)
        keyClick(Qt.Key_Escape)
        mouseClick(testCase, 4, 4)
        verify(dialog.opened)
    }

    function test_anOrdinaryReleaseClosesOnEscape() {
        publish({})
        const dialog = openDialog()
        keyClick(Qt.Key_Escape)
        tryVerify(() => findDialog() === null)
    }
}
