import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The settings view (index 4 of the home screen): language, start at logon,
// connect on launch, the close button, a custom DNS server, the tunnel's
// components, and the account actions. It owns none of these settings: each
// control reads and writes the holder that owns the value.
Item {
    id: view

    objectName: "settingsView"

    readonly property bool _connected: App.tunnel.phase === TunnelPhase.Connected
    // Answers that arrive after the view has gone touch nothing.
    readonly property var _life: ({mounted: true})
    Component.onDestruction: _life.mounted = false

    SettingsLogic {
        id: logic
        objectName: "settingsLogic"
        shell: App.shell
        appState: App.appState
        tunnel: App.tunnel
        onAutostartFailed: text => Kit.showKToast(view, text)
    }
    Component.onCompleted: logic.loadAutostart()

    readonly property var _languages: App.locale.languages.map(l => ({key: l.name, text: l.label}))
    readonly property var _closeActions: [
        {key: "ask", text: Kit.tr("settings.close.ask")},
        {key: "tray", text: Kit.tr("settings.close.tray")},
        {key: "exit", text: Kit.tr("settings.close.exit")}
    ]

    function _toggleAutostart(value) {
        logic.toggleAutostart(value)
    }

    function _onClosePick(key) {
        logic.pickCloseAction(key)
    }

    function _hasFile(name) {
        return logic.hasFile(name)
    }

    // Checks the components and reports in an alert; resolves when it closes.
    function _verifyCore() {
        if (logic.verifyCore())
            return Kit.showKAlert(view, Kit.tr("settings.verify.okMsg"), Kit.tr("settings.verify.okTitle"),
                                  "verified", Brand.accent)
        // Only full capture missing: connections still work, with the system proxy.
        const message = logic.systemProxyOnly && logic.hasFile("libcore.so") ? "settings.verify.captureMsg"
                                                                             : "settings.verify.missMsg"
        return Kit.showKAlert(view, Kit.tr(message), Kit.tr("settings.verify.missTitle"),
                              "error_outline", Brand.danger)
    }

    // Signs out after a confirmation, while the view is still shown.
    function _confirmLogout(context) {
        const life = _life
        return Kit.showKConfirm(context, Kit.tr("sub.logout"), Kit.tr("sub.logoutConfirm"), Kit.tr("sub.logout"),
                                "logout", true)
            .then(confirmed => {
                if (confirmed && life.mounted)
                    logic.logout()
            })
    }

    // The text of a group, in bold over its first row.
    component GroupLabel: Text {
        Layout.topMargin: 14
        Layout.bottomMargin: 2
        textFormat: Text.PlainText
        color: Brand.textMuted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption + 1
        font.bold: true
    }

    // A card with the title and subtitle on the left and its control on the right.
    component SettingRow: KCard {
        id: row

        property string title: ""
        property string subtitle: ""
        default property alias controls: slot.data

        Layout.fillWidth: true
        topPadding: 13
        bottomPadding: 13

        contentItem: RowLayout {
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.title
                    color: Brand.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.subtitle
                    color: Brand.textDim
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                    wrapMode: Text.Wrap
                }
            }
            RowLayout {
                id: slot
                Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
            }
        }
    }

    // A toggle that shows only what its owner passes in; a spinner while busy.
    component SettingSwitch: Item {
        id: toggle

        property bool value: false
        property bool busy: false
        signal toggled(bool value)

        implicitWidth: 40
        implicitHeight: 22

        BusyIndicator {
            objectName: "switchSpinner"
            anchors.centerIn: parent
            visible: toggle.busy
            running: toggle.busy
            implicitWidth: 22
            implicitHeight: 22
            palette.dark: Brand.accent
        }
        KFocusTap {
            objectName: "switchTrack"
            anchors.fill: parent
            visible: !toggle.busy
            enabled: !toggle.busy
            onTapped: toggle.toggled(!toggle.value)

            Rectangle {
                radius: height / 2
                color: toggle.value ? Brand.accent : Brand.surface
                border.width: toggle.value ? 0 : 1
                border.color: Brand.lineStrong
                Rectangle {
                    width: 16
                    height: 16
                    radius: 8
                    anchors.verticalCenter: parent.verticalCenter
                    x: toggle.value ? parent.width - width - 3 : 3
                    color: toggle.value ? Brand.text : Brand.textDim
                    Behavior on x { NumberAnimation { duration: 120 } }
                }
            }
        }
    }

    // The text of the current item and an expand icon; a click opens a menu
    // below it, the current item in bold accent with a tick.
    component Dropdown: KFocusTap {
        id: dropdown

        property string value: ""
        // [{key, text}]
        property var items: []
        signal selected(string key)

        readonly property var _current: items.find(item => item.key === value) ?? items[0]

        hoverEnabled: true
        onTapped: menu.open()

        Rectangle {
            implicitWidth: Math.max(140, boxRow.implicitWidth + 24)
            implicitHeight: 32
            radius: Theme.radiusSmall
            color: Brand.panel
            border.width: 1
            border.color: dropdown.hovered ? Brand.textDim : Brand.lineStrong

            RowLayout {
                id: boxRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 8
                spacing: 6
                Text {
                    objectName: "dropdownText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: dropdown._current ? dropdown._current.text : ""
                    color: Brand.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                    elide: Text.ElideRight
                }
                KIcon {
                    name: "expand_more"
                    size: 18
                    color: Brand.textMuted
                }
            }
        }

        readonly property Popup menu: Popup {
            id: menu
            parent: dropdown
            y: dropdown.height + 4
            x: dropdown.width - width
            width: Math.max(dropdown.width, menuColumn.implicitWidth + 2)
            padding: 4
            focus: true

            background: Rectangle {
                radius: Theme.radiusSmall + 2
                color: Brand.surface
                border.width: 1
                border.color: Brand.line
            }

            contentItem: ColumnLayout {
                id: menuColumn
                spacing: 0
                Repeater {
                    model: dropdown.items
                    KFocusTap {
                        id: choice
                        required property var modelData
                        readonly property bool current: modelData.key === dropdown.value
                        objectName: "dropdownItem_" + modelData.key
                        Layout.fillWidth: true
                        hoverEnabled: true
                        onTapped: {
                            menu.close()
                            dropdown.selected(modelData.key)
                        }

                        Rectangle {
                            implicitWidth: choiceRow.implicitWidth + 24
                            implicitHeight: 34
                            radius: Theme.radiusSmall
                            color: choice.hovered ? Brand.line : "transparent"
                            RowLayout {
                                id: choiceRow
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                anchors.rightMargin: 10
                                spacing: 16
                                Text {
                                    Layout.fillWidth: true
                                    textFormat: Text.PlainText
                                    text: choice.modelData.text
                                    color: choice.current ? Brand.accent : Brand.text
                                    font.family: Theme.fontFamily
                                    font.pixelSize: Theme.fontSizeCaption + 1
                                    font.bold: choice.current
                                }
                                KIcon {
                                    objectName: "dropdownTick"
                                    name: "check"
                                    size: 16
                                    color: Brand.accent
                                    opacity: choice.current ? 1 : 0
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    // A dense right-aligned field that keeps its own text once created and
    // commits on Enter and on losing the focus, only when the text changed.
    component MiniField: TextField {
        id: field

        // The stored value; absent counts as empty.
        property string value: ""
        property string hint: ""
        signal commit(string text)

        function _commitIfChanged() {
            if (text !== (value ?? ""))
                commit(text)
        }

        Component.onCompleted: text = value ?? ""
        placeholderText: hint
        horizontalAlignment: TextInput.AlignRight
        implicitHeight: 32
        leftPadding: 10
        rightPadding: 10
        topPadding: 4
        bottomPadding: 4
        color: Brand.text
        placeholderTextColor: Brand.textDim
        selectionColor: Brand.accent
        selectedTextColor: Brand.textOnAccent
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption + 1
        selectByMouse: true
        onAccepted: _commitIfChanged()
        onActiveFocusChanged: if (!activeFocus) _commitIfChanged()

        background: Rectangle {
            radius: Theme.radiusSmall
            color: Brand.panel
            border.width: 1
            border.color: field.activeFocus ? Brand.accent : Brand.lineStrong
        }
    }

    // Whether the tunnel driver is in place and running.
    component StatusChip: KPill {
        property bool present: false
        property bool connected: false
        property bool systemProxyOnly: false

        dot: true
        kind: !present ? KPill.Kind.Off : connected ? KPill.Kind.Ok : KPill.Kind.Neutral
        text: Kit.tr(!present ? (systemProxyOnly ? "settings.tun.systemProxy" : "settings.tun.missing")
                              : connected ? "settings.tun.on" : "settings.tun.ready")
    }

    // Connection settings changed while connected: reconnect to apply them.
    component ReconnectHint: Rectangle {
        id: hint

        property bool busy: false
        signal reconnect()

        Layout.fillWidth: true
        implicitHeight: hintRow.implicitHeight + 24
        radius: Theme.radius
        color: Brand.accentSoft
        border.width: 1
        border.color: Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.35)

        RowLayout {
            id: hintRow
            anchors.fill: parent
            anchors.margins: 12
            anchors.leftMargin: 14
            spacing: 12
            KIcon {
                name: "sync"
                size: 20
                color: Brand.accent
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: Kit.tr("settings.reconnect.hint")
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption + 1
                wrapMode: Text.Wrap
            }
            KBtn {
                objectName: "reconnectButton"
                compact: true
                kind: KBtn.Kind.Primary
                enabled: !hint.busy
                text: Kit.tr("settings.reconnect.btn")
                onClicked: hint.reconnect()
            }
        }
    }

    Flickable {
        id: scroller
        objectName: "settingsScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 64
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: 32
            y: 28
            width: scroller.width - 64
            spacing: 8

            ViewHeader {
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                eyebrow: "Preferences"
                title: Kit.tr("settings.title")
            }

            GroupLabel {
                objectName: "generalGroupLabel"
                text: Kit.tr("settings.group.general")
            }
            SettingRow {
                title: Kit.tr("settings.language.title")
                subtitle: Kit.tr("settings.language.sub")
                Dropdown {
                    objectName: "languageDropdown"
                    value: App.locale.language
                    items: view._languages
                    onSelected: key => App.locale.setLanguage(key)
                }
            }
            SettingRow {
                title: Kit.tr("settings.autostart.title")
                subtitle: Kit.tr("settings.autostart.sub")
                SettingSwitch {
                    objectName: "autostartSwitch"
                    value: logic.autostartOn
                    busy: logic.autostartBusy
                    onToggled: value => view._toggleAutostart(value)
                }
            }
            SettingRow {
                title: Kit.tr("settings.connectLaunch.title")
                subtitle: Kit.tr("settings.connectLaunch.sub")
                SettingSwitch {
                    objectName: "connectOnLaunchSwitch"
                    value: App.tunnel.connectOnLaunch
                    onToggled: value => App.tunnel.setConnectOnLaunch(value)
                }
            }
            SettingRow {
                title: Kit.tr("settings.close.title")
                subtitle: Kit.tr("settings.close.sub")
                Dropdown {
                    objectName: "closeActionDropdown"
                    value: logic.closeActionKey
                    items: view._closeActions
                    onSelected: key => view._onClosePick(key)
                }
            }

            GroupLabel { text: Kit.tr("settings.group.connection") }
            SettingRow {
                title: Kit.tr("settings.dns.title")
                subtitle: Kit.tr("settings.dns.sub")
                MiniField {
                    objectName: "dnsField"
                    Layout.preferredWidth: 160
                    value: App.tunnel.customDns
                    hint: Kit.tr("settings.dns.hint")
                    onCommit: text => App.tunnel.customDns = text
                }
            }

            GroupLabel { text: Kit.tr("settings.group.system") }
            SettingRow {
                title: Kit.tr("settings.tun.title")
                subtitle: Kit.tr("settings.tun.sub")
                StatusChip {
                    objectName: "tunStatusChip"
                    present: logic.driverPresent
                    systemProxyOnly: logic.systemProxyOnly
                    connected: view._connected
                }
            }
            SettingRow {
                title: Kit.tr("settings.verify.title")
                subtitle: Kit.tr("settings.verify.sub")
                KBtn {
                    objectName: "verifyButton"
                    compact: true
                    kind: KBtn.Kind.Secondary
                    text: Kit.tr("settings.verify.btn")
                    onClicked: view._verifyCore()
                }
            }
            ReconnectHint {
                objectName: "reconnectHint"
                visible: App.tunnel.needsReconnect
                busy: App.tunnel.phase === TunnelPhase.Reconnecting
                onReconnect: logic.reconnect()
            }

            GroupLabel { text: Kit.tr("nav.group.account") }
            SettingRow {
                title: Kit.tr("sub.logout")
                subtitle: Kit.tr("settings.logout.sub")
                KBtn {
                    objectName: "logoutButton"
                    compact: true
                    kind: KBtn.Kind.Danger
                    iconName: "logout"
                    text: Kit.tr("sub.logout")
                    onClicked: view._confirmLogout(view)
                }
            }

            GroupLabel { text: Kit.tr("settings.group.security") }
            SettingRow {
                title: Kit.tr("settings.changePassword.title")
                subtitle: Kit.tr("settings.changePassword.sub")
                KBtn {
                    objectName: "changePasswordButton"
                    compact: true
                    kind: KBtn.Kind.Secondary
                    text: Kit.tr("changepwd.title")
                    onClicked: Navigator.push(Qt.resolvedUrl("ChangePasswordScreen.qml"))
                }
            }
            SettingRow {
                title: Kit.tr("settings.deleteAccount.title")
                subtitle: Kit.tr("settings.deleteAccount.sub")
                KBtn {
                    objectName: "deleteAccountButton"
                    compact: true
                    kind: KBtn.Kind.Danger
                    text: Kit.tr("settings.deleteAccount.action")
                    onClicked: Navigator.push(Qt.resolvedUrl("DeleteAccountScreen.qml"))
                }
            }
        }
    }
}
