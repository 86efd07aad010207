import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components

// Every piece of the kit on one page, for a look at spacing and colours.
Rectangle {
    id: page
    width: 900
    height: 760
    color: Brand.page

    function openConfirm() {
        Kit.showKConfirm(page, Kit.tr("sub.logout"), Kit.tr("sub.logoutConfirm"), Kit.tr("sub.logout"), "logout", true)
    }
    function openAlert() {
        Kit.showKAlert(page, Kit.tr("tunnelErr.network") + " (E-NET)", Kit.tr("tunnel.kernelStartFailed"))
    }
    function toast() {
        Kit.showKToast(page, Kit.tr("sub.refreshed"))
    }
    function hideToast() {
        const messenger = Kit.messengerOf(page)
        if (messenger.current)
            messenger.current.hide()
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 28

        ColumnLayout {
            Layout.preferredWidth: 400
            Layout.alignment: Qt.AlignTop
            spacing: 16

            ViewHeader {
                Layout.fillWidth: true
                eyebrow: "Account"
                title: Kit.tr("sub.title")
                subtitle: Kit.tr("sub.currentPlan")
                trailing: Component { KBtn { compact: true; kind: KBtn.Kind.Secondary; iconName: "refresh"; text: Kit.tr("sub.refresh") } }
            }

            SectionLabel { text: "Buttons" }
            Flow {
                Layout.fillWidth: true
                spacing: 10
                KBtn { text: Kit.tr("sub.renewUpgrade") }
                KBtn { text: Kit.tr("sub.renewUpgrade"); kind: KBtn.Kind.Secondary }
                KBtn { text: Kit.tr("sub.logout"); kind: KBtn.Kind.Danger; iconName: "logout" }
                KBtn { text: Kit.tr("sub.refresh"); enabled: false }
                KBtn { text: Kit.tr("dialog.confirm"); compact: true }
            }
            KBtn { block: true; text: Kit.tr("login.title"); iconName: "open_in_new" }

            SectionLabel { text: "Pills" }
            Row {
                spacing: 8
                KPill { text: Kit.tr("sub.statusActive"); kind: KPill.Kind.Ok; dot: true }
                KPill { text: Kit.tr("sub.statusGrace"); kind: KPill.Kind.Warn }
                KPill { text: Kit.tr("sub.statusExpired"); kind: KPill.Kind.Off }
                KPill { text: "128 ms"; kind: KPill.Kind.Neutral; dot: true }
            }

            SectionLabel { text: "Fields" }
            KField {
                Layout.fillWidth: true
                label: "E-mail"
                hint: "name@example.com"
            }
            KField {
                Layout.fillWidth: true
                label: "Password"
                text: "secret"
                obscure: true
                trailingIcon: "visibility"
            }
            KCheckbox { Layout.fillWidth: true; text: Kit.tr("window.rememberChoice"); checked: true }
            KCheckbox {
                Layout.fillWidth: true
                richLabel: Component {
                    Text {
                        text: Kit.tr("register.agreePrefix") + '<a href="terms">Terms</a>' + Kit.tr("register.and") + '<a href="privacy">Privacy</a>'
                        textFormat: Text.StyledText
                        linkColor: Brand.accent
                        color: Brand.textMuted
                        wrapMode: Text.Wrap
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption + 1
                    }
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 16

            KCard {
                Layout.fillWidth: true
                highlighted: true
                ColumnLayout {
                    spacing: 0
                    KvRow { Layout.fillWidth: true; key: Kit.tr("sub.currentPlan"); value: "Pro · 5" }
                    KvRow { Layout.fillWidth: true; key: Kit.tr("sub.expiryLabel"); value: "2027-01-31 · 46" }
                    KvRow {
                        Layout.fillWidth: true
                        key: Kit.tr("sub.autoRenew")
                        valueContent: Component { Item { implicitHeight: p.implicitHeight; KPill { id: p; anchors.right: parent.right; text: Kit.tr("sub.autoRenewOff"); kind: KPill.Kind.Off } } }
                    }
                    KvRow { Layout.fillWidth: true; key: Kit.tr("sub.deviceManagement"); value: "Laptop · Desktop · Phone · Tablet · Work laptop · Home server · Living-room TV · Spare phone" }
                    KvRow { Layout.fillWidth: true; key: Kit.tr("sub.nodeLevel"); isLast: true }
                }
            }
            KCard {
                Layout.fillWidth: true
                inset: true
                RowLayout {
                    spacing: 14
                    KLogo { size: 15 }
                    KLogo { size: 42 }
                    KLogo { size: 96 }
                    ColumnLayout {
                        Text { text: Kit.tr("about.product"); color: Brand.text; font.family: Theme.fontFamily; font.pixelSize: 18; font.bold: true }
                        VersionLine {}
                    }
                }
            }
            KFocusTap {
                id: tap
                Text { text: "KFocusTap"; color: Brand.text; padding: 6; font.family: Theme.fontFamily }
            }
            KSpinner { Layout.alignment: Qt.AlignHCenter; caption: Kit.tr("nodes.loadingNodes") }
        }
    }

    Component.onCompleted: tap.forceActiveFocus(Qt.TabFocusReason)
}
