import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The connect view (index 0 of the home screen): over the world map, the
// connect ring while not connected; the disconnect chip and the mode and node
// selectors; the latency card with the live speed chart and the status card.
// It stays alive while other views are shown, so a failed attempt reports
// even then; its animations run only while it can be seen.
Item {
    id: view

    objectName: "connectView"

    // Opens another view of the home screen by index.
    signal navigate(int index)

    // The view is the selected one and its window is on screen.
    readonly property bool _onScreen: visible && Window.window !== null
                                      && Window.visibility !== Window.Hidden
                                      && Window.visibility !== Window.Minimized
    // Answers that arrive after the view has gone touch nothing.
    readonly property var _life: ({mounted: true})
    Component.onDestruction: _life.mounted = false

    ConnectLogic {
        id: logic
        objectName: "connectLogic"
        app: App
        onFailed: message => Qt.callLater(() => view._showFailure(message))
        onRenewalRequested: view._promptRenew(view)
    }

    // The failure of an attempt, with a retry that starts a new one.
    function _showFailure(message) {
        if (!_life.mounted)
            return
        Kit.showKAlert(view, message, Kit.tr("connect.connectFailedTitle"), "error_outline", Brand.danger,
                       undefined, Kit.tr("connect.retry"), () => logic.retry())
    }

    function _confirmDisconnect() {
        return Kit.showKConfirm(view, Kit.tr("connect.disconnect"), Kit.tr("connect.disconnectConfirm"),
                                Kit.tr("connect.disconnect"), "power_settings_new", true)
            .then(confirmed => {
                if (confirmed)
                    logic.disconnectTunnel()
            })
    }

    function _promptRenew(context) {
        const life = _life
        return Kit.showKConfirm(context, Kit.tr("connect.expiredTitle"), Kit.tr("connect.expiredMessage"),
                                Kit.tr("connect.renew"), "lock_clock", false)
            .then(confirmed => {
                if (confirmed && life.mounted)
                    _openRenew(context)
            })
    }

    // The purchase page in the browser, signed in through a one-time ticket.
    function _openRenew(context) {
        renewal.context = context
        renewal.openBilling("connect.openBrowserFail")
    }

    PurchaseHandoff {
        id: renewal
        objectName: "connectRenewal"
        context: view
    }

    // Behind everything else: the map, zoomed to the node in use while connected.
    WorldMapBackground {
        objectName: "worldMap"
        anchors.fill: parent
        target: logic.mapTarget
        connected: logic.connected
        label: logic.mapLabel
        bottomInset: 0.4
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        // The ring while not connected; nothing once connected.
        Item {
            id: ringArea
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 96

            ConnectRing {
                anchors.centerIn: parent
                diameter: Math.max(88, Math.min(200, ringArea.height - 8, ringArea.width - 8))
                opacity: logic.connected ? 0 : 1
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: 320 } }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            ConnectChip {
                visible: logic.connected
                onTapped: view._confirmDisconnect()
            }
            Csel {
                objectName: "modeSelector"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                caption: Kit.tr("connect.mode")
                value: logic.modeLabel
                onTapped: view.navigate(2)
            }
            Csel {
                objectName: "nodeSelector"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                caption: Kit.tr("connect.node")
                value: logic.nodeLabel
                onTapped: view.navigate(1)
            }
        }

        // Side by side from 720 px on, else one above the other.
        GridLayout {
            id: telemetry
            objectName: "telemetry"
            readonly property bool sideBySide: width >= 720
            Layout.fillWidth: true
            // As tall as the cards need; the ring takes the rest.
            Layout.fillHeight: false
            columns: sideBySide ? 2 : 1
            columnSpacing: 12
            rowSpacing: 12

            DelayCard {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: telemetry.sideBySide
                                        ? Math.max(implicitHeight, statusCard.implicitHeight) : implicitHeight
            }
            StatusCard {
                id: statusCard
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
            }
        }
    }

    component ConnectRing: KFocusTap {
        id: ring

        property real diameter: 200
        readonly property int ringState: logic.ring
        readonly property bool busy: ringState === ConnectLogic.Busy
        readonly property bool failed: ringState === ConnectLogic.Failed
        readonly property color tone: busy ? Brand.accent : failed ? Brand.danger : Brand.textMuted

        objectName: "connectRing"
        implicitWidth: diameter
        implicitHeight: diameter
        // An attempt under way ignores clicks and shows the plain pointer;
        // the fading ring of a connection takes none either.
        enabled: !busy && !logic.connected
        onTapped: logic.ringClicked()

        Item {
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.55)
                border.width: 4
                border.color: ring.busy ? Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.22)
                            : ring.failed ? Qt.rgba(Brand.danger.r, Brand.danger.g, Brand.danger.b, 0.5)
                            : "#FF2C2C2C"
            }

            // A quarter arc turning over the border while an attempt runs.
            ArcStroke {
                objectName: "connectSpinner"
                anchors.fill: parent
                visible: ring.busy
                color: Brand.accent
                strokeWidth: 4
                startAngle: -90
                sweepAngle: 80
                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 1100
                    loops: Animation.Infinite
                    running: ring.busy && view._onScreen
                }
            }

            ColumnLayout {
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 6
                KIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: ring.failed ? "error_outline" : "power_settings_new"
                    size: Math.round(ring.diameter * 0.26)
                    color: ring.tone
                }
                Text {
                    objectName: "connectRingLabel"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    text: Kit.tr(ring.busy ? "connect.connecting" : ring.failed ? "connect.retry" : "connect.connect")
                    color: ring.tone
                    font.family: Theme.fontFamily
                    font.pixelSize: Math.max(Theme.fontSizeBody, Math.round(ring.diameter * 0.09))
                    font.bold: true
                }
            }
        }
    }

    component ConnectChip: KFocusTap {
        objectName: "disconnectChip"
        Layout.preferredHeight: 52

        Rectangle {
            implicitWidth: chipRow.implicitWidth + 36
            implicitHeight: 52
            radius: height / 2
            color: Brand.accent

            RowLayout {
                id: chipRow
                anchors.centerIn: parent
                spacing: 6
                KIcon {
                    name: "power_settings_new"
                    size: 18
                    color: Brand.textOnAccent
                }
                Text {
                    textFormat: Text.PlainText
                    text: Kit.tr("connect.disconnect")
                    color: Brand.textOnAccent
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.bold: true
                }
            }
        }
    }

    // A caption over a one-line value, and a chevron; the whole box is clickable.
    component Csel: KFocusTap {
        id: selector

        property string caption: ""
        property string value: ""

        Rectangle {
            implicitHeight: 52
            implicitWidth: 160
            radius: Theme.radius
            color: Qt.rgba(Brand.panel.r, Brand.panel.g, Brand.panel.b, 0.92)
            border.width: 1
            border.color: Brand.line

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 10
                spacing: 8
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        text: selector.caption
                        color: Brand.textDim
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeSmall
                    }
                    Text {
                        objectName: "selectorValue"
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        text: selector.value
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody
                        font.weight: Font.DemiBold
                    }
                }
                KIcon {
                    name: "chevron_right"
                    size: 20
                    color: Brand.textDim
                }
            }
        }
    }

    component DelayCard: KCard {
        objectName: "delayCard"
        inset: true

        ColumnLayout {
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                SectionLabel {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: Kit.tr("connect.latencyLabel")
                }
                KPill {
                    objectName: "latencyPill"
                    text: logic.latencyText
                    kind: logic.connected ? KPill.Kind.Ok : KPill.Kind.Off
                    dot: logic.connected
                }
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                SpeedStat {
                    objectName: "downStat"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconName: "south"
                    iconColor: Brand.accent
                    value: logic.downRateText
                    caption: Kit.tr("connect.down")
                }
                SpeedStat {
                    objectName: "upStat"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    iconName: "north"
                    iconColor: Brand.info
                    value: logic.upRateText
                    caption: Kit.tr("connect.up")
                }
            }

            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: 72
                implicitHeight: 90

                SpeedChart {
                    objectName: "speedChart"
                    anchors.fill: parent
                    active: logic.connected
                    shown: view._onScreen
                    downRate: logic.downRate
                    upRate: logic.upRate
                    accentColor: Brand.accent
                    infoColor: Brand.info
                    lineColor: Brand.line
                }
                Text {
                    objectName: "chartHint"
                    anchors.fill: parent
                    visible: !logic.connected
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: Kit.tr("connect.chartHint")
                    color: Brand.textDim
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption
                }
            }
        }
    }

    // An icon, then the value over its caption.
    component SpeedStat: RowLayout {
        property string iconName: ""
        property color iconColor: Brand.text
        property string value: ""
        property string caption: ""

        spacing: 10
        KIcon {
            name: parent.iconName
            size: 22
            color: parent.iconColor
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Text {
                objectName: "speedValue"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                elide: Text.ElideRight
                text: parent.parent.value
                color: Brand.text
                font.family: Theme.numericFont.family
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                elide: Text.ElideRight
                text: parent.parent.caption
                color: Brand.textDim
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeSmall
            }
        }
    }

    component StatusCard: KCard {
        objectName: "statusCard"

        ColumnLayout {
            spacing: 0
            KvRow {
                objectName: "currentNodeRow"
                Layout.fillWidth: true
                key: Kit.tr("connect.currentNode")
                value: logic.currentNodeText
            }
            KvRow {
                objectName: "sessionRow"
                Layout.fillWidth: true
                key: Kit.tr("connect.sessionDuration")
                valueContent: Elapsed {
                    start: App.tunnel.connectedAt
                    horizontalAlignment: Text.AlignRight
                }
            }
            KvRow {
                objectName: "dataUsedRow"
                Layout.fillWidth: true
                key: Kit.tr("connect.dataUsed")
                value: logic.dataUsedText
            }
            KvRow {
                objectName: "planRow"
                Layout.fillWidth: true
                key: Kit.tr("connect.planExpiry")
                value: logic.planExpiryText
                isLast: true
            }
        }
    }

    // The running time since `start`, counted once a second while it is seen.
    component Elapsed: Text {
        id: elapsed

        property date start

        function _refresh() {
            text = logic.elapsedText(start)
        }

        objectName: "elapsed"
        textFormat: Text.PlainText
        color: Brand.text
        font.family: Theme.numericFont.family
        font.pixelSize: Theme.fontSizeCaption + 1
        onStartChanged: _refresh()
        Component.onCompleted: _refresh()

        Timer {
            interval: 1000
            repeat: true
            running: view._onScreen
            onTriggered: elapsed._refresh()
        }
    }
}
