import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.State

// The service the pages talk to, small and dim at their foot.
AuthText {
    // "login.server" or "register.serverLabel".
    property string key: "login.server"

    objectName: "serverLine"
    Layout.fillWidth: true
    Layout.topMargin: 6
    text: Kit.tr(key, {apiBase: App.webOrigin})
    color: Brand.textDim
    font.pixelSize: Theme.fontSizeSmall
    horizontalAlignment: Text.AlignHCenter
}
