import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.State

// The about view (index 5 of the home screen): the product mark, name and
// version, the update check and links to the service's web pages.
Item {
    id: view

    objectName: "aboutView"

    readonly property var _life: ({mounted: true})
    Component.onDestruction: _life.mounted = false

    // Opens `address` in the browser; tells the user when that is not possible.
    function _openAbout(context, address) {
        if (!App.openUrl(address) && _life.mounted)
            Kit.showKToast(context, Kit.tr("register.cannotOpenBrowser"))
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
            spacing: 18

            ViewHeader {
                Layout.fillWidth: true
                eyebrow: "About"
                title: Kit.tr("about.title")
            }

            KCard {
                objectName: "productCard"
                Layout.fillWidth: true
                highlighted: true
                padding: 20

                RowLayout {
                    spacing: 16
                    KLogo {
                        size: 42
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "productName"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: Kit.tr("about.product")
                            color: Brand.text
                            font.family: Theme.fontFamily
                            font.pixelSize: Theme.fontSizeBody + 4
                            font.bold: true
                            elide: Text.ElideRight
                        }
                        VersionLine {
                            objectName: "versionLine"
                        }
                    }
                }
            }

            Flow {
                Layout.fillWidth: true
                spacing: 10

                CheckUpdateButton {
                    appState: App.appState
                }
                Repeater {
                    model: [
                        {name: "websiteButton", key: "about.website", path: ""},
                        {name: "helpButton", key: "about.help", path: "/help"},
                        {name: "privacyButton", key: "about.privacy", path: "/legal/privacy"}
                    ]
                    KBtn {
                        required property var modelData
                        objectName: modelData.name
                        compact: true
                        kind: KBtn.Kind.Secondary
                        text: Kit.tr(modelData.key)
                        onClicked: view._openAbout(view, App.webOrigin + modelData.path)
                    }
                }
            }
        }
    }
}
