import QtQuick
import Kenvor.Components
import Kenvor.Screens

// The about view's update check: asks the service for a newer release, says
// so in a toast when there is none, and opens the update dialog when there is.
KBtn {
    id: button

    objectName: "checkUpdateButton"

    // The application state (App.appState) whose service API is asked.
    property alias appState: flow.appState
    // The check behind the button.
    readonly property UpdateFlow flow: UpdateFlow {
        id: flow
        onUpToDate: text => Kit.showKToast(button, text)
        onUpdateAvailable: dialog => Kit.showUpdateDialog(button, dialog)
    }

    compact: true
    kind: KBtn.Kind.Secondary
    enabled: flow.checkModel !== null && !flow.checking
    // The model's label, again whenever the language changes.
    text: {
        Kit.tr("update.check")
        return flow.checkModel ? flow.checkModel.label : ""
    }
    onClicked: flow.check()
}
