#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QQuickWindow;
class QSystemTrayIcon;
class QMenu;

namespace kenvor {

// What the window's close button does; absent means: ask every time.
enum class CloseAction { tray, exit };

// "tray" and "exit"; anything else is absent.
std::optional<CloseAction> closeActionFromName(const QString& name);
QString closeActionName(CloseAction action);

// The answer of the close-choice dialog.
struct CloseChoice {
    CloseAction action;
    // Store the action as the default.
    bool remember;
};

// The window operations the shell needs. The application's window implements
// them over its QQuickWindow; tests record them.
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    virtual void minimize() = 0;
    // A close request that ends in WindowShell::onWindowClose.
    virtual void close() = 0;
    // Takes the window away for good; the shell then ends the app.
    virtual void destroy() = 0;
};

// The one window's close, minimize and tray behaviour, process-wide.
class WindowShell : public QObject {
    Q_OBJECT
    // "ask", "tray" or "exit": the current choice as the settings menu lists it.
    Q_PROPERTY(QString closeActionKey READ closeActionKey NOTIFY closeActionChanged)
    // The close-choice dialog is open.
    Q_PROPERTY(bool prompting READ prompting NOTIFY promptingChanged)

public:
    explicit WindowShell(QObject* parent = nullptr);
    ~WindowShell() override;

    // The process's shell, created on first use and never released.
    static WindowShell& instance();

    // Loads the close action and takes over every close request of `window`;
    // a second after the window has drawn its first frame, puts the icon with its
    // tooltip and menu into the tray (failures leave the app without a usable
    // tray).
    void init(QQuickWindow& window);
    // The same without a tray, over any window: loads the close action and
    // routes the window's close requests here.
    void init(std::unique_ptr<ShellWindow> window);

    std::optional<CloseAction> closeAction() const { return _closeAction; }
    QString closeActionKey() const;
    // Stores the choice under "kenvor.closeAction" (again when unchanged).
    void setCloseAction(CloseAction action);
    // Removes "kenvor.closeAction": every close asks.
    void clearCloseAction();
    // The settings menu's choice by key: "ask" clears, "tray" and "exit" store.
    Q_INVOKABLE void chooseCloseAction(const QString& key);
    bool prompting() const { return _prompting; }

    // Answers whether a close must quit at once (signed in without remember-me).
    std::function<bool()> quitOnClose;
    // Ends the app once the window is destroyed; the gate puts its exit path
    // here (the tunnel is disconnected first). Quits the event loop otherwise.
    std::function<void()> exitApp;

    // Asks the window to close; the request comes back to onWindowClose.
    Q_INVOKABLE void close();
    Q_INVOKABLE void minimize();
    // Every close request of the window (title bar, system menu, Alt+F4, taskbar).
    QCoro::Task<> onWindowClose();
    // The tray menu's items: "show" and "exit"; other keys do nothing.
    Q_INVOKABLE void onTrayMenuItemClick(const QString& key);
    // A left click on the tray icon.
    void onTrayIconClick() { bringToFront(); }
    // Puts the tray's tooltip and menu into the current language; the entry
    // routine calls it whenever the language changes.
    void retranslateTray();
    // Shows the window and gives it the focus.
    Q_INVOKABLE void bringToFront();

    // The view that shows the close-choice dialog: the root view registers
    // itself; without one a close that would ask quits.
    Q_INVOKABLE void setDialogHost(QObject* host) { _dialogHost = host; }
    // Asks the view for the close choice; none when the user dismissed it.
    QCoro::Task<std::optional<CloseChoice>> showCloseChoiceDialog();
    // The dialog's answers: `action` is "tray" or "exit".
    Q_INVOKABLE void answerCloseChoice(const QString& action, bool remember);
    Q_INVOKABLE void dismissCloseChoice();

signals:
    void closeActionChanged();
    void promptingChanged();
    // The view opens the close-choice dialog and answers through
    // answerCloseChoice or dismissCloseChoice.
    void closeChoiceRequested();
    // The dialog's result; `action` is empty when it was dismissed.
    void closeChoiceFinished(const QString& action, bool remember);

private:
    void _loadCloseAction();
    void _setUpTray();
    void _applyClose(CloseAction action);
    QCoro::Task<> _promptCloseChoice();
    void _destroyWindow();

    std::optional<CloseAction> _closeAction;
    bool _prompting = false;
    std::unique_ptr<ShellWindow> _window;
    QPointer<QObject> _dialogHost;
    QSystemTrayIcon* _tray = nullptr;
    std::unique_ptr<QMenu> _trayMenu;
};

}  // namespace kenvor
