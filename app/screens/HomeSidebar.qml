import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The home screen's sidebar on panel: the tunnel's status, the two groups of
// navigation rows with their badges and the signed-in user's block.
Rectangle {
    id: sidebar

    objectName: "sidebar"

    // The view shown now (see HomeScreen).
    property int selectedIndex: 0
    // The sidebar's texts about the user and the badges.
    required property HomeLogic logic

    // A row or the user block asks for the view with this index.
    signal select(int index)

    color: Brand.panel
    implicitWidth: 248

    // The rows in the order they are listed; `index` is the view they open.
    readonly property var _groups: [
        {caption: "nav.group.connect", rows: [
            {index: 0, label: "nav.home", icon: "power_settings_new"},
            {index: 1, label: "nav.nodes", icon: "hub"},
            {index: 2, label: "nav.routing", icon: "alt_route"}
        ]},
        {caption: "nav.group.account", rows: [
            {index: 3, label: "nav.subscription", icon: "card_membership", badge: "expiry"},
            {index: 6, label: "nav.messages", icon: "mail_outline", badge: "unread"},
            {index: 4, label: "nav.settings", icon: "settings", badge: ""},
            {index: 5, label: "nav.about", icon: "info_outline"}
        ]}
    ]

    function _badgeText(kind) {
        if (kind === "expiry")
            return logic.expiryBadge
        if (kind === "unread")
            return logic.unreadBadge
        return ""
    }

    // A caption over a group of rows: small letter-spaced capitals.
    component NavGroup: SectionLabel {
        Layout.leftMargin: 12
        Layout.topMargin: 14
        Layout.bottomMargin: 4
    }

    // One navigation row: icon, label and, when there is one, a badge.
    component NavItem: KFocusTap {
        id: row

        property int viewIndex: 0
        property string label: ""
        property string icon: ""
        // Empty: no badge.
        property string badge: ""
        property bool selected: false

        hoverEnabled: true
        Layout.fillWidth: true

        Rectangle {
            implicitHeight: 40
            radius: Theme.radiusSmall + 2
            color: row.selected ? Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.12)
                 : row.hovered ? Brand.surface : "transparent"

            // The selected row's bar on its left edge.
            Rectangle {
                visible: row.selected
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 3
                height: 18
                radius: 1.5
                color: Brand.accent
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 10
                spacing: 12

                KIcon {
                    name: row.icon
                    size: 19
                    color: row.selected ? Brand.accent : Brand.textDim
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: row.label
                    color: row.selected ? Brand.text : Brand.textMuted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    font.weight: row.selected ? Font.DemiBold : Font.Normal
                    elide: Text.ElideRight
                }
                KPill {
                    objectName: "navBadge"
                    visible: row.badge !== ""
                    text: row.badge
                    kind: KPill.Kind.Warn
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        SidebarStatus {
            Layout.fillWidth: true
            Layout.margins: 20
            Layout.bottomMargin: 18
            phase: App.tunnel ? App.tunnel.phase : TunnelPhase.Disconnected
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Brand.line
        }

        Flickable {
            id: navList
            objectName: "navList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: navColumn.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: navColumn
                x: 10
                y: 4
                width: navList.width - 20
                spacing: 2

                Repeater {
                    model: sidebar._groups
                    ColumnLayout {
                        id: group
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: 2

                        NavGroup {
                            text: Kit.tr(group.modelData.caption)
                        }
                        Repeater {
                            model: group.modelData.rows
                            NavItem {
                                required property var modelData
                                objectName: "navRow" + modelData.index
                                viewIndex: modelData.index
                                label: Kit.tr(modelData.label)
                                icon: modelData.icon
                                badge: sidebar._badgeText(modelData.badge ?? "")
                                selected: sidebar.selectedIndex === viewIndex
                                onTapped: sidebar.select(viewIndex)
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Brand.line
        }

        // The signed-in user; a click opens the settings.
        KFocusTap {
            id: userBlock
            objectName: "userBlock"
            Layout.fillWidth: true
            hoverEnabled: true
            onTapped: sidebar.select(4)

            Rectangle {
                implicitHeight: 68
                color: userBlock.hovered ? Brand.surface : "transparent"

                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 18
                    anchors.rightMargin: 14
                    spacing: 11

                    Rectangle {
                        implicitWidth: 36
                        implicitHeight: 36
                        radius: 18
                        color: Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.08)
                        border.width: 1.5
                        border.color: Brand.accent
                        Text {
                            objectName: "avatarLetter"
                            anchors.centerIn: parent
                            textFormat: Text.PlainText
                            text: sidebar.logic.avatarLetter
                            color: Brand.accent
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.bold: true
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            objectName: "displayName"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: sidebar.logic.displayName
                            color: Brand.text
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody
                            font.bold: true
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        Text {
                            objectName: "contactLine"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: sidebar.logic.contactLine
                            color: Brand.textDim
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeCaption
                            elide: Text.ElideRight
                            maximumLineCount: 1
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
    }
}
