import QtQuick

// Centres its one child horizontally, 60 px below the top of the area.
Item {
    id: area

    default property alias content: holder.data

    Item {
        id: holder
        anchors.horizontalCenter: parent.horizontalCenter
        y: 60
        width: childrenRect.width
        height: childrenRect.height
    }
}
