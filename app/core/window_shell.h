#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace kenvor {

// What the window's close button does; absent means: ask every time.
enum class CloseAction { tray, exit };

// "tray" and "exit"; anything else is absent.
std::optional<CloseAction> closeActionFromName(const QString& name);
QString closeActionName(CloseAction action);

// The one window's close, minimize and tray behaviour, process-wide.
class WindowShell : public QObject {
    Q_OBJECT
    // "ask", "tray" or "exit": the current choice as the settings menu lists it.
    Q_PROPERTY(QString closeActionKey READ closeActionKey NOTIFY closeActionChanged)

public:
    explicit WindowShell(QObject* parent = nullptr);

    // The process's shell, created on first use and never released.
    static WindowShell& instance();

    std::optional<CloseAction> closeAction() const { return _closeAction; }
    QString closeActionKey() const;
    // Stores the choice under "kenvor.closeAction" (again when unchanged).
    void setCloseAction(CloseAction action);
    // Removes "kenvor.closeAction": every close asks.
    void clearCloseAction();

    // Answers whether a close must quit at once (signed in without remember-me).
    std::function<bool()> quitOnClose;

signals:
    void closeActionChanged();

private:
    void _loadCloseAction();

    std::optional<CloseAction> _closeAction;
};

}  // namespace kenvor
