pragma Singleton
import QtQuick
import Kenvor.Components.Context

// What the kit reads from the application and the kit's routines: the
// translation of its own texts, the running version, the dialogs and toasts.
QtObject {
    id: kit

    // The application's LocaleController, published by installUiKit().
    readonly property QtObject locale: KitContext.locale
    // The running version (Updater::currentVersion); empty while not known.
    readonly property string appVersion: KitContext.appVersion

    // The text of a string-table key in the current language. Bindings that
    // call it are evaluated again when the language changes.
    function tr(key, params) {
        if (!locale)
            return key
        locale.language // a dependency, so that bindings follow language changes
        return locale.tr(key, params ?? {})
    }

    // Shows a modal confirmation; resolves to true when the confirm button is
    // pressed and to false for Cancel or any other way of closing it.
    function showKConfirm(context, title, body, confirmText, icon, danger) {
        return new Promise(resolve => {
            let confirmed = false
            const dialog = _openDialog(context, {
                title: title,
                body: body,
                icon: icon,
                accent: Brand.warn,
                actions: [
                    {text: tr("dialog.cancel"), kind: KBtn.Kind.Secondary, run: () => {}},
                    {text: confirmText, kind: danger ? KBtn.Kind.Danger : KBtn.Kind.Primary,
                     run: () => { confirmed = true }}
                ]
            })
            dialog.closed.connect(() => resolve(confirmed))
        })
    }

    // Shows a modal alert; resolves, with no value, once it is closed. The
    // secondary button (when given) closes the alert and then runs onSecondary;
    // dismissing the alert runs neither action.
    function showKAlert(context, body, title, icon, accent, confirmText, secondaryText, onSecondary) {
        return new Promise(resolve => {
            let afterClose = null
            const actions = []
            if (secondaryText)
                actions.push({text: secondaryText, kind: KBtn.Kind.Secondary,
                              run: () => { afterClose = onSecondary ?? null }})
            actions.push({text: confirmText ?? tr("dialog.gotIt"), kind: KBtn.Kind.Primary, run: () => {}})
            const dialog = _openDialog(context, {
                title: title ?? "",
                body: body,
                icon: icon ?? "error_outline",
                accent: accent ?? Brand.danger,
                actions: actions
            })
            dialog.closed.connect(() => {
                if (afterClose)
                    afterClose()
                resolve(undefined)
            })
        })
    }

    // Shows the update dialog of `update` (an UpdateDialogModel, as
    // UpdateFlow.updateAvailable hands it over); resolves, with no value, once
    // it is closed. A forced release's dialog closes only when the process ends.
    function showUpdateDialog(context, update) {
        return new Promise(resolve => {
            const host = _topItem(context)
            const dialog = _component("UpdateDialog.qml").createObject(host, {parent: host, model: update})
            dialog.closed.connect(() => {
                dialog.destroy()
                resolve(undefined)
            })
            dialog.open()
        })
    }

    // The toast messenger of the window that shows `context`.
    function messengerOf(context) {
        const host = _topItem(context)
        for (let i = 0; i < host.children.length; ++i) {
            if (host.children[i] instanceof KMessenger)
                return host.children[i]
        }
        return _component("KMessenger.qml").createObject(host)
    }

    // Replaces the toast that shows now, at once, by one with `message`.
    function showKToastOn(messenger, message) {
        messenger.show(message)
    }

    function showKToast(context, message) {
        showKToastOn(messengerOf(context), message)
    }

    // The window's content item: the host of its messenger and dialogs.
    function _topItem(item) {
        while (item.parent)
            item = item.parent
        return item
    }

    function _openDialog(context, properties) {
        const host = _topItem(context)
        const dialog = _component("KDialog.qml").createObject(host, Object.assign({parent: host}, properties))
        dialog.closed.connect(() => dialog.destroy())
        dialog.open()
        return dialog
    }

    // The dialogs and the messenger are compiled the first time one is
    // shown, not with the kit at every start.
    property var _components: ({})
    function _component(file) {
        if (!_components[file])
            _components[file] = Qt.createComponent(file)
        return _components[file]
    }
}
