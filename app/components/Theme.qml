pragma Singleton
import QtQuick

// The client's one dark theme: the font, the type scale and the shapes every
// kit piece shares, and the palette that the root window hands to the
// toolkit's own controls.
QtObject {
    // "Microsoft YaHei" first; where it is missing the substitutions that
    // installUiKit() registers take over (Noto Sans CJK, Noto Color Emoji).
    readonly property string fontFamily: "Microsoft YaHei"
    readonly property string iconFontFamily: "Material Icons"

    readonly property int fontSizeSmall: 11
    readonly property int fontSizeCaption: 12
    readonly property int fontSizeBody: 14
    readonly property int fontSizeTitle: 26

    readonly property int radius: 10
    readonly property int radiusSmall: 6
    readonly property int cardPadding: 16

    readonly property font font: Qt.font({family: fontFamily, pixelSize: fontSizeBody})
    // The base of numeric text (pills, values, version line, counters, dates).
    // Tabular figures need the "tnum" font feature, which the toolkit exposes
    // only from Qt 6.6 on; until then the family's default figures are used.
    readonly property font numericFont: Qt.font({family: fontFamily, pixelSize: fontSizeBody})

    // Applies the theme to a window: page background, font and the palette of
    // the toolkit's own controls (scrollbars, menus, text selection).
    function apply(window) {
        window.color = Brand.page
        window.font = font
        const p = window.palette
        p.window = Brand.page
        p.windowText = Brand.text
        p.base = Brand.panel
        p.alternateBase = Brand.surface
        p.text = Brand.text
        p.button = Brand.surface
        p.buttonText = Brand.text
        p.brightText = Brand.text
        p.highlight = Brand.accent
        p.highlightedText = Brand.textOnAccent
        p.placeholderText = Brand.textDim
        p.toolTipBase = Brand.surface
        p.toolTipText = Brand.text
        p.link = Brand.accent
        p.light = Brand.lineStrong
        p.midlight = Brand.lineStrong
        p.mid = Brand.line
        p.dark = Brand.line
        p.shadow = Brand.page
    }
}
