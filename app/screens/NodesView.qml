import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The nodes view (index 1 of the home screen): the automatic selection and a
// grid of the service's nodes with search, region and favourite filters, the
// latency test and the pick of a node. The filter lives here; the nodes, their
// latencies and the choice are the tunnel controller's.
Item {
    id: view

    objectName: "nodesView"

    readonly property var tunnel: App.tunnel
    readonly property alias logic: logic

    NodesLogic {
        id: logic
        tunnel: App.tunnel
        onToast: key => Kit.showKToast(view, Kit.tr(key))
    }

    // A region's name in the current language; untranslated when it has none.
    function regionLabel(name) {
        App.locale.language // a dependency, so that labels follow language changes
        return App.locale.trRegion(name)
    }

    // After the first frame: the node list and its test, once per sign-in.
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
            spacing: 16

            ViewHeader {
                Layout.fillWidth: true
                eyebrow: "Network"
                title: Kit.tr("nodes.title")
                subtitle: Kit.tr("nodes.subtitle")
                trailing: KBtn {
                    objectName: "speedTestButton"
                    compact: true
                    iconName: "speed"
                    text: view.tunnel.testing ? Kit.tr("nodes.speedTesting") : Kit.tr("nodes.speedTest")
                    enabled: !view.tunnel.testing && view.tunnel.nodes.length > 0
                    onClicked: logic.testAll()
                }
            }

            // No nodes yet: loading, or why the list could not be loaded.
            KCenter {
                Layout.fillWidth: true
                Layout.preferredHeight: 240
                visible: view.tunnel.nodes.length === 0
                KSpinner {
                    objectName: "nodesLoading"
                    visible: view.tunnel.loadingNodes || view.tunnel.nodesError === ""
                    caption: Kit.tr("nodes.loadingNodes")
                }
                ColumnLayout {
                    objectName: "nodesError"
                    visible: !view.tunnel.loadingNodes && view.tunnel.nodesError !== ""
                    width: Math.min(420, column.width)
                    spacing: 10
                    KIcon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "cloud_off"
                        size: 40
                        color: Brand.textDim
                    }
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: view.tunnel.nodesError
                        color: Brand.textMuted
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                    }
                    KBtn {
                        objectName: "nodesRetry"
                        Layout.alignment: Qt.AlignHCenter
                        kind: KBtn.Kind.Secondary
                        compact: true
                        text: Kit.tr("nodes.retry")
                        onClicked: logic.reload()
                    }
                }
            }

            AutoCard {
                Layout.fillWidth: true
                visible: view.tunnel.nodes.length > 0 && view.tunnel.autoNode !== ""
            }

            Controls {
                Layout.fillWidth: true
                visible: view.tunnel.nodes.length > 0
            }

            RegionTabs {
                Layout.fillWidth: true
                visible: view.tunnel.nodes.length > 0
            }

            Flow {
                id: grid
                objectName: "nodeGrid"
                Layout.fillWidth: true
                visible: view.tunnel.nodes.length > 0 && logic.shownNodes.length > 0
                spacing: 12
                readonly property int cardWidth: logic.cardWidthFor(width)

                Repeater {
                    model: logic.shownNodes
                    NodeCard {
                        required property var modelData
                        node: modelData
                        width: grid.cardWidth
                    }
                }
            }

            Text {
                objectName: "nodesNoMatch"
                Layout.fillWidth: true
                Layout.topMargin: 40
                visible: view.tunnel.nodes.length > 0 && logic.shownNodes.length === 0
                textFormat: Text.PlainText
                text: Kit.tr("nodes.noMatch")
                color: Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    // A radio mark: filled accent when selected, an empty circle otherwise.
    component RadioMark: Rectangle {
        property bool on: false
        implicitWidth: 18
        implicitHeight: 18
        radius: 9
        color: "transparent"
        border.width: 2
        border.color: on ? Brand.accent : Brand.lineStrong
        Rectangle {
            anchors.centerIn: parent
            visible: parent.on
            width: 8
            height: 8
            radius: 4
            color: Brand.accent
        }
    }

    // The automatic selection: the fastest node, re-checked while connected.
    component AutoCard: KFocusTap {
        id: autoCard
        objectName: "autoCard"
        readonly property bool selected: view.tunnel.preferredNode === view.tunnel.autoNode
        readonly property string subtitle: {
            if (!selected || view.tunnel.phase !== TunnelPhase.Connected)
                return Kit.tr("nodes.autoSubtitle")
            if (view.tunnel.resolvedNode === "")
                return Kit.tr("nodes.autoResolving")
            return Kit.tr("nodes.currentNode", {resolved: view.tunnel.resolvedNode})
        }
        onTapped: logic.select(view.tunnel.autoNode)

        Rectangle {
            implicitHeight: autoRow.implicitHeight + 28
            radius: Theme.radius
            color: Brand.surface
            border.width: 1
            border.color: autoCard.selected ? Brand.accent : Brand.line

            RowLayout {
                id: autoRow
                anchors.fill: parent
                anchors.margins: 14
                spacing: 14
                Rectangle {
                    implicitWidth: 40
                    implicitHeight: 40
                    radius: Theme.radiusSmall
                    color: Brand.accentSoft
                    KIcon {
                        anchors.centerIn: parent
                        name: "auto_awesome"
                        size: 22
                        color: Brand.accent
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: Kit.tr("nodes.smartPick")
                        color: Brand.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeBody + 1
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "autoSubtitle"
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: autoCard.subtitle
                        color: Brand.textMuted
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.fontSizeCaption
                        elide: Text.ElideRight
                    }
                }
                RadioMark {
                    on: autoCard.selected
                }
            }
        }
    }

    // Search, reload and the all/favourites switch; below 460 px the search
    // box takes the free width.
    component Controls: RowLayout {
        id: controls
        readonly property bool narrow: width < 460
        spacing: 10

        TextField {
            id: search
            objectName: "nodeSearch"
            Layout.preferredWidth: controls.narrow ? -1 : 280
            Layout.fillWidth: controls.narrow
            text: logic.query
            onTextEdited: logic.query = text
            placeholderText: Kit.tr("nodes.searchHint")
            placeholderTextColor: Brand.textDim
            color: Brand.text
            selectionColor: Brand.accent
            selectedTextColor: Brand.textOnAccent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody - 1
            leftPadding: 34
            rightPadding: 10
            topPadding: 8
            bottomPadding: 8
            background: Rectangle {
                radius: Theme.radiusSmall
                color: Brand.panel
                border.width: 1
                border.color: search.activeFocus ? Brand.accent : Brand.lineStrong
                KIcon {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 10
                    name: "search"
                    size: 17
                    color: Brand.textDim
                }
            }
        }
        Item {
            Layout.fillWidth: !controls.narrow
        }
        KFocusTap {
            objectName: "reloadNodes"
            enabled: !view.tunnel.loadingNodes
            onTapped: logic.reload()
            Rectangle {
                implicitWidth: 34
                implicitHeight: 34
                radius: Theme.radiusSmall
                color: Brand.panel
                border.width: 1
                border.color: Brand.lineStrong
                KIcon {
                    anchors.centerIn: parent
                    visible: !view.tunnel.loadingNodes
                    name: "refresh"
                    size: 18
                    color: Brand.textMuted
                }
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: view.tunnel.loadingNodes
                    running: visible
                    implicitWidth: 16
                    implicitHeight: 16
                    palette.dark: Brand.accent
                }
            }
        }
        Rectangle {
            objectName: "nodesSegment"
            implicitWidth: segRow.implicitWidth + 6
            implicitHeight: 34
            radius: Theme.radiusSmall
            color: Brand.panel
            border.width: 1
            border.color: Brand.line
            Row {
                id: segRow
                anchors.centerIn: parent
                spacing: 2
                SegOption {
                    objectName: "segAll"
                    label: Kit.tr("nodes.all")
                    value: false
                }
                SegOption {
                    objectName: "segFavorites"
                    label: Kit.tr("nodes.favorites",
                                  {count: view.tunnel.favoriteCount >= 1 ? String(view.tunnel.favoriteCount) : ""}).trim()
                    value: true
                }
            }
        }
    }

    // One option of the all/favourites switch.
    component SegOption: KFocusTap {
        id: option
        property string label: ""
        property bool value: false
        readonly property bool selected: logic.favoritesOnly === value
        onTapped: logic.favoritesOnly = value
        Rectangle {
            implicitWidth: optionText.implicitWidth + 22
            implicitHeight: 28
            radius: Theme.radiusSmall - 2
            color: option.selected ? Brand.accentSoft : "transparent"
            border.width: option.selected ? 1 : 0
            border.color: Brand.accent
            Text {
                id: optionText
                anchors.centerIn: parent
                textFormat: Text.PlainText
                text: option.label
                color: option.selected ? Brand.accent : Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption + 1
                font.weight: Font.DemiBold
            }
        }
    }

    // "All", then a tab per region, most nodes first, split by "|".
    component RegionTabs: Flow {
        objectName: "regionTabs"
        spacing: 10
        RegionTab {
            objectName: "regionTab_all"
            label: Kit.tr("nodes.all")
            value: ""
        }
        Repeater {
            model: logic.regions
            Row {
                required property string modelData
                spacing: 10
                Text {
                    textFormat: Text.PlainText
                    text: "|"
                    color: Brand.line
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                }
                RegionTab {
                    objectName: "regionTab_" + modelData
                    label: view.regionLabel(modelData)
                    value: modelData
                }
            }
        }
    }

    component RegionTab: KFocusTap {
        id: tab
        property string label: ""
        property string value: ""
        readonly property bool selected: logic.regionFilter === value
        onTapped: logic.regionFilter = value
        Text {
            textFormat: Text.PlainText
            text: tab.label
            color: tab.selected ? Brand.accent : Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeBody
            font.weight: tab.selected ? Font.Bold : Font.Medium
        }
    }

    // A node: flag and star, tag, region, latency and the radio mark. A click
    // anywhere but on the star picks the node.
    component NodeCard: Rectangle {
        id: card
        property var node: ({})
        objectName: "nodeCard_" + node.tag
        implicitHeight: cardColumn.implicitHeight + 28
        radius: Theme.radius
        color: Brand.surface
        border.width: 1
        border.color: card.node.selected ? Brand.accent : Brand.line

        TapHandler {
            onTapped: point => {
                const onStar = star.mapFromItem(card, point.position)
                if (!star.contains(onStar))
                    logic.select(card.node.tag)
            }
        }
        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }

        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 14
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: card.node.flag
                    font.pixelSize: 22
                }
                FavStar {
                    id: star
                    tag: card.node.tag
                    favorite: card.node.favorite
                }
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: card.node.tag
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.bold: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: view.regionLabel(card.node.region)
                color: Brand.textMuted
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption
                elide: Text.ElideRight
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 4
                DelayPill {
                    pill: card.node.pill
                    latency: card.node.latency ?? 0
                }
                Item {
                    Layout.fillWidth: true
                }
                RadioMark {
                    on: card.node.selected
                }
            }
        }
    }

    // The latency of a node in one of its six looks.
    component DelayPill: Item {
        id: delay
        property int pill: NodesLogic.Untested
        property int latency: 0
        objectName: "delayPill"
        implicitWidth: pill === NodesLogic.Spinner ? 14 : chip.implicitWidth
        implicitHeight: Math.max(14, chip.implicitHeight)
        BusyIndicator {
            anchors.verticalCenter: parent.verticalCenter
            visible: delay.pill === NodesLogic.Spinner
            running: visible
            width: 14
            height: 14
            padding: 0
            palette.dark: Brand.accent
        }
        KPill {
            id: chip
            anchors.verticalCenter: parent.verticalCenter
            visible: delay.pill !== NodesLogic.Spinner
            text: delay.pill === NodesLogic.Untested ? "— ms"
                : delay.pill === NodesLogic.Failed ? Kit.tr("nodes.timeout")
                : delay.latency + "ms"
            kind: delay.pill === NodesLogic.Fast ? KPill.Kind.Ok
                : delay.pill === NodesLogic.Medium ? KPill.Kind.Neutral
                : delay.pill === NodesLogic.Untested ? KPill.Kind.Off
                : KPill.Kind.Warn
            dot: delay.pill === NodesLogic.Fast
        }
    }

    // A favourite's star: filled accent, or an outline in textDim.
    component FavStar: KFocusTap {
        property string tag: ""
        property bool favorite: false
        objectName: "favStar_" + tag
        onTapped: logic.toggleFavorite(tag)
        KIcon {
            name: parent.favorite ? "star" : "star_border"
            size: 20
            color: parent.favorite ? Brand.accent : Brand.textDim
        }
    }
}
