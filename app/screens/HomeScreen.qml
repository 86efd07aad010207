import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// What a signed-in user sees below the title bar: the sidebar, then the
// selected one of the seven main views on the black page. All views are built
// at once and stay alive; only the selected one is visible and takes input.
Item {
    id: home

    objectName: "homeScreen"

    // The view shown now: 0 connect, 1 nodes, 2 routing, 3 subscription,
    // 4 settings, 5 about, 6 messages.
    property int selectedIndex: 0

    function _go(index) {
        selectedIndex = index
    }

    HomeLogic {
        id: logic
        app: App
    }

    // After the first frame: the node list, the unread count and the messages
    // view's lists, unawaited.
    property bool _started: false
    readonly property var _window: Window.window
    function _startOnce() {
        if (_started || !_window)
            return
        _started = true
        logic.startAfterFirstFrame(_window)
    }
    on_WindowChanged: _startOnce()
    Component.onCompleted: _startOnce()

    RowLayout {
        anchors.fill: parent
        spacing: 0

        HomeSidebar {
            Layout.preferredWidth: 248
            Layout.fillHeight: true
            logic: logic
            selectedIndex: home.selectedIndex
            onSelect: index => home._go(index)
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: Brand.page

            StackLayout {
                id: views
                objectName: "homeViews"
                anchors.fill: parent
                currentIndex: home.selectedIndex

                ConnectTab { onNavigate: index => home._go(index) }
                NodesView {}
                RoutingScreen {}
                SubscriptionScreen {}
                SettingsView {}
                AboutView {}
                MessagesView { logic: logic.messages }
            }
        }
    }
}
