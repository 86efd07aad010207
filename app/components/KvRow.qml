import QtQuick
import QtQuick.Layouts

// A full-width key/value row with a bottom hairline unless it is the last.
// The value is either custom content (valueContent) or the value text.
Item {
    id: row

    property string key: ""
    property string value: ""
    property Component valueContent: null
    property bool isLast: false

    implicitHeight: Math.max(keyText.implicitHeight, valueHolder.implicitHeight) + 20
    implicitWidth: 320

    Text {
        id: keyText
        textFormat: Text.PlainText
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, 160)
        text: row.key
        color: Brand.textMuted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption + 1
        elide: Text.ElideRight
        maximumLineCount: 1
    }

    Loader {
        id: valueHolder
        anchors.left: keyText.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: row.valueContent ? row.valueContent : valueText
        // Set the item's width after it is created: a wrapped, elided text
        // laid out first at no width stays empty.
        onLoaded: item.width = Qt.binding(() => valueHolder.width)
    }

    Component {
        id: valueText
        Text {
            textFormat: Text.PlainText
            objectName: "kvValue"
            text: row.value
            color: Brand.text
            font.family: Theme.numericFont.family
            font.pixelSize: Theme.fontSizeCaption + 1
            horizontalAlignment: Text.AlignRight
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }

    Rectangle {
        objectName: "kvHairline"
        visible: !row.isLast
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Brand.line
    }
}
