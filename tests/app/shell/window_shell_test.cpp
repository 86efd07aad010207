/*
 * Drives WindowShell over a RecordingWindow that appends each window operation to the fixture's
 * log, while exitApp appends "quit". The fixture's start writes a close action to Prefs before it
 * builds a fresh shell, so each shell begins from what is persisted. answerWith hooks
 * closeChoiceRequested to count dialogs and either answer at once or leave the dialog open.
 * onWindowClose returns a task that wait runs to completion, so each test checks the log, the
 * dialog count and the stored value after a close has finished.
 */
#include "app/core/window_shell.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QStringList>

#include "app/core/prefs.h"
#include "tests/app/service/wait.h"

namespace kenvor {
namespace {

using test::wait;

const QString kCloseActionKey = QStringLiteral("kenvor.closeAction");

// Records what the shell does to the window.
class RecordingWindow : public ShellWindow {
public:
    explicit RecordingWindow(QStringList& log) : _log(log) {}
    void show() override { _log << "show"; }
    void focus() override { _log << "focus"; }
    void hide() override { _log << "hide"; }
    void minimize() override { _log << "minimize"; }
    void close() override { _log << "close"; }
    void destroy() override { _log << "destroy"; }

private:
    QStringList& _log;
};

// A shell over a recording window, started with a stored close action.
class WindowShellTest : public ::testing::Test {
protected:
    // The preference is written before the shell is made so the new shell picks it up; calling
    // start again drops the previous shell together with its signal connections.
    void start(const std::optional<QString>& stored) {
        Prefs().setCloseAction(stored);
        shell = std::make_unique<WindowShell>();
        shell->exitApp = [this] { log << "quit"; };
        shell->init(std::make_unique<RecordingWindow>(log));
        shell->setDialogHost(&view);
    }

    // Answers the dialog the next close opens.
    void answerWith(std::function<void(WindowShell&)> answer) {
        // The shell is the connection's context, so the handler dies with that shell; answerWith
        // must therefore follow every start.
        QObject::connect(shell.get(), &WindowShell::closeChoiceRequested, shell.get(),
                         [this, answer] {
                             ++dialogs;
                             answer(*shell);
                         });
    }

    // Reads through a fresh Prefs, so it reports what is persisted rather than what the shell
    // holds.
    std::optional<QString> stored() const { return Prefs().closeAction(); }

