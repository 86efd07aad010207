import QtQuick
import Kenvor.Components
import Kenvor.Screens
import Kenvor.State

// The purchase hand-off for the view that holds it: call openBilling(failKey);
// the alert of a locked plan and the snack bar of a browser that did not open
// show over `context`.
BillingFlow {
    id: flow

    // The item whose window shows the alert and the snack bar.
    property Item context

    app: App

    onAlertRequested: (title, body) => {
        Kit.showKAlert(flow.context, body, title, "info_outline", Brand.warn)
            .then(() => flow.alertClosed())
    }
    onSnackBarRequested: text => Kit.showKToast(flow.context, text)
}
