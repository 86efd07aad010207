import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The messages view (index 6 of the home screen): the service's announcements
// and the user's inbox under two tabs, each item opened in a dialog. The lists,
// the tab and the loads are the home screen's MessagesLogic, which loads them
// after the first frame whether or not this view is shown.
Item {
    id: view

    objectName: "messagesView"

    required property MessagesLogic logic

    Connections {
        target: view.logic
        function onToast(key) {
            Kit.showKToast(view, Kit.tr(key))
        }
    }

    // Shows the message; once its dialog has closed, an unread one is marked read.
    function _openMessage(row) {
        const logic = view.logic
        Kit.showKAlert(view, row.dialogBody, row.title, "mail", Brand.accent).then(() => {
            if (logic)
                logic.markRead(row.id)
        })
    }

    function _openAnnouncement(row) {
        Kit.showKAlert(view, row.dialogBody, row.title, row.pinned ? "push_pin" : "campaign",
                       row.pinned ? Brand.warn : Brand.accent)
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 32
        anchors.rightMargin: 32
        anchors.topMargin: 28
        anchors.bottomMargin: 28
        spacing: 18

        ViewHeader {
            Layout.fillWidth: true
            eyebrow: "Inbox"
            title: Kit.tr("messages.title")
            trailing: Row {
                spacing: 8
                KBtn {
                    objectName: "markAllRead"
                    visible: view.logic.canMarkAllRead
                    kind: KBtn.Kind.Secondary
                    compact: true
                    text: Kit.tr("messages.markAllRead")
                    onClicked: view.logic.markAllRead()
                }
                KBtn {
                    objectName: "messagesRefresh"
                    kind: KBtn.Kind.Secondary
                    compact: true
                    iconName: "refresh"
                    text: Kit.tr("messages.refresh")
                    onClicked: view.logic.load()
                }
            }
        }

        Row {
            spacing: 8
            MessagesTab {
                objectName: "tabAnnouncements"
                label: Kit.tr("messages.tabAnnouncements")
                count: view.logic.announcementCount
                selected: view.logic.tab === MessagesLogic.Announcements
                onTapped: view.logic.tab = MessagesLogic.Announcements
            }
            MessagesTab {
                objectName: "tabInbox"
                label: Kit.tr("messages.tabInbox")
                count: view.logic.inboxCount
                warn: true
                selected: view.logic.tab === MessagesLogic.Inbox
                onTapped: view.logic.tab = MessagesLogic.Inbox
            }
        }

        // The body: a spinner, the failure, the empty text or the list.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "messagesLoading"
                anchors.centerIn: parent
                visible: view.logic.body === MessagesLogic.Loading
                running: visible
                implicitWidth: 32
                implicitHeight: 32
                palette.dark: Brand.accent
            }

            ColumnLayout {
                objectName: "messagesError"
                anchors.centerIn: parent
                width: Math.min(420, parent.width)
                visible: view.logic.body === MessagesLogic.Failed
                spacing: 12
                KIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "cloud_off"
                    size: 48
                    color: Brand.textDim
                }
                Text {
                    objectName: "messagesErrorText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: view.logic.errorMessage
                    color: Brand.textMuted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                KBtn {
                    objectName: "messagesRetry"
                    Layout.alignment: Qt.AlignHCenter
                    kind: KBtn.Kind.Secondary
                    compact: true
                    text: Kit.tr("messages.retry")
                    onClicked: view.logic.load()
                }
            }

            ColumnLayout {
                objectName: "messagesEmpty"
                anchors.centerIn: parent
                width: Math.min(420, parent.width)
                visible: view.logic.body === MessagesLogic.Empty
                spacing: 12
                KIcon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "inbox"
                    size: 48
                    color: Brand.textDim
                }
                Text {
                    objectName: "messagesEmptyText"
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: view.logic.tab === MessagesLogic.Inbox ? Kit.tr("messages.noMessages")
                                                                 : Kit.tr("messages.noAnnouncements")
                    color: Brand.textDim
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
            }

            MessagesTable {
                objectName: "announcementsTable"
                visible: view.logic.body === MessagesLogic.Rows && view.logic.tab === MessagesLogic.Announcements
                model: view.logic.announcementRows
                delegate: AnnouncementRow {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    row: modelData
                    divider: index > 0
                }
            }
            MessagesTable {
                objectName: "inboxTable"
                visible: view.logic.body === MessagesLogic.Rows && view.logic.tab === MessagesLogic.Inbox
                model: view.logic.messageRows
                delegate: MessageRow {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    row: modelData
                    divider: index > 0
                }
            }
        }
    }

    // The rows in a rounded box that clips them, as high as they need up to
    // the room there is, scrolling beyond.
    component MessagesTable: Rectangle {
        property alias model: list.model
        property alias delegate: list.delegate
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: Math.min(parent.height, list.contentHeight + 2)
        radius: Theme.radius
        color: Brand.surface
        border.width: 1
        border.color: Brand.line
        clip: true

        ListView {
            id: list
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
        }
    }

    // A capsule with the tab's label and, above zero, its count.
    component MessagesTab: KFocusTap {
        id: tab
        property string label: ""
        property int count: 0
        property bool selected: false
        // The count in the warning colour.
        property bool warn: false
        Rectangle {
            implicitWidth: tabContent.implicitWidth + 28
            implicitHeight: 32
            radius: height / 2
            color: tab.selected ? Brand.accentSoft : Brand.panel
            border.width: 1
            border.color: tab.selected ? Brand.accent : Brand.line
            Row {
                id: tabContent
                anchors.centerIn: parent
                spacing: 7
                Text {
                    objectName: "tabLabel"
                    textFormat: Text.PlainText
                    text: tab.label
                    color: tab.selected ? Brand.accent : Brand.textMuted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                    font.weight: Font.DemiBold
                }
                Text {
                    objectName: "tabCount"
                    visible: tab.count > 0
                    anchors.verticalCenter: parent.verticalCenter
                    textFormat: Text.PlainText
                    text: tab.count
                    color: tab.warn ? Brand.warn : tab.selected ? Brand.accent : Brand.textDim
                    font.family: Theme.numericFont.family
                    font.pixelSize: Theme.fontSizeCaption + 1
                    font.bold: true
                }
            }
        }
    }

    // A clickable row: its cells, then a chevron; darker under the pointer.
    component ListRow: Rectangle {
        id: listRow
        property var row: ({})
        property bool divider: false
        default property alias cells: cellRow.data
        signal tapped()

        implicitHeight: 48
        color: hover.hovered ? Brand.panel : "transparent"

        Rectangle {
            visible: listRow.divider
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            height: 1
            color: Brand.line
        }
        HoverHandler {
            id: hover
            cursorShape: Qt.PointingHandCursor
        }
        TapHandler {
            onTapped: listRow.tapped()
        }
        RowLayout {
            id: cellRow
            anchors.left: parent.left
            anchors.right: chevron.left
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
        }
        KIcon {
            id: chevron
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron_right"
            size: 20
            color: Brand.textDim
        }
    }

    // The date a message or announcement was published: fixed width, right-aligned.
    component DateCell: Text {
        objectName: "dateCell"
        Layout.preferredWidth: 88
        horizontalAlignment: Text.AlignRight
        textFormat: Text.PlainText
        color: Brand.textDim
        font.family: Theme.numericFont.family
        font.pixelSize: Theme.fontSizeCaption
    }

    component MessageRow: ListRow {
        id: message
        objectName: "messageRow_" + row.id
        onTapped: view._openMessage(row)

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            // Its room stays when read, so the titles line up.
            Rectangle {
                objectName: "unreadDot"
                implicitWidth: 7
                implicitHeight: 7
                radius: 3.5
                color: message.row.read ? "transparent" : Brand.accent
            }
            Text {
                objectName: "messageTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: message.row.title ?? ""
                color: message.row.read ? Brand.textMuted : Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.bold: !message.row.read
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        Text {
            objectName: "readState"
            Layout.preferredWidth: 64
            textFormat: Text.PlainText
            text: message.row.read ? Kit.tr("messages.read") : Kit.tr("messages.unread")
            color: message.row.read ? Brand.textDim : Brand.accent
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeCaption
            font.bold: !message.row.read
            elide: Text.ElideRight
        }
        DateCell {
            text: message.row.date ?? ""
        }
    }

    component AnnouncementRow: ListRow {
        id: announcement
        objectName: "announcementRow_" + row.id
        onTapped: view._openAnnouncement(row)

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            KIcon {
                objectName: "pinIcon"
                visible: announcement.row.pinned === true
                name: "push_pin"
                size: 16
                color: Brand.warn
            }
            Text {
                objectName: "announcementTitle"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: announcement.row.title ?? ""
                color: Brand.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeBody
                font.weight: Font.DemiBold
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        DateCell {
            text: announcement.row.date ?? ""
        }
    }
}