    // Declared before shell, so log and view outlive the shell and its window, which refer to
    // them.
    QStringList log;
    QObject view;
    int dialogs = 0;
    std::unique_ptr<WindowShell> shell;
};

TEST_F(WindowShellTest, StoredActionDecidesTheCloseWithoutAsking) {
    // stored is the persisted value, key the closeActionKey it must map to, and done the window
    // log one close must produce.
    struct Case {
        std::optional<QString> stored;
        QString key;
        QStringList done;
    };
    const QList<Case> cases = {
        {QStringLiteral("tray"), QStringLiteral("tray"), {"hide"}},
        {QStringLiteral("exit"), QStringLiteral("exit"), {"destroy", "quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        log.clear();
        start(c.stored);
        // Dismissing only ends a dialog if one opens; the dialog count of 0 proves none did.
        answerWith([](WindowShell& s) { s.dismissCloseChoice(); });
        EXPECT_EQ(shell->closeActionKey(), c.key);
        wait(shell->onWindowClose());
        EXPECT_EQ(log, c.done);
        EXPECT_EQ(dialogs, 0);
    }
}

TEST_F(WindowShellTest, UnknownOrMissingStoredValueAsks) {
    // A missing value, an unknown action and a wrongly cased "EXIT" all fall back to asking, so
    // the stored key is matched exactly.
    for (const std::optional<QString>& value :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("minimize")),
          std::optional<QString>(QStringLiteral("EXIT"))}) {
        log.clear();
        dialogs = 0;
        start(value);
        answerWith([](WindowShell& s) { s.dismissCloseChoice(); });
        EXPECT_EQ(shell->closeActionKey(), QStringLiteral("ask"));
        wait(shell->onWindowClose());
        EXPECT_EQ(dialogs, 1);
    }
}

// Answering "tray" without remember hides the window, persists nothing, ends the prompt, and the
// next close opens a second dialog.
TEST_F(WindowShellTest, TrayWithoutRememberHidesAndAsksAgainNextTime) {
    start(std::nullopt);
    answerWith([](WindowShell& s) { s.answerCloseChoice(QStringLiteral("tray"), false); });
    wait(shell->onWindowClose());
    EXPECT_EQ(log, QStringList{"hide"});
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(shell->prompting());
    wait(shell->onWindowClose());
    EXPECT_EQ(dialogs, 2);
}

TEST_F(WindowShellTest, RememberedExitIsStoredQuitsAndHoldsAtTheNextStart) {
    start(std::nullopt);
    answerWith([](WindowShell& s) { s.answerCloseChoice(QStringLiteral("exit"), true); });
    wait(shell->onWindowClose());
    EXPECT_EQ(log, (QStringList{"destroy", "quit"}));
    EXPECT_EQ(stored(), QStringLiteral("exit"));

    log.clear();
    dialogs = 0;
    // Restarting from the persisted value acts like the next run of the program.
    start(stored());
    answerWith([](WindowShell& s) { s.dismissCloseChoice(); });
    wait(shell->onWindowClose());
    EXPECT_EQ(log, (QStringList{"destroy", "quit"}));
    EXPECT_EQ(dialogs, 0);
}

TEST_F(WindowShellTest, EphemeralSessionQuitsWhateverIsStored) {
    for (const std::optional<QString>& value :
         {std::optional<QString>(), std::optional<QString>(QStringLiteral("tray"))}) {
        log.clear();
        start(value);
        answerWith([](WindowShell& s) { s.answerCloseChoice(QStringLiteral("tray"), true); });
        // With quitOnClose true the close destroys and quits without a dialog, and the stored
        // value stays as it was even though the answer would store "tray".
        shell->quitOnClose = [] { return true; };
        wait(shell->onWindowClose());
        EXPECT_EQ(log, (QStringList{"destroy", "quit"}));
        EXPECT_EQ(dialogs, 0);
        EXPECT_EQ(stored(), value);
    }
}

TEST_F(WindowShellTest, DismissedDialogKeepsTheWindowAndStoresNothing) {
    start(std::nullopt);
    answerWith([](WindowShell& s) { s.dismissCloseChoice(); });
    wait(shell->onWindowClose());
    EXPECT_TRUE(log.isEmpty());
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(shell->prompting());
}

TEST_F(WindowShellTest, SecondCloseWhileAskingIsIgnored) {
    start(std::nullopt);
    // Leaving the handler empty keeps the dialog open, so the first close stays pending.
    answerWith([](WindowShell&) {});  // the user has not answered yet
    auto first = shell->onWindowClose();
    // The second close finishes at once without a second dialog while the first is still waiting.
    wait(shell->onWindowClose());
    // Let the dialog open.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shell->prompting());
    EXPECT_EQ(dialogs, 1);
    // Answering from outside the signal handler resumes the first close: it hides the window and
    // persists "tray".
    shell->answerCloseChoice(QStringLiteral("tray"), true);
    wait(first);
    EXPECT_EQ(log, QStringList{"hide"});
    EXPECT_EQ(stored(), QStringLiteral("tray"));
    EXPECT_EQ(dialogs, 1);
}

TEST_F(WindowShellTest, WithoutAViewACloseThatWouldAskQuits) {
    start(std::nullopt);
    answerWith([](WindowShell& s) { s.dismissCloseChoice(); });
    // With no dialog host, a close that would ask quits instead and never emits
    // closeChoiceRequested.
    shell->setDialogHost(nullptr);
    wait(shell->onWindowClose());
    EXPECT_EQ(log, (QStringList{"destroy", "quit"}));
    EXPECT_EQ(dialogs, 0);
}

TEST_F(WindowShellTest, TrayBringsTheWindowBackAndExits) {
    start(QStringLiteral("tray"));
    shell->onTrayIconClick();
    EXPECT_EQ(log, (QStringList{"show", "focus"}));
    log.clear();
    shell->onTrayMenuItemClick(QStringLiteral("show"));
    // An unknown menu item does nothing, so the log holds only the "show" item's operations.
    shell->onTrayMenuItemClick(QStringLiteral("other"));
    EXPECT_EQ(log, (QStringList{"show", "focus"}));
    log.clear();
    shell->onTrayMenuItemClick(QStringLiteral("exit"));
    EXPECT_EQ(log, (QStringList{"destroy", "quit"}));
}

TEST_F(WindowShellTest, ButtonsReachTheWindowAndSettingsStoreTheChoice) {
    start(std::nullopt);
    // The title-bar buttons go straight to the window: close logs "close" rather than following
    // the close action.
    shell->minimize();
    shell->close();
    EXPECT_EQ(log, (QStringList{"minimize", "close"}));
    shell->setCloseAction(CloseAction::tray);
    EXPECT_EQ(stored(), QStringLiteral("tray"));
    // Clearing removes the persisted value and the key goes back to "ask".
    shell->clearCloseAction();
    EXPECT_FALSE(stored().has_value());
    EXPECT_EQ(shell->closeActionKey(), QStringLiteral("ask"));
}

}  // namespace
}  // namespace kenvor
