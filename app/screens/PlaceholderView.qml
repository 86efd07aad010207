import QtQuick

// A view of the home layout that is not built yet: an empty page.
Item {
}
