import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtTest
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

TestCase {
    id: testCase
    name: "Settings"
    width: 900
    height: 1400
    visible: true
    when: windowShown

    Session { id: session }

    Component {
        id: settingsView
        SettingsView { width: testCase.width; height: testCase.height }
    }

    SignalSpy { id: spy }

    property var settings: null

    function init() {
        settings = createTemporaryObject(settingsView, testCase)
        verify(settings !== null)
        spy.target = null
        spy.signalName = ""
        spy.clear()
    }

    function cleanup() {
        App.locale.setLanguage("en")
        App.tunnel.customDns = ""
        session.signOut(testCase)
    }

    function child(name) {
        const found = findChild(settings, name)
        verify(found !== null, name)
        return found
    }

    function menuItem(key) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dropdownItem_" + key)) !== null
                        && found.visible && found.height > 0)
        return found
    }

    function pick(dropdown, key) {
        mouseClick(child(dropdown))
        mouseClick(menuItem(key))
        tryVerify(() => findChild(T.Overlay.overlay, "dropdownItem_" + key) === null
                        || !menuItem(key).visible)
    }

    function dialogAction(index) {
        let found = null
        tryVerify(() => (found = findChild(T.Overlay.overlay, "dialogAction" + index)) !== null
                        && found.visible && found.width > 0)
        return found
    }

    // The title of the dialog that shows the action.
    function dialogTitle(action) {
        let item = action
        while (item && item.title === undefined)
            item = item.parent
        return item ? item.title : null
    }

    function test_languageMenuAndSwitch() {
        mouseClick(child("languageDropdown"))
        const names = {zhHans: "简体中文", zhHant: "繁體中文", en: "English"}
        let previousY = -1
        for (const key of ["zhHans", "zhHant", "en"]) {
            const item = menuItem(key)
            compare(item.modelData.text, names[key])
            const y = item.mapToItem(null, 0, 0).y
            verify(y > previousY, key + " stands below the one before")
            previousY = y
            compare(findChild(item, "dropdownTick").opacity, key === "en" ? 1 : 0)
        }
        mouseClick(menuItem("zhHans"))
        compare(App.locale.language, "zhHans")
        compare(child("generalGroupLabel").text, "通用")
        compare(findChild(child("languageDropdown"), "dropdownText").text, "简体中文")
        compare(child("verifyButton").text, "检查")
    }

    function test_closeActionChoices() {
        spy.target = App.shell
        spy.signalName = "closeActionChanged"
        pick("closeActionDropdown", "tray")
        compare(App.shell.closeActionKey, "tray")
        compare(findChild(child("closeActionDropdown"), "dropdownText").text, "Minimize to tray")
        // The current choice is stored again.
        pick("closeActionDropdown", "tray")
        compare(spy.count, 2)
        pick("closeActionDropdown", "exit")
        compare(App.shell.closeActionKey, "exit")
        pick("closeActionDropdown", "ask")
        compare(App.shell.closeActionKey, "ask")
        compare(findChild(child("closeActionDropdown"), "dropdownText").text, "Ask every time")
    }

    function test_dnsCommitsOnlyWhenChanged() {
        const field = child("dnsField")
        spy.target = field
        spy.signalName = "commit"
        field.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(spy.count, 0, "unchanged text is not committed")
        field.text = "127.0.0.53"
        keyClick(Qt.Key_Return)
        compare(spy.count, 1)
        compare(App.tunnel.customDns, "127.0.0.53")
        field.focus = false
        compare(spy.count, 1, "losing the focus with the stored text commits nothing")

        // A change made elsewhere does not rewrite the field.
        App.tunnel.customDns = "127.0.0.54"
        compare(field.text, "127.0.0.53")

        field.forceActiveFocus()
        field.text = ""
        field.focus = false
        compare(spy.count, 2)
        compare(App.tunnel.customDns, "")
    }

    function test_signOutAfterConfirmation() {
        session.signIn(testCase)
        mouseClick(child("logoutButton"))
        compare(dialogTitle(dialogAction(1)), "Log out")
        mouseClick(dialogAction(0))
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
        compare(App.appState.statusName, "signedIn")

        mouseClick(child("logoutButton"))
        compare(dialogAction(1).text, "Log out")
        mouseClick(dialogAction(1))
        tryCompare(App.appState, "statusName", "signedOut", 20000)
    }

    function test_componentCheckWithMissingComponents() {
        const logic = child("settingsLogic")
        logic.componentFolder = "/nonexistent-kenvor-folder"
        mouseClick(child("verifyButton"))
        const action = dialogAction(0)
        compare(dialogTitle(action), "Components missing")
        mouseClick(action)
        tryVerify(() => findChild(T.Overlay.overlay, "dialogAction0") === null)
        compare(child("tunStatusChip").text,
                logic.driverPresent ? "Ready" : logic.systemProxyOnly ? "System proxy" : "Missing")
    }

    function test_autostartSwitch() {
        const toggle = child("autostartSwitch")
        tryVerify(() => !toggle.busy)
        const before = toggle.value
        mouseClick(child("switchTrack"))
        tryVerify(() => !toggle.busy && toggle.value !== before, 10000)
        mouseClick(findChild(toggle, "switchTrack"))
        tryVerify(() => !toggle.busy && toggle.value === before, 10000)
    }

    function test_connectOnLaunchSwitch() {
        const toggle = child("connectOnLaunchSwitch")
        const before = App.tunnel.connectOnLaunch
        mouseClick(findChild(toggle, "switchTrack"))
        compare(App.tunnel.connectOnLaunch, !before)
        compare(toggle.value, !before)
        mouseClick(findChild(toggle, "switchTrack"))
        compare(App.tunnel.connectOnLaunch, before)
    }

    Component {
        id: stackComponent
        StackView {
            width: testCase.width
            height: testCase.height
            initialItem: Item {}
        }
    }

    function test_accountPagesArePushed_data() {
        return [
            {tag: "change password", button: "changePasswordButton", page: "changePasswordPage"},
            {tag: "delete account", button: "deleteAccountButton", page: "deleteAccountPage"},
        ]
    }

    function test_accountPagesArePushed(data) {
        const stack = createTemporaryObject(stackComponent, testCase)
        Navigator.stack = stack
        try {
            mouseClick(child(data.button))
            compare(stack.depth, 2)
            compare(stack.currentItem.objectName, data.page)
            tryVerify(() => !stack.busy)
            mouseClick(findChild(stack.currentItem, "backButton"))
            compare(stack.depth, 1)
        } finally {
            Navigator.stack = null
        }
    }

    Component { id: statusChip; SettingsView.StatusChip {} }
    Component { id: dropdown; SettingsView.Dropdown {} }
    Component { id: settingSwitch; SettingsView.SettingSwitch {} }

    function test_statusChip_data() {
        return [
            {tag: "present, connected", present: true, connected: true, kind: KPill.Kind.Ok, text: "Active"},
            {tag: "present, not connected", present: true, connected: false, kind: KPill.Kind.Neutral, text: "Ready"},
            {tag: "missing, connected", present: false, connected: true, kind: KPill.Kind.Off, text: "Missing"},
            {tag: "missing, not connected", present: false, connected: false, kind: KPill.Kind.Off, text: "Missing"},
        ]
    }

    function test_statusChip(data) {
        const chip = createTemporaryObject(statusChip, testCase, {present: data.present, connected: data.connected})
        compare(chip.kind, data.kind)
        compare(chip.text, data.text)
        verify(chip.dot)
    }

    function test_dropdownShowsTheFirstItemForAnUnknownValue() {
        const items = [{key: "a", text: "First"}, {key: "b", text: "Second"}]
        const box = createTemporaryObject(dropdown, testCase, {items: items, value: "b"})
        compare(findChild(box, "dropdownText").text, "Second")
        box.value = "unknown"
        compare(findChild(box, "dropdownText").text, "First")
    }

    function test_busySwitchIsASpinner() {
        const toggle = createTemporaryObject(settingSwitch, testCase, {busy: true, width: 40, height: 22})
        verify(findChild(toggle, "switchSpinner").visible)
        verify(!findChild(toggle, "switchTrack").visible)
        toggle.busy = false
        verify(!findChild(toggle, "switchSpinner").visible)
        verify(findChild(toggle, "switchTrack").visible)
    }
}
