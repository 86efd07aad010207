#include "app/core/window_shell.h"

#include "app/core/prefs.h"

namespace kenvor {

namespace {
const QString kCloseActionKey = QStringLiteral("kenvor.closeAction");
}  // namespace

std::optional<CloseAction> closeActionFromName(const QString& name) {
    if (name == QLatin1String("tray"))
        return CloseAction::tray;
    if (name == QLatin1String("exit"))
        return CloseAction::exit;
    return std::nullopt;
}

QString closeActionName(CloseAction action) {
    return action == CloseAction::tray ? QStringLiteral("tray") : QStringLiteral("exit");
}

WindowShell::WindowShell(QObject* parent) : QObject(parent) {}

WindowShell& WindowShell::instance() {
    static auto* shell = new WindowShell;
    return *shell;
}

QString WindowShell::closeActionKey() const {
    return _closeAction ? closeActionName(*_closeAction) : QStringLiteral("ask");
}

void WindowShell::setCloseAction(CloseAction action) {
    _closeAction = action;
    Prefs().setString(kCloseActionKey, closeActionName(action));
    emit closeActionChanged();
}

void WindowShell::clearCloseAction() {
    _closeAction.reset();
    Prefs().remove(kCloseActionKey);
    emit closeActionChanged();
}

void WindowShell::_loadCloseAction() {
    _closeAction = closeActionFromName(Prefs().getString(kCloseActionKey).value_or(QString()));
    emit closeActionChanged();
}

}  // namespace kenvor
