import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T

// The update dialog over a dimmed screen: the new version, its notes, the
// download's progress and the buttons to update now or later. A forced
// release cannot be dismissed: neither a click outside nor Escape closes it.
// Open it with Kit.showUpdateDialog, or create it on the window's content item
// with `model` set and call open().
Popup {
    id: dialog

    objectName: "updateDialog"

    // The UpdateDialogModel this dialog draws and drives.
    property QtObject model: null

    readonly property bool forced: model ? model.forced : false
    readonly property bool _enabled: model ? model.buttonsEnabled : false

    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 48 : 440)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    padding: 0
    modal: true
    dim: true
    focus: true
    closePolicy: forced ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside

    // A running download no longer reaches a closed dialog.
    onClosed: if (model) model.close()

    T.Overlay.modal: Rectangle {
        color: Qt.rgba(0, 0, 0, 0.62)
    }

    background: null

    contentItem: KCard {
        padding: 22

        ColumnLayout {
            spacing: 14

            RowLayout {
                spacing: 12
                Rectangle {
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: width / 2
                    color: Brand.accentSoft
                    border.width: 1
                    border.color: Qt.rgba(Brand.accent.r, Brand.accent.g, Brand.accent.b, 0.4)
                    KIcon {
                        anchors.centerIn: parent
                        name: "system_update"
                        size: 20
                        color: Brand.accent
                    }
                }
                Text {
                    Layout.fillWidth: true
                    textFormat: Text.PlainText
                    text: Kit.tr("update.title")
                    color: Brand.text
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeBody + 3
                    font.bold: true
                    wrapMode: Text.Wrap
                }
            }

            Text {
                objectName: "updateVersionLine"
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.model ? Kit.tr("update.versionLine", {latest: dialog.model.latestVersion,
                                                                    current: dialog.model.currentVersion}) : ""
                color: Brand.textMuted
                font.family: Theme.numericFont.family
                font.pixelSize: Theme.fontSizeBody
                wrapMode: Text.Wrap
            }

            // The release notes as the service wrote them, selectable; they
            // scroll so that the buttons stay in view.
            ScrollView {
                id: notesScroll
                objectName: "updateNotes"
                visible: dialog.model !== null && dialog.model.notes !== ""
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: Math.min(notesText.implicitHeight + 20, 180)
                contentWidth: availableWidth
                clip: true

                background: Rectangle {
                    radius: Theme.radiusSmall
                    color: Brand.panel
                    border.width: 1
                    border.color: Brand.line
                }

                TextEdit {
                    id: notesText
                    x: 10
                    y: 10
                    width: notesScroll.availableWidth - 20
                    text: dialog.model ? dialog.model.notes : ""
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    color: Brand.textMuted
                    selectionColor: Brand.accent
                    selectedTextColor: Brand.textOnAccent
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                }
            }

            Text {
                objectName: "updateForceHint"
                visible: dialog.forced
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: Kit.tr("update.forceHint")
                color: Brand.warn
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption + 1
                wrapMode: Text.Wrap
            }

            // The download's progress: a thin bar.
            Rectangle {
                objectName: "updateProgress"
                readonly property real value: dialog.model ? Math.max(0, Math.min(1, dialog.model.progress)) : 0
                visible: dialog.model !== null && dialog.model.downloading
                Layout.fillWidth: true
                implicitHeight: 4
                radius: 2
                color: Brand.line
                Rectangle {
                    width: parent.width * parent.value
                    height: parent.height
                    radius: parent.radius
                    color: Brand.accent
                }
            }

            Text {
                objectName: "updateError"
                visible: text !== ""
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.model ? dialog.model.errorText : ""
                color: Brand.dangerText
                font.family: Theme.fontFamily
                font.pixelSize: Theme.fontSizeCaption + 1
                wrapMode: Text.Wrap
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 6
                spacing: 10

                KBtn {
                    objectName: "updateLater"
                    visible: !dialog.forced
                    enabled: dialog._enabled
                    compact: true
                    kind: KBtn.Kind.Secondary
                    text: Kit.tr("update.later")
                    onClicked: dialog.close()
                }
                KBtn {
                    objectName: "updateNow"
                    enabled: dialog._enabled
                    compact: true
                    kind: KBtn.Kind.Primary
                    // The model's label, again whenever the language changes.
                    text: {
                        Kit.tr("update.now")
                        return dialog.model ? dialog.model.primaryLabel : ""
                    }
                    onClicked: dialog.model.start()
                }
            }
        }
    }

    enter: Transition {
        NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 }
    }
}
