import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Components.Context

TestCase {
    id: testCase
    name: "Kit"
    width: 800
    height: 600
    when: windowShown
    visible: true

    Component { id: button; KBtn { text: "Go" } }
    Component { id: kvRow; KvRow { width: 400 } }
    Component { id: versionLine; VersionLine {} }
    Component { id: focusTap; KFocusTap { width: 60; height: 30; Item { implicitWidth: 60; implicitHeight: 30 } } }
    Component { id: checkbox; KCheckbox { width: 400 } }
    Component { id: fieldWithIcon; KField { width: 300; label: "Password"; obscure: true; trailingIcon: "visibility" } }
    Component {
        id: linkLabel
        Text {
            objectName: "linkLabel"
            text: 'I agree to the <a href="terms">terms</a>'
            textFormat: Text.StyledText
            onLinkActivated: link => testCase.lastLink = link
        }
    }
    SignalSpy { id: spy }

    property string lastLink: ""

    function init() {
        KitContext.locale.setLanguage("en")
        KitContext.appVersion = "1.2.3"
        spy.clear()
        spy.target = null
        spy.signalName = ""
        lastLink = ""
    }

    function test_disabledButtonIgnoresClicksAndHover() {
        const btn = createTemporaryObject(button, testCase, {enabled: false})
        spy.target = btn
        spy.signalName = "clicked"
        mouseMove(btn, btn.width / 2, btn.height / 2)
        mouseClick(btn)
        keyClick(Qt.Key_Space)
        compare(spy.count, 0)
        verify(!btn.hot)
        compare(btn.fillColor, Qt.color("transparent"))
        compare(btn.textColor, Brand.textDim)
        compare(btn.borderColor, Brand.line)
        compare(btn.pointer, Qt.ArrowCursor)
    }

    function test_buttonColours_data() {
        return [
            {tag: "primary", kind: KBtn.Kind.Primary, fill: "#00000000", text: "#ffffff", border: "#76b900",
             hotFill: "#76b900", hotText: "#04210a", hotBorder: "#76b900"},
            {tag: "secondary", kind: KBtn.Kind.Secondary, fill: "#00000000", text: "#ffffff", border: "#5e5e5e",
             hotFill: "#00000000", hotText: "#ffffff", hotBorder: "#ffffff"},
            {tag: "danger", kind: KBtn.Kind.Danger, fill: "#00000000", text: "#ff8a8a", border: "#80e52020",
             hotFill: "#29e52020", hotText: "#ff8a8a", hotBorder: "#e52020"},
        ]
    }

    function test_buttonColours(data) {
        const btn = createTemporaryObject(button, testCase, {kind: data.kind})
        spy.target = btn
        spy.signalName = "clicked"
        mouseMove(testCase, testCase.width - 1, testCase.height - 1)
        tryVerify(() => !btn.hovered)
        compare(String(btn.fillColor), data.fill)
        compare(String(btn.textColor), data.text)
        compare(String(btn.borderColor), data.border)
        compare(btn.pointer, Qt.PointingHandCursor)
        mouseMove(btn, btn.width / 2, btn.height / 2)
        tryVerify(() => btn.hot)
        compare(String(btn.fillColor), data.hotFill)
        compare(String(btn.textColor), data.hotText)
        compare(String(btn.borderColor), data.hotBorder)
        mouseClick(btn)
        compare(spy.count, 1)
    }

    function test_blockButtonIsFullWidthAndTall() {
        const btn = createTemporaryObject(button, testCase, {block: true, width: 300})
        verify(btn.height >= 46)
        const compact = createTemporaryObject(button, testCase, {compact: true})
        const normal = createTemporaryObject(button, testCase)
        verify(compact.implicitHeight < normal.implicitHeight)
    }

    function dialogAction(index) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dialogAction" + index)) !== null)
        tryVerify(() => found.visible && found.width > 0)
        return found
    }

    function test_confirmResult_data() {
        return [
            {tag: "confirm button", close: () => mouseClick(dialogAction(1)), expected: true},
            {tag: "cancel button", close: () => mouseClick(dialogAction(0)), expected: false},
            {tag: "click outside", close: () => { dialogAction(1); mouseClick(testCase, 4, 4) }, expected: false},
            {tag: "escape", close: () => { dialogAction(1); keyClick(Qt.Key_Escape) }, expected: false},
        ]
    }

    function test_confirmResult(data) {
        let result = null
        Kit.showKConfirm(testCase, "Log out", "Log out of your account?", "Log out", "logout", true)
            .then(value => { result = value })
        const cancel = dialogAction(0)
        compare(cancel.text, "Cancel")
        compare(cancel.kind, KBtn.Kind.Secondary)
        compare(dialogAction(1).kind, KBtn.Kind.Danger)
        data.close()
        tryVerify(() => result !== null)
        verify(result === data.expected, "result " + result)
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
    }

    function test_alertRunsSecondaryOnlyAfterClosing_data() {
        return [
            {tag: "secondary", index: 0, ran: true},
            {tag: "confirm", index: 1, ran: false},
            {tag: "dismissed", index: -1, ran: false},
        ]
    }

    function test_alertRunsSecondaryOnlyAfterClosing(data) {
        let done = false
        let ranWhileOpen = null
        Kit.showKAlert(testCase, "Something failed", "Error", undefined, undefined, undefined, "Retry",
                       () => { ranWhileOpen = findChild(T.Overlay.overlay, "dialogAction0") !== null })
            .then(() => { done = true })
        compare(dialogAction(1).text, "Got it")
        if (data.index < 0)
            mouseClick(testCase, 4, 4)
        else
            mouseClick(dialogAction(data.index))
        tryVerify(() => done)
        compare(ranWhileOpen !== null, data.ran)
        if (data.ran)
            verify(!ranWhileOpen, "onSecondary ran before the alert closed")
    }

    function test_longDialogBodyScrollsBetweenTitleAndButtons() {
        Kit.showKAlert(testCase, "A line of text\n".repeat(200), "Release notes")
        const button = dialogAction(0)
        const scroll = findChild(T.Overlay.overlay, "dialogBodyScroll")
        verify(scroll.contentHeight > scroll.height)
        const bottom = button.mapToItem(testCase, 0, button.height).y
        verify(bottom <= testCase.height, "buttons below the window: " + bottom)
        mouseClick(button)
    }

    function test_secondToastReplacesFirstAndStaysItsFullTime() {
        const messenger = Kit.messengerOf(testCase)
        Kit.showKToast(testCase, "first")
        const first = messenger.current
        verify(first.visible)
        wait(800)
        const shownAt = Date.now()
        Kit.showKToastOn(messenger, "second")
        verify(!first.visible, "the first toast is still on screen")
        compare(messenger.current.message, "second")
        tryVerify(() => messenger.current === null, 10000)
        verify(Date.now() - shownAt >= 1600, "hidden after " + (Date.now() - shownAt) + " ms")
    }

    function test_clickHidesToast() {
        Kit.showKToast(testCase, "tap me")
        const toast = Kit.messengerOf(testCase).current
        waitForRendering(toast)
        mouseClick(toast)
        tryVerify(() => Kit.messengerOf(testCase).current === null, 1000)
    }

    function test_swipeHidesToast() {
        Kit.showKToast(testCase, "swipe me")
        const toast = Kit.messengerOf(testCase).current
        waitForRendering(toast)
        mouseDrag(toast, toast.width / 2, toast.height / 2, toast.width * 0.6, 0)
        tryVerify(() => Kit.messengerOf(testCase).current === null, 1000)
    }

    function test_kvRowWithoutValue() {
        const row = createTemporaryObject(kvRow, testCase, {key: "Plan"})
        compare(findChild(row, "kvValue").text, "")
        verify(findChild(row, "kvHairline").visible)
        verify(row.height > 0)
        row.isLast = true
        verify(!findChild(row, "kvHairline").visible)
    }

    function test_kvRowKeyIsCutAt160() {
        const row = createTemporaryObject(kvRow, testCase, {key: "A very long key ".repeat(10), value: "42"})
        verify(row.children[0].width <= 160)
        compare(findChild(row, "kvValue").text, "42")
    }

    function test_versionLine_data() {
        return [
            {tag: "known, en", version: "1.2.3", lang: "en", text: "Version v1.2.3"},
            {tag: "unknown, en", version: "", lang: "en", text: "Version —"},
            {tag: "known, zh-Hans", version: "1.2.3", lang: "zhHans", text: "当前版本 v1.2.3"},
            {tag: "unknown, zh-Hant", version: "", lang: "zhHant", text: "目前版本 —"},
        ]
    }

    function test_versionLine(data) {
        const line = createTemporaryObject(versionLine, testCase)
        KitContext.appVersion = data.version
        KitContext.locale.setLanguage(data.lang)
        compare(line.text, data.text)
    }

    function test_focusTapActivation() {
        const tap = createTemporaryObject(focusTap, testCase)
        spy.target = tap
        spy.signalName = "tapped"
        tap.forceActiveFocus(Qt.TabFocusReason)
        verify(findChild(tap, "focusRing").visible)
        keyClick(Qt.Key_Return)
        keyClick(Qt.Key_Enter)
        keyClick(Qt.Key_Space)
        compare(spy.count, 3)
        mouseClick(tap)
        compare(spy.count, 4)
        verify(!findChild(tap, "focusRing").visible, "the ring shows after a click")
        keyClick(Qt.Key_Space)
        verify(findChild(tap, "focusRing").visible, "no ring after a key press")
    }

    function test_trailingIconKeepsFieldFocus() {
        const field = createTemporaryObject(fieldWithIcon, testCase)
        spy.target = field
        spy.signalName = "trailingActivated"
        field.input.forceActiveFocus()
        mouseClick(findChild(field, "trailingTap"))
        compare(spy.count, 1)
        verify(field.input.activeFocus, "a click on the trailing icon took the field's focus")
    }

    function test_disabledFocusTapIgnoresTapsAndFocus() {
        const tap = createTemporaryObject(focusTap, testCase, {enabled: false})
        spy.target = tap
        spy.signalName = "tapped"
        mouseClick(tap)
        tap.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Space)
        compare(spy.count, 0)
        verify(!tap.activeFocus)
    }

    function test_plainCheckboxTogglesFromItsLabel() {
        const box = createTemporaryObject(checkbox, testCase, {text: "Remember me", checked: true})
        spy.target = box
        spy.signalName = "toggled"
        mouseClick(box, box.width - 200, box.height / 2)
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], false)
        verify(box.checked, "the checkbox changed its own value")
    }

    function test_richCheckboxTogglesOnlyFromItsBox() {
        const box = createTemporaryObject(checkbox, testCase, {richLabel: linkLabel})
        spy.target = box
        spy.signalName = "toggled"
        const label = findChild(box, "linkLabel")
        waitForRendering(label)
        // The link is the end of the label's text.
        mouseClick(label, label.contentWidth - 10, label.height / 2)
        compare(testCase.lastLink, "terms")
        compare(spy.count, 0)
        mouseClick(findChild(box, "checkboxTap"))
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], true)
    }

    function test_themeAppliesToTheWindow() {
        const window = testCase.Window.window
        Theme.apply(window)
        compare(String(window.color), String(Brand.page))
        compare(window.font.family, "Microsoft YaHei")
        compare(String(window.palette.highlight), String(Brand.accent))
        compare(String(window.palette.mid), String(Brand.line))
    }
}
