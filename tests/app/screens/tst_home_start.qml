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

    function messageRequests() {
        return send("GET", "/dev/requests?path=/api/v1/messages").count
    }

    function cleanupTestCase() {
        session.signOut(testCase)
    }

    function test_theUnreadCountIsAskedForOnce() {
        session.signIn(testCase)
        send("DELETE", "/dev/requests")
        const logic = createTemporaryObject(homeLogic, testCase)
        const window = testCase.Window.window
        logic.startAfterFirstFrame(window)
        // More frames before the first one has been seen start nothing more.
        window.frameSwapped()
        window.frameSwapped()
        tryVerify(() => messageRequests() >= 1, 10000)
        wait(500)
        compare(messageRequests(), 1)
    }
}
