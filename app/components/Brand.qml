pragma Singleton
import QtQuick

// The client's palette. Each colour stands for a state: green is good,
// connected, selected or primary; amber is a warning or work in progress; red is
// an error or a destructive action.
QtObject {
    // Brand green: primary buttons, focus rings, selected navigation, the ok
    // pill, the connected state, the logo.
    readonly property color accent: "#FF76B900"
    // Fill of ok pills, selected tabs and accent notices.
    readonly property color accentSoft: Qt.rgba(accent.r, accent.g, accent.b, 0.16)
    // Text and icons on an accent fill (a QML property may not start with "on").
    readonly property color textOnAccent: "#FF04210A"
    // Warnings, the connecting state, badges, the accent of confirm dialogs.
    readonly property color warn: "#FFEF9100"
    // Fill of warn pills and warning notices.
    readonly property color warnSoft: Qt.rgba(warn.r, warn.g, warn.b, 0.16)
    // Errors, destructive actions, the default accent of alerts.
    readonly property color danger: "#FFE52020"
    // Hover fill of danger buttons.
    readonly property color dangerSoft: Qt.rgba(danger.r, danger.g, danger.b, 0.16)
    // Inline error messages under forms, text of danger buttons.
    readonly property color dangerText: "#FFFF8A8A"
    // The second data series of the traffic chart.
    readonly property color info: "#FF1EAEDB"
    // The page behind all views.
    readonly property color page: "#FF000000"
    // Sidebar, input fill, inset cards, toasts.
    readonly property color panel: "#FF111111"
    // Cards, dialogs, snack bars.
    readonly property color surface: "#FF1A1A1A"
    // Hairline borders and dividers, the border of disabled buttons.
    readonly property color line: "#FF2A2A2A"
    // Border of text inputs, of secondary buttons and of unchecked boxes.
    readonly property color lineStrong: "#FF5E5E5E"
    // Secondary text, field labels, body text of dialogs.
    readonly property color textMuted: "#FFA7A7A7"
    // Hints, captions, section labels, disabled text.
    readonly property color textDim: "#FF757575"
    // Primary text.
    readonly property color text: "#FFFFFFFF"
}
