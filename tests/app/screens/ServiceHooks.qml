import QtQuick

// Requests to the reference service from a test: its hooks under /dev/ and
// its API, waited for with the test case's event loop.
QtObject {
    // Sends `body` (JSON, or nothing) and waits for the answer:
    // {status, body} with the body decoded when it is JSON.
    function send(testCase, method, path, body) {
        const request = new XMLHttpRequest()
        const reply = {done: false, status: 0, body: null}
        request.onreadystatechange = () => {
            if (request.readyState !== XMLHttpRequest.DONE)
                return
            reply.status = request.status
            try {
                reply.body = JSON.parse(request.responseText)
            } catch (error) {
                reply.body = request.responseText
            }
            reply.done = true
        }
        request.open(method, testEnv.origin + path)
        request.setRequestHeader("Content-Type", "application/json")
        request.send(body === undefined ? "" : JSON.stringify(body))
        testCase.tryVerify(() => reply.done, 20000, method + " " + path)
        return reply
    }

    function post(testCase, path, body) {
        const reply = send(testCase, "POST", path, body)
        testCase.verify(reply.status >= 200 && reply.status < 300, path + " answered " + reply.status)
        return reply.body
    }

    // Changes the plan of the account `email` (POST /dev/plan).
    function setPlan(testCase, email, fields) {
        return post(testCase, "/dev/plan", Object.assign({email: email}, fields))
    }

    function clearFaults(testCase) {
        send(testCase, "DELETE", "/dev/faults")
    }

    // The last code the service mailed to `email` for `purpose`; waits for it.
    function lastCode(testCase, email, purpose) {
        let code = ""
        testCase.tryVerify(() => {
            const messages = send(testCase, "GET", "/dev/outbox?to=" + encodeURIComponent(email)).body.messages
            const found = messages.filter(m => m.purpose === purpose)
            code = found.length > 0 ? found[found.length - 1].code : ""
            return code !== ""
        }, 20000, "a " + purpose + " code for " + email)
        return code
    }

    // Whether the service takes this password for `email`, from another device.
    function signsIn(testCase, email, password) {
        const reply = send(testCase, "POST", "/api/v1/auth/login", {
            account: email, password: password,
            device: {name: "tablet", platform: "ios", deviceId: "0123456789abcdef0123456789abcdef"}
        })
        return reply.status === 200
    }
}
