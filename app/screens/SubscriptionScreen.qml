import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The subscription view (index 3 of the home screen): the plan with its
// status, expiry and renewal, the plan's limits and this month's usage,
// renewing in the browser and the device list. It shows what the application
// state holds; only its refresh button reloads.
Item {
    id: view

    objectName: "subscriptionView"

    readonly property alias logic: logic

    SubscriptionLogic {
        id: logic
        objectName: "subscriptionLogic"
        app: App
        onToast: text => Kit.showKToast(view, text)
    }

    PurchaseHandoff {
        id: purchase
        objectName: "subscriptionPurchase"
        context: view
    }

    Flickable {
        id: scroller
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
            spacing: 16

            ViewHeader {
                Layout.fillWidth: true
                eyebrow: "Account"
                title: Kit.tr("sub.title")
                trailing: KBtn {
                    objectName: "refreshButton"
                    kind: KBtn.Kind.Secondary
                    compact: true
                    iconName: "refresh"
                    text: logic.refreshing ? Kit.tr("update.checking") : Kit.tr("sub.refresh")
                    enabled: !logic.refreshing
                    onClicked: logic.refresh()
                }
            }

            // Side by side, equally wide and equally tall, from 720 px on;
            // else the plan card above the quota card.
            GridLayout {
                id: cards
                objectName: "subscriptionCards"
                readonly property bool sideBySide: width >= 720
                Layout.fillWidth: true
                columns: sideBySide ? 2 : 1
                columnSpacing: 16
                rowSpacing: 16

                PlanCard {
                    id: planCard
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: cards.sideBySide
                                            ? Math.max(implicitHeight, quotaCard.implicitHeight) : implicitHeight
                }
                QuotaCard {
                    id: quotaCard
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: cards.sideBySide
                                            ? Math.max(implicitHeight, planCard.implicitHeight) : implicitHeight
                }
            }
        }
    }

    component PlanCard: KCard {
        objectName: "planCard"
        highlighted: logic.planActive

        ColumnLayout {
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                spacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    SectionLabel {
                        Layout.fillWidth: true
                        text: Kit.tr("sub.currentPlan")
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "planLine"
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: logic.planLine
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: 22
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                }
                KPill {
                    objectName: "planStatusPill"
                    Layout.alignment: Qt.AlignTop
                    text: logic.statusText
                    kind: [KPill.Kind.Ok, KPill.Kind.Warn, KPill.Kind.Off][logic.statusTone]
                }
            }
            KvRow {
                objectName: "expiryRow"
                Layout.fillWidth: true
                key: Kit.tr("sub.expiryLabel")
                value: logic.expiryText
            }
            KvRow {
                objectName: "autoRenewRow"
                Layout.fillWidth: true
                key: Kit.tr("sub.autoRenew")
                value: logic.autoRenewText
                isLast: true
            }
            // Side by side the card's free height goes here, so that the
            // buttons sit at its bottom edge.
            Item {
                Layout.fillHeight: true
                Layout.minimumHeight: 12
            }
            ManagedNotice {
                Layout.fillWidth: true
                Layout.bottomMargin: 12
                visible: logic.lockedProvider !== ""
                text: logic.lockedNotice
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                KBtn {
                    objectName: "renewButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KBtn.Kind.Primary
                    text: Kit.tr("sub.renewUpgrade")
                    enabled: logic.lockedProvider === "" && !purchase.busy
                    onClicked: purchase.openBilling()
                }
                KBtn {
                    objectName: "deviceManagementButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    kind: KBtn.Kind.Secondary
                    text: Kit.tr("sub.deviceManagement")
                    onClicked: Navigator.push(Qt.resolvedUrl("DevicesTab.qml"))
                }
            }
        }
    }

    component QuotaCard: KCard {
        objectName: "quotaCard"

        ColumnLayout {
            spacing: 0

            UsageHeadline {
                objectName: "usageHeadline"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                entitlement: App.appState.entitlement
                usage: App.appState.usage
            }
            KvRow {
                objectName: "speedRow"
                Layout.fillWidth: true
                key: Kit.tr("sub.speedLabel")
                value: logic.speedText
            }
            KvRow {
                objectName: "deviceLimitRow"
                Layout.fillWidth: true
                key: Kit.tr("sub.deviceLimitLabel")
                value: logic.deviceLimitText
            }
            KvRow {
                objectName: "nodeLevelRow"
                Layout.fillWidth: true
                key: Kit.tr("sub.nodeLevel")
                value: logic.nodeLevelText
                isLast: true
            }
            Item {
                Layout.fillHeight: true
            }
        }
    }

    // Why purchasing is disabled for a plan an outside store renews.
    component ManagedNotice: Rectangle {
        property alias text: noticeText.text

        objectName: "managedNotice"
        implicitHeight: noticeRow.implicitHeight + 24
        radius: Theme.radius
        color: Brand.warnSoft
        border.width: 1
        border.color: Qt.rgba(Brand.warn.r, Brand.warn.g, Brand.warn.b, 0.35)

        RowLayout {
            id: noticeRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            KIcon {
                Layout.alignment: Qt.AlignTop
                name: "info_outline"
                size: 18
                color: Brand.warn
            }
            Text {
                id: noticeText
                objectName: "managedNoticeText"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                color: Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption + 1
                wrapMode: Text.Wrap
            }
        }
    }
}
