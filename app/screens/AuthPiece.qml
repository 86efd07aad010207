import QtQuick

// A piece of a line that is joined with links (such as "I have read and agree
// to "). The toolkit leaves spaces at a line's end out of its width, so the
// piece's edge spaces become non-breaking ones to keep the gaps.
AuthText {
    property string piece: ""

    text: piece.replace(/^ +| +$/g, spaces => "\u00a0".repeat(spaces.length))
    wrapMode: Text.NoWrap
}
