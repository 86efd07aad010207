import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A checkbox that holds no value of its own: activation emits toggled() with
// the negation of `checked`, and the owner sets `checked`. With a plain `text`
// the whole row is one tap target; with rich label content only the box is,
// so that links in the label stay separately clickable.
Control {
    id: control

    property bool checked: false
    // A plain label, in textMuted.
    property string text: ""
    // Rich label content: a flowing run of text and links beside the box,
    // top-aligned, taking the remaining width.
    property Component richLabel: null

    signal toggled(bool value)

    function _activate() {
        control.toggled(!control.checked)
    }

    contentItem: Loader {
        sourceComponent: control.richLabel ? richRow : plainRow
    }

    Component {
        id: box
        Rectangle {
            implicitWidth: 18
            implicitHeight: 18
            radius: 4
            color: control.checked ? Brand.accent : "transparent"
            border.width: control.checked ? 0 : 1.5
            border.color: Brand.lineStrong
            KIcon {
                anchors.centerIn: parent
                visible: control.checked
                name: "check"
                size: 15
                color: Brand.textOnAccent
            }
        }
    }

    Component {
        id: plainRow
        KFocusTap {
            objectName: "checkboxTap"
            onTapped: control._activate()
            RowLayout {
                spacing: 8
                Loader { sourceComponent: box }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    text: control.text
                    color: Brand.textMuted
                    font.family: Theme.fontFamily
                    font.pixelSize: Theme.fontSizeCaption + 1
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    Component {
        id: richRow
        RowLayout {
            spacing: 8
            KFocusTap {
                objectName: "checkboxTap"
                Layout.alignment: Qt.AlignTop
                    onTapped: control._activate()
                Loader { sourceComponent: box }
            }
            Loader {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                sourceComponent: control.richLabel
            }
        }
    }
}
