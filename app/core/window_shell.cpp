/*
 * Routes every close request of the application's single window through WindowShell.
 * QuickShellWindow filters the QQuickWindow's close events and hands them to onWindowClose(). That
 * call quits at once when quitOnClose() says so, applies the stored CloseAction, or asks the view
 * through the closeChoiceRequested and closeChoiceFinished signal pair. The stored action is kept
 * in Prefs and read in init(). The tray icon, with its show and exit menu, is set up one second
 * after the first frame. _destroyWindow() takes the window away and then calls exitApp.
 */
#include "app/core/window_shell.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <exception>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/prefs.h"

namespace kenvor {

namespace {

// The tray icon: the Windows icon file where the platform takes it, the PNG of
// the same mark elsewhere.
#ifdef Q_OS_WIN
const QString kTrayIconAsset = QStringLiteral(":/assets/tray_icon.ico");
#else
const QString kTrayIconAsset = QStringLiteral(":/assets/tray_icon.png");
#endif

// How long after the window's first frame the tray icon is set up.
constexpr std::chrono::milliseconds kTraySetUpDelay{1000};

// The application's window: every close request of the QQuickWindow goes to
// the shell instead of closing it.
class QuickShellWindow : public QObject, public ShellWindow {
public:
    // _window is a QPointer, so every operation becomes a no-op once the QQuickWindow is deleted.
    QuickShellWindow(QQuickWindow& window, WindowShell& shell) : _window(&window), _shell(shell) {
        window.installEventFilter(this);
    }

