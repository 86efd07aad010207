import QtQuick
import QtQuick.Layouts
import Kenvor.Components

// The monthly quota: the used amount over the quota and, when the quota is
// known in bytes, a bar with what is left and the share used.
ColumnLayout {
    id: headline

    // As AppState publishes them; empty maps when absent.
    property var entitlement: ({})
    property var usage: ({})

    readonly property var figures: {
        Kit.tr("sub.monthlyQuota") // a dependency on the language
        return UsageHeadlineModel.figures(entitlement ?? {}, usage ?? {})
    }
    readonly property color _levelColor: figures.hasRatio ? Brand[figures.colorName] : Brand.accent

    spacing: 8

    SectionLabel {
        Layout.fillWidth: true
        text: Kit.tr("sub.monthlyQuota")
        elide: Text.ElideRight
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8

        Text {
            objectName: "usageUsed"
            Layout.alignment: Qt.AlignBaseline
            textFormat: Text.PlainText
            text: headline.figures.usedText
            color: Brand.text
            font.family: Theme.numericFont.family
            font.pixelSize: 28
            font.bold: true
        }
        Text {
            Layout.alignment: Qt.AlignBaseline
            textFormat: Text.PlainText
            text: Kit.tr("sub.usedSuffix")
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeCaption + 1
        }
        Text {
            objectName: "usageQuota"
            Layout.alignment: Qt.AlignBaseline
            Layout.fillWidth: true
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignRight
            elide: Text.ElideLeft
            text: headline.figures.quotaText
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeCaption + 1
        }
    }

    Rectangle {
        objectName: "usageBar"
        visible: headline.figures.hasRatio
        Layout.fillWidth: true
        Layout.preferredHeight: 6
        radius: 3
        color: Brand.line

        Rectangle {
            objectName: "usageBarFill"
            width: parent.width * headline.figures.ratio
            height: parent.height
            radius: parent.radius
            color: headline._levelColor
        }
    }

    RowLayout {
        visible: headline.figures.hasRatio
        Layout.fillWidth: true

        Text {
            objectName: "usageRemaining"
            Layout.fillWidth: true
            textFormat: Text.PlainText
            elide: Text.ElideRight
            text: headline.figures.remainingText
            color: Brand.textMuted
            font.family: Theme.fontFamily
            font.pixelSize: Theme.fontSizeCaption
        }
        Text {
            objectName: "usagePercent"
            textFormat: Text.PlainText
            text: headline.figures.percentText
            color: headline._levelColor
            font.family: Theme.numericFont.family
            font.pixelSize: Theme.fontSizeCaption
            font.bold: true
        }
    }
}
