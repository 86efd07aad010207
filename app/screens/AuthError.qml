import QtQuick
import QtQuick.Layouts
import Kenvor.Components

// The red error line of a form; hidden while there is no error.
AuthText {
    objectName: "errorText"
    Layout.fillWidth: true
    visible: text !== ""
    color: Brand.dangerText
}