    void show() override {
        if (_window) {
            _window->show();
            // show() alone leaves a minimized window minimized; showNormal() restores it.
            if (_window->windowStates() & Qt::WindowMinimized)
                _window->showNormal();
        }
    }
    void focus() override {
        if (_window) {
            _window->raise();
            _window->requestActivate();
        }
    }
    void hide() override {
        if (_window)
            _window->hide();
    }
    void minimize() override {
        if (_window)
            _window->showMinimized();
    }
    void close() override {
        if (_window)
            _window->close();
    }
    void destroy() override {
        if (_window) {
            // The filter goes first, so later close events of the window no longer reach
            // onWindowClose.
            _window->removeEventFilter(this);
            _window->hide();
            _window->destroy();
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _window && event->type() == QEvent::Close) {
            // The close is ignored and the event consumed, so the window stays open. The shell's
            // task is detached because the filter cannot wait for it.
            event->ignore();
            detached(_shell.onWindowClose());
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QQuickWindow> _window;
    WindowShell& _shell;
};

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

WindowShell::WindowShell(QObject* parent)
    : QObject(parent), exitApp([] { QCoreApplication::quit(); }) {}

WindowShell::~WindowShell() = default;

WindowShell& WindowShell::instance() {
    // Heap-allocated and never deleted, so no destructor runs at process exit.
    static auto* shell = new WindowShell;
    return *shell;
}

void WindowShell::init(QQuickWindow& window) {
    init(std::make_unique<QuickShellWindow>(window, *this));
    // The tray comes a moment after the window's first frame: nothing in it is
    // needed sooner, and its widgets and icon would hold up that frame and the
    // first page's work (the stored sign-in's requests, the home screen).
    connect(
        &window, &QQuickWindow::frameSwapped, this,
        [this] { QTimer::singleShot(kTraySetUpDelay, this, &WindowShell::_setUpTray); },
        Qt::SingleShotConnection);
}

void WindowShell::init(std::unique_ptr<ShellWindow> window) {
    // The stored action is loaded before the window is taken over, and closeActionChanged is
    // emitted for the view.
    _loadCloseAction();
    _window = std::move(window);
}

void WindowShell::_setUpTray() {
    try {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            qDebug().noquote() << "[shell] no system tray; the icon may not show";
        _tray = new QSystemTrayIcon(this);
        _tray->setIcon(QIcon(kTrayIconAsset));
        // setContextMenu does not take ownership of the menu, so _trayMenu keeps it.
        _trayMenu = std::make_unique<QMenu>();
        QAction* show = _trayMenu->addAction(QString());
        _trayMenu->addSeparator();
        QAction* exit = _trayMenu->addAction(QString());
        // The texts come from retranslateTray, which finds the items at indices 0 and 2 of this
        // order.
        retranslateTray();
        connect(show, &QAction::triggered, this,
                [this] { onTrayMenuItemClick(QStringLiteral("show")); });
        connect(exit, &QAction::triggered, this,
                [this] { onTrayMenuItemClick(QStringLiteral("exit")); });
        // A right click pops the menu up; a left click brings the window back.
        _tray->setContextMenu(_trayMenu.get());
        connect(_tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Only a plain click brings the window back; other activations are left to the
                    // context menu.
                    if (reason == QSystemTrayIcon::Trigger)
                        onTrayIconClick();
                });
        _tray->show();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[shell] tray not set up:" << error.what();
    }
}

void WindowShell::retranslateTray() {
    // Before the tray exists there is nothing to translate; _setUpTray calls this itself.
    if (!_tray)
        return;
    _tray->setToolTip(trg(QStringLiteral("window.trayTooltip")));
    const QList<QAction*> items = _trayMenu->actions();  // show, separator, exit
    items.at(0)->setText(trg(QStringLiteral("window.trayShowMain")));
    items.at(2)->setText(trg(QStringLiteral("window.trayExit")));
}

QString WindowShell::closeActionKey() const {
    return _closeAction ? closeActionName(*_closeAction) : QStringLiteral("ask");
}

void WindowShell::setCloseAction(CloseAction action) {
    _closeAction = action;
    Prefs().setCloseAction(closeActionName(action));
    emit closeActionChanged();
}

void WindowShell::clearCloseAction() {
    _closeAction.reset();
    Prefs().setCloseAction(std::nullopt);
    emit closeActionChanged();
}

void WindowShell::chooseCloseAction(const QString& key) {
    if (const std::optional<CloseAction> action = closeActionFromName(key))
        setCloseAction(*action);
    else
        clearCloseAction();
}

void WindowShell::_loadCloseAction() {
    // A missing or unknown stored value means ask.
    _closeAction = closeActionFromName(Prefs().closeAction().value_or(QString()));
    emit closeActionChanged();
}

void WindowShell::close() {
    if (_window)
        _window->close();
}

void WindowShell::minimize() {
    if (_window)
        _window->minimize();
}

QCoro::Task<> WindowShell::onWindowClose() {
    // quitOnClose overrides any stored action.
    if (quitOnClose && quitOnClose()) {
        _destroyWindow();
    } else if (!_closeAction) {
        co_await _promptCloseChoice();
    } else {
        _applyClose(*_closeAction);
    }
}

void WindowShell::_applyClose(CloseAction action) {
    if (action == CloseAction::tray) {
        // Hiding leaves the process running, reachable from the tray.
        if (_window)
            _window->hide();
    } else {
        _destroyWindow();
    }
}

void WindowShell::_destroyWindow() {
    if (_window)
        _window->destroy();
    // exitApp may be empty, in which case only the window goes.
    if (exitApp)
        exitApp();
}

QCoro::Task<> WindowShell::_promptCloseChoice() {
    // A second close while the dialog is open is dropped.
    if (_prompting)
        co_return;
    if (!_dialogHost) {
        // Without a view to ask, a close that would ask quits instead.
        _destroyWindow();
        co_return;
    }
    QPointer<WindowShell> self(this);
    _prompting = true;
    emit promptingChanged();
    const std::optional<CloseChoice> choice = co_await showCloseChoiceDialog();
    if (!self)
        co_return;
    _prompting = false;
    emit promptingChanged();
    // Dismissal leaves the window open and stores nothing.
    if (!choice)
        co_return;
    if (choice->remember)
        setCloseAction(choice->action);
    _applyClose(choice->action);
}

QCoro::Task<std::optional<CloseChoice>> WindowShell::showCloseChoiceDialog() {
    // Asked once this coroutine listens, so that an answer given at once counts.
    QTimer::singleShot(0, this, [this] { emit closeChoiceRequested(); });
    const auto [action, remember] = co_await qCoro(this, &WindowShell::closeChoiceFinished);
    // An action other than "tray" or "exit" counts as a dismissal.
    if (const std::optional<CloseAction> chosen = closeActionFromName(action))
        co_return CloseChoice{*chosen, remember};
    co_return std::nullopt;
}

void WindowShell::answerCloseChoice(const QString& action, bool remember) {
    emit closeChoiceFinished(action, remember);
}

void WindowShell::dismissCloseChoice() {
    emit closeChoiceFinished(QString(), false);
}

void WindowShell::onTrayMenuItemClick(const QString& key) {
    if (key == QLatin1String("show")) {
        bringToFront();
    } else if (key == QLatin1String("exit")) {
        // Exit from the tray ends the app whatever close action is stored.
        _destroyWindow();
    }
}

void WindowShell::bringToFront() {
    if (!_window)
        return;
    _window->show();
    _window->focus();
}

}  // namespace kenvor
