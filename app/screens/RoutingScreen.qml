import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The routing view (index 2 of the home screen): which of the service's
// categories go through the tunnel, grouped in tabs, with select-all, the
// recommended defaults and, while the running tunnel was started with another
// selection, the offer to reconnect. The selection is the tunnel controller's.
Item {
    id: view

    objectName: "routingView"

    readonly property var tunnel: App.tunnel
    readonly property alias logic: logic

    RoutingLogic {
        id: logic
        app: App
        onRestored: Kit.showKToast(view, Kit.tr("routing.restoreDefaultDone"))
    }

    // After the first frame: the categories, when none are loaded.
    readonly property var _window: Window.window
    property bool _prepared: false
    function _prepareOnce() {
        if (_prepared || !_window)
            return
        _prepared = true
        logic.prepare()
    }
    on_WindowChanged: _prepareOnce()
    Component.onCompleted: _prepareOnce()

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
            spacing: 18

            ViewHeader {
                Layout.fillWidth: true
                eyebrow: "ROUTING"
                title: Kit.tr("routing.title")
                subtitle: Kit.tr("routing.subtitle")
            }

            ColumnLayout {
                id: picker
                objectName: "categoryPicker"
                Layout.fillWidth: true
                Layout.maximumWidth: 680
                spacing: 12

                // The tabs (two groups or more), restore-default and select-all.
                RowLayout {
                    objectName: "pickerTopRow"
                    Layout.fillWidth: true
                    visible: logic.picker === RoutingLogic.Full
                    spacing: 8

                    Flickable {
                        Layout.fillWidth: true
                        Layout.preferredHeight: tabRow.implicitHeight
                        contentWidth: tabRow.implicitWidth
                        flickableDirection: Flickable.HorizontalFlick
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        Row {
                            id: tabRow
                            spacing: 8
                            Repeater {
                                model: logic.tabs
                                GroupTab {
                                    required property var modelData
                                    required property int index
                                    objectName: "groupTab_" + index
                                    label: modelData.label
                                    count: modelData.count
                                    selected: index === logic.shownIndex
                                    onTapped: logic.tabIndex = index
                                }
                            }
                        }
                    }
                    KBtn {
                        objectName: "restoreDefault"
                        kind: KBtn.Kind.Secondary
                        compact: true
                        text: Kit.tr("routing.restoreDefault")
                        onClicked: logic.restoreDefault()
                    }
                    KBtn {
                        objectName: "bulkSelect"
                        kind: KBtn.Kind.Secondary
                        compact: true
                        enabled: logic.bulkEnabled
                        text: logic.bulkDeselects ? Kit.tr("routing.deselectAll") : Kit.tr("routing.selectAll")
                        onClicked: logic.bulk()
                    }
                }

                // The framed box: a spinner, the error, the empty text or the rows.
                Rectangle {
                    objectName: "categoryBox"
                    Layout.fillWidth: true
                    implicitHeight: boxContent.implicitHeight + 8
                    radius: Theme.radius
                    color: Brand.surface
                    border.width: 1
                    border.color: Brand.line

                    ColumnLayout {
                        id: boxContent
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.margins: 4
                        spacing: 0

                        BusyIndicator {
                            objectName: "categoriesLoading"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.margins: 20
                            visible: logic.picker === RoutingLogic.Loading
                            running: visible
                            implicitWidth: 22
                            implicitHeight: 22
                            palette.dark: Brand.accent
                        }
                        RowLayout {
                            objectName: "categoriesError"
                            Layout.fillWidth: true
                            Layout.margins: 16
                            visible: logic.picker === RoutingLogic.Failed
                            spacing: 10
                            KIcon {
                                name: "info_outline"
                                color: Brand.textMuted
                            }
                            Text {
                                Layout.fillWidth: true
                                textFormat: Text.PlainText
                                text: view.tunnel.categoriesError
                                color: Brand.textMuted
                                font.family: Theme.fontFamily
                                font.pixelSize: Theme.fontSizeBody
                                wrapMode: Text.Wrap
                            }
                            KBtn {
                                objectName: "categoriesRetry"
                                kind: KBtn.Kind.Secondary
                                compact: true
                                text: Kit.tr("routing.retry")
                                onClicked: logic.retry()
                            }
                        }
                        Text {
                            objectName: "noCategories"
                            Layout.fillWidth: true
                            Layout.margins: 16
                            visible: logic.picker === RoutingLogic.Empty
                            textFormat: Text.PlainText
                            text: Kit.tr("routing.noCategories")
                            color: Brand.textMuted
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody
                        }
                        Repeater {
                            model: logic.picker === RoutingLogic.Full ? logic.rows : []
                            CategoryRow {
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                row: modelData
                                divider: index > 0
                            }
                        }
                    }
                }

                ReconnectNotice {
                    Layout.fillWidth: true
                    visible: view.tunnel.needsReconnect
                }
            }
        }
    }

    // A capsule with the group's label and the number of its selected members.
    component GroupTab: KFocusTap {
        id: tab
        property string label: ""
        property int count: 0
        property bool selected: false
        Rectangle {
            implicitWidth: tabContent.implicitWidth + 26
            implicitHeight: 30
            radius: height / 2
            color: tab.selected ? Brand.accentSoft : Brand.panel
            border.width: 1
            border.color: tab.selected ? Brand.accent : Brand.line
            Row {
                id: tabContent
                anchors.centerIn: parent
                spacing: 6
                Text {
                    textFormat: Text.PlainText
                    text: tab.label
                    color: tab.selected ? Brand.accent : Brand.textMuted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "groupCount"
                    visible: tab.count > 0
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: tab.count
                    color: tab.selected ? Brand.accent : Brand.textDim
                    font.family: Theme.numericFont.family
                    font.pixelSize: Theme.fontSizeSmall
                }
            }
        }
    }

    // A category: its name, a pill or its rule count, and a switch that only
    // shows the state. Locked rows are dimmed and do not react.
    component CategoryRow: Item {
        id: categoryRow
        property var row: ({})
        property bool divider: false
        objectName: "categoryRow_" + row.key
        implicitHeight: 50

        Rectangle {
            visible: categoryRow.divider
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            height: 1
            color: Brand.line
        }
        TapHandler {
            enabled: !categoryRow.row.locked
            onTapped: logic.toggle(categoryRow.row.key)
        }
        HoverHandler {
            enabled: !categoryRow.row.locked
            cursorShape: Qt.PointingHandCursor
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            spacing: 10
            // Its own width, shrinking with an ellipsis only when the row is short.
            Text {
                Layout.maximumWidth: implicitWidth
                Layout.minimumWidth: 0
                textFormat: Text.PlainText
                text: categoryRow.row.name
                color: categoryRow.row.locked ? Brand.textDim : Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            KPill {
                objectName: "lockedPill"
                visible: categoryRow.row.badge === RoutingLogic.Locked
                text: Kit.tr("routing.upgradeUnlock")
                kind: KPill.Kind.Warn
            }
            Text {
                objectName: "ruleBadge"
                visible: categoryRow.row.badge === RoutingLogic.RuleSet || categoryRow.row.badge === RoutingLogic.MatchCount
                textFormat: Text.PlainText
                text: categoryRow.row.badge === RoutingLogic.RuleSet ? Kit.tr("routing.ruleSet")
                    : Kit.tr("routing.matchCount", {count: categoryRow.row.count})
                color: Brand.textDim
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption
            }
            Item {
                Layout.fillWidth: true
            }
            // Drawn like the settings view's switches, disabled when locked.
            Rectangle {
                objectName: "categorySwitch"
                readonly property bool on: categoryRow.row.on
                implicitWidth: 40
                implicitHeight: 22
                radius: height / 2
                opacity: categoryRow.row.locked ? 0.4 : 1
                color: on ? Brand.accent : Brand.surface
                border.width: on ? 0 : 1
                border.color: Brand.lineStrong
                Rectangle {
                    width: 16
                    height: 16
                    radius: 8
                    anchors.verticalCenter: parent.verticalCenter
                    x: parent.on ? parent.width - width - 3 : 3
                    color: parent.on ? Brand.text : Brand.textDim
                }
            }
        }
    }

    // The selection differs from the running tunnel's: reconnect to apply it.
    component ReconnectNotice: Rectangle {
        objectName: "reconnectNotice"
        implicitHeight: noticeRow.implicitHeight + 24
        radius: Theme.radius
        color: Brand.accentSoft
        border.width: 1
        border.color: Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.35)
        RowLayout {
            id: noticeRow
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
            KIcon {
                name: "sync"
                color: Brand.accent
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: Kit.tr("routing.reconnectNotice")
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody - 1
                wrapMode: Text.Wrap
            }
            KBtn {
                objectName: "reconnectNow"
                compact: true
                text: Kit.tr("routing.reconnectNow")
                onClicked: logic.reconnect()
            }
        }
    }
}
