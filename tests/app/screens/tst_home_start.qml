import QtQuick
import QtTest
import Kenvor.Screens
import Kenvor.State

TestCase {
    id: testCase
    name: "HomeStart"
    width: 400
    height: 300
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: homeLogic
        HomeLogic { app: App }
    }

    function send(method, path) {
        const request = new XMLHttpRequest()
        let done = false
        request.onreadystatechange = () => {
            if (request.readyState === XMLHttpRequest.DONE)
                done = true
        }
        request.open(method, testEnv.origin + path)
        request.send()
        tryVerify(() => done, 10000)
        verify(request.status >= 200 && request.status < 300, path + ": " + request.status)
        return request.responseText ? JSON.parse(request.responseText) : null
    }

    function requests(path) {
        return send("GET", "/dev/requests?path=" + path).count
    }

    function cleanupTestCase() {
        session.signOut(testCase)
    }

    // The unread count's refresh and the messages view's first load, once.
    function test_theStartUpWorkRunsOnce() {
        session.signIn(testCase)
        send("DELETE", "/dev/requests")
        const logic = createTemporaryObject(homeLogic, testCase)
        const window = testCase.Window.window
        logic.startAfterFirstFrame(window)
        // More frames before the first one has been seen start nothing more.
        window.frameSwapped()
        window.frameSwapped()
        tryVerify(() => requests("/api/v1/messages") >= 2, 10000)
        wait(500)
        compare(requests("/api/v1/messages"), 2)
        compare(requests("/api/v1/announcements"), 1)
    }
}
