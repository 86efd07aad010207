import QtQuick

// "Version v1.2.3" in the current language; "—" while the version is not known.
Text {
    textFormat: Text.PlainText
    text: Kit.tr("about.version", {v: Kit.appVersion !== "" ? "v" + Kit.appVersion : "—"})
    color: Brand.textDim
    font.family: Theme.numericFont.family
    font.pixelSize: Theme.fontSizeSmall
}
