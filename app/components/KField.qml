import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A label above a single-line, filled text input. With `obscure` the
// characters show as "•"; the optional trailing icon (show/hide password)
// sits at the input's end.
ColumnLayout {
    id: field

    property string label: ""
    property alias text: input.text
    property alias hint: input.placeholderText
    property bool obscure: false
    // A Material Icons ligature for the trailing action; none when empty.
    property string trailingIcon: ""
    // Input method hints (keyboard type, autofill): Qt.ImhEmailCharactersOnly, ...
    property int inputHints: Qt.ImhNone
    readonly property alias input: input

    signal submitted()
    signal trailingActivated()

    spacing: 6

    Text {
        textFormat: Text.PlainText
        text: field.label
        visible: text !== ""
        color: Brand.textMuted
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeCaption + 1
    }

    TextField {
        id: input
        Layout.fillWidth: true
        color: Brand.text
        placeholderTextColor: Brand.textDim
        selectionColor: Brand.accent
        selectedTextColor: Brand.textOnAccent
        font.family: Theme.fontFamily
        font.pixelSize: Theme.fontSizeBody
        echoMode: field.obscure ? TextInput.Password : TextInput.Normal
        passwordCharacter: "•"
        inputMethodHints: field.inputHints | (field.obscure ? Qt.ImhHiddenText | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData : 0)
        leftPadding: 12
        rightPadding: field.trailingIcon !== "" ? trailing.width + 8 : 12
        topPadding: 9
        bottomPadding: 9
        onAccepted: field.submitted()

        background: Rectangle {
            implicitHeight: 38
            radius: Theme.radiusSmall + 2
            color: Brand.panel
            border.width: input.activeFocus ? 1.5 : 1
            border.color: input.activeFocus ? Brand.accent : Brand.lineStrong
        }

        KFocusTap {
            id: trailing
            objectName: "trailingTap"
            visible: field.trailingIcon !== ""
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            onTapped: field.trailingActivated()
            KIcon {
                name: field.trailingIcon
                color: Brand.textMuted
                padding: 4
            }
        }
    }
}
