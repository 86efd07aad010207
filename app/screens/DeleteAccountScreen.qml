import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The account deletion page, pushed from the settings view: what deleting
// means and, for a plan Apple renews, that Apple's charges go on until the
// subscription is canceled there. The button deletes at once and signs out.
Rectangle {
    id: page

    // Where Apple's subscriptions are managed.
    readonly property string appleSubscriptionsUrl: "https://apps.apple.com/account/subscriptions"

    objectName: "deleteAccountPage"
    color: Brand.page

    DeleteAccountLogic {
        id: logic
        objectName: "deleteAccountLogic"
        app: App
        onFinished: Navigator.popToRoot()
    }

    readonly property alias logic: logic

    // The top bar.
    RowLayout {
        id: topBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 24
        spacing: 16

        PageIconButton {
            objectName: "backButton"
            icon: "arrow_back"
            enabled: !logic.busy
            onTapped: Navigator.pop()
        }
        Text {
            objectName: "pageTitle"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            text: Kit.tr("delacc.title")
            color: Brand.text
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeTitle - 6
            font.bold: true
            elide: Text.ElideRight
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.topMargin: topBar.y + topBar.height + 16
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(520, flick.width - 48)
            x: (flick.width - width) / 2
            y: 8
            spacing: 16

            KCard {
                objectName: "whatHappensCard"
                Layout.fillWidth: true

                ColumnLayout {
                    spacing: 10
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: Kit.tr("delacc.whatHappens")
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody
                        font.weight: Font.DemiBold
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: ["delacc.b1", "delacc.b2", "delacc.b3", "delacc.b4"]
                        delegate: Bullet {
                            required property string modelData
                            Layout.fillWidth: true
                            text: Kit.tr(modelData)
                        }
                    }
                }
            }

            KCard {
                objectName: "appleCard"
                Layout.fillWidth: true
                visible: logic.appleAutoRenew

                ColumnLayout {
                    spacing: 10
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        KIcon {
                            name: "warning_amber"
                            size: 20
                            color: Brand.warn
                        }
                        Text {
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: Kit.tr("delacc.appleTitle")
                            color: Brand.warn
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody
                            font.bold: true
                            wrapMode: Text.Wrap
                        }
                    }
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: Kit.tr("delacc.appleBody")
                        color: Brand.textMuted
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption + 1
                        wrapMode: Text.Wrap
                    }
                    KBtn {
                        objectName: "manageSubscriptionButton"
                        kind: KBtn.Kind.Secondary
                        compact: true
                        iconName: "open_in_new"
                        text: Kit.tr("delacc.manageSub")
                        onClicked: App.openUrl(page.appleSubscriptionsUrl)
                    }
                }
            }

            KCheckbox {
                objectName: "ackCheckbox"
                Layout.fillWidth: true
                visible: logic.appleAutoRenew
                checked: logic.acknowledged
                text: Kit.tr("delacc.ack")
                onToggled: value => logic.acknowledged = value
            }

            AuthError {
                text: logic.error
            }

            KBtn {
                objectName: "deleteButton"
                kind: KBtn.Kind.Danger
                block: true
                text: Kit.tr(logic.busy ? "delacc.working" : "delacc.confirm")
                enabled: logic.canDelete
                onClicked: logic.submit()
            }
        }
    }

    // One line of the list: a dot and the wrapped text.
    component Bullet: RowLayout {
        property alias text: bulletText.text

        spacing: 8
        Text {
            Layout.alignment: Qt.AlignTop
            textFormat: Text.PlainText
            text: "·"
            color: Brand.textDim
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            font.bold: true
        }
        Text {
            id: bulletText
            Layout.fillWidth: true
            textFormat: Text.PlainText
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeCaption + 1
            wrapMode: Text.Wrap
        }
    }
}
