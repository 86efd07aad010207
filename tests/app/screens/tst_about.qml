import QtQuick
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

TestCase {
    id: testCase
    name: "About"
    width: 900
    height: 600
    visible: true
    when: windowShown

    Component {
        id: aboutView
        AboutView { width: testCase.width; height: testCase.height }
    }

    property var about: null

    function init() {
        about = createTemporaryObject(aboutView, testCase)
        verify(about !== null)
        testEnv.setBrowserAvailable(true)
    }

    function cleanup() {
        testEnv.setBrowserAvailable(true)
    }

    function child(name) {
        const found = findChild(about, name)
        verify(found !== null, name)
        return found
    }

    function test_productCard() {
        verify(child("productCard").highlighted)
        compare(child("productName").text, "Kenvor")
        compare(child("versionLine").text, Kit.tr("about.version", {v: "v" + Kit.appVersion}))
        verify(child("checkUpdateButton").visible)
        compare(child("checkUpdateButton").text, "Check for updates")
    }

    function test_linksOpenTheServicesPages_data() {
        return [
            {tag: "website", button: "websiteButton", path: ""},
            {tag: "help", button: "helpButton", path: "/help"},
            {tag: "privacy", button: "privacyButton", path: "/legal/privacy"},
        ]
    }

    function test_linksOpenTheServicesPages(data) {
        const before = testEnv.openedUrls.length
        mouseClick(child(data.button))
        compare(testEnv.openedUrls.length, before + 1)
        compare(testEnv.openedUrls[before], App.webOrigin + data.path)
    }

    function test_browserThatCannotStart() {
        testEnv.setBrowserAvailable(false)
        mouseClick(child("helpButton"))
        const messenger = Kit.messengerOf(about)
        tryVerify(() => messenger.current !== null)
        compare(messenger.current.message, "Cannot open browser")
    }
}
