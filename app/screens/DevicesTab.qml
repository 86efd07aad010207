import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The device list, pushed from the subscription view as a full page: the
// devices that count toward the plan's limit, this one marked, every other
// one with a button that takes it offline after a confirmation.
Rectangle {
    id: page

    objectName: "devicesPage"
    color: Brand.page

    readonly property alias logic: logic

    DevicesLogic {
        id: logic
        objectName: "devicesLogic"
        app: App
    }
    Component.onCompleted: logic.reload()

    // Answers that arrive after the page has gone touch nothing.
    readonly property var _life: ({mounted: true})
    Component.onDestruction: _life.mounted = false

    function _kick(device) {
        const life = _life
        return Kit.showKConfirm(page, Kit.tr("devices.kickTitle"),
                                Kit.tr("devices.kickMessage", {name: device.name}),
                                Kit.tr("devices.kickConfirm"), "logout", true)
            .then(confirmed => {
                if (confirmed && life.mounted)
                    logic.kick(device.id, Kit.messengerOf(page))
            })
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        anchors.topMargin: 24
        spacing: 20

        // The head: back, the titles, refresh.
        RowLayout {
            Layout.fillWidth: true
            spacing: 16

            PageIconButton {
                objectName: "backButton"
                Layout.alignment: Qt.AlignTop
                icon: "arrow_back"
                onTapped: Navigator.pop()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                SectionLabel {
                    text: "Devices"
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: Kit.tr("devices.title")
                    color: Brand.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeTitle - 4
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "devicesDescription"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: logic.headerDescription
                    color: Brand.textDim
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                    wrapMode: Text.Wrap
                }
            }
            PageIconButton {
                objectName: "devicesRefresh"
                Layout.alignment: Qt.AlignTop
                icon: "refresh"
                onTapped: logic.reload()
            }
        }

        // The body, from the state of the list request.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "devicesSpinner"
                anchors.centerIn: parent
                visible: logic.body === DevicesLogic.Waiting
                running: visible
                implicitWidth: 36
                implicitHeight: 36
                palette.dark: Brand.accent
            }
            CenterState {
                objectName: "devicesFailed"
                visible: logic.body === DevicesLogic.Failed
                icon: "cloud_off"
                text: logic.loadError
                KBtn {
                    objectName: "devicesRetry"
                    Layout.alignment: Qt.AlignHCenter
                    kind: KBtn.Kind.Secondary
                    compact: true
                    text: Kit.tr("devices.retry")
                    onClicked: logic.reload()
                }
            }
            CenterState {
                objectName: "devicesEmpty"
                visible: logic.body === DevicesLogic.Empty
                icon: "devices_other"
                text: Kit.tr("devices.emptyDevices")
            }
            ListView {
                id: list
                objectName: "deviceList"
                anchors.fill: parent
                visible: logic.body === DevicesLogic.List
                clip: true
                spacing: 10
                bottomMargin: 24
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                model: logic.devices
                delegate: DeviceCard {
                    required property var modelData
                    required property int index
                    objectName: "deviceCard" + index
                    width: list.width
                    device: modelData
                }
            }
        }
    }

    component DeviceCard: KCard {
        id: card

        property var device: ({})

        RowLayout {
            spacing: 14

            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 40
                implicitHeight: 40
                radius: 10
                color: Brand.accentSoft
                border.width: 1
                border.color: Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.35)
                KIcon {
                    objectName: "deviceIcon"
                    anchors.centerIn: parent
                    name: card.device.icon
                    size: 20
                    color: Brand.accent
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Text {
                        objectName: "deviceName"
                        Layout.fillWidth: implicitWidth > width
                        Layout.maximumWidth: implicitWidth
                        textFormat: Text.PlainText
                        text: card.device.name
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody
                        font.bold: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Rectangle {
                        objectName: "thisDeviceTag"
                        visible: card.device.own
                        implicitWidth: tagText.implicitWidth + 12
                        implicitHeight: tagText.implicitHeight + 4
                        radius: 4
                        color: Brand.accentSoft
                        Text {
                            id: tagText
                            anchors.centerIn: parent
                            textFormat: Text.PlainText
                            text: Kit.tr("devices.thisDevice")
                            color: Brand.accent
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeSmall
                            font.bold: true
                        }
                    }
                    Item { Layout.fillWidth: true }
                }
                Text {
                    objectName: "deviceDetail"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: card.device.detail
                    color: Brand.textDim
                    font.family: Theme.numericFont.family
                    font.pixelSize: Theme.fontSizeCaption
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "deviceActiveAt"
                    Layout.fillWidth: true
                    visible: text !== ""
                    textFormat: Text.PlainText
                    text: card.device.activeAt
                    color: Brand.textDim
                    font.family: Theme.numericFont.family
                    font.pixelSize: Theme.fontSizeCaption
                    elide: Text.ElideRight
                }
            }
            Text {
                objectName: "selfHint"
                visible: card.device.own
                textFormat: Text.PlainText
                text: Kit.tr("devices.selfHint")
                color: Brand.textDim
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption
            }
            KBtn {
                objectName: "kickButton"
                visible: !card.device.own
                kind: KBtn.Kind.Danger
                compact: true
                text: Kit.tr("devices.kickConfirm")
                enabled: !logic.busy
                onClicked: page._kick(card.device)
            }
        }
    }

    // An icon, a text and an optional button, centred in the body.
    component CenterState: ColumnLayout {
        id: centerState

        property string icon: ""
        property string text: ""

        anchors.centerIn: parent
        width: Math.min(parent.width, 420)
        spacing: 14

        KIcon {
            Layout.alignment: Qt.AlignHCenter
            name: centerState.icon
            size: 48
            color: Brand.textDim
        }
        Text {
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: centerState.text
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }
}
