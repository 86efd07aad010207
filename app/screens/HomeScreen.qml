import QtQuick
import QtQuick.Layouts
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// What a signed-in user sees below the title bar: the sidebar, then the
// selected one of the seven main views on the black page. The first view is
// built with the screen and the others right after its first frame (or at
// once when chosen sooner); all stay alive, only the selected one is visible
// and takes input.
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
        id: homeLogic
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
        homeLogic.startAfterFirstFrame(_window)
    }
    on_WindowChanged: _startOnce()
    Component.onCompleted: _startOnce()

    // A view built in the background once the first frame is drawn, so that
    // the first frame waits only for the view it shows; once built, it stays.
    // Named by its file, so that its types too load only then.
    component LaterView: Loader {
        required property int viewIndex
        required property string view
        property var viewProperties: ({})
        readonly property bool chosen: home.selectedIndex === viewIndex
        property bool _built: false
        active: _built || chosen || homeLogic.started
        asynchronous: !chosen
        Component.onCompleted: setSource(view + ".qml", viewProperties)
        onLoaded: _built = true
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        HomeSidebar {
            Layout.preferredWidth: 248
            Layout.fillHeight: true
            logic: homeLogic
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
                LaterView { viewIndex: 1; view: "NodesView" }
                LaterView { viewIndex: 2; view: "RoutingScreen" }
                LaterView { viewIndex: 3; view: "SubscriptionScreen" }
                LaterView { viewIndex: 4; view: "SettingsView" }
                LaterView { viewIndex: 5; view: "AboutView" }
                LaterView {
                    viewIndex: 6
                    view: "MessagesView"
                    viewProperties: ({ logic: homeLogic.messages })
                }
            }
        }
    }
}
