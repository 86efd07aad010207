pragma Singleton
import QtQuick
import QtQuick.Controls.Basic

// The app's page stack, reachable from every view and from outside any view:
// the root view installs its StackView here; tests install their own.
QtObject {
    // The StackView whose first page is the gate; null until the root view is built.
    property StackView stack: null

    readonly property bool ready: stack !== null

    // Pushes `page` (a Component or a URL) with the given properties above
    // the current page; answers the new page, or null without a stack.
    function push(page, properties) {
        return stack ? stack.push(page, properties || {}) : null
    }

    // Closes the top page; the first page stays.
    function pop() {
        if (stack && stack.depth > 1)
            stack.pop()
    }

    // Closes every page above the first.
    function popToRoot() {
        if (stack && stack.depth > 1)
            stack.pop(null)
    }
}
