/*
 * Tests Autostart through its two mechanisms. The task-scheduler path runs through an injected
 * ExitCodeRunner, here a FakeScheduler that records each argument list and keeps a set of task
 * names the way the scheduler would. The default path writes a desktop entry at
 * autostartDesktopEntryPath, which the tests read back and parse with helpers that undo the file
 * format's escapes and then split quoted arguments. Entry tests remove the file in TearDown so
 * each one starts empty; runForExitCode and dropStaleAutostartEntry are checked against real
 * processes and paths.
 */
#include "app/core/autostart.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "tests/app/service/wait.h"

namespace kenvor {
namespace {

using test::wait;

// Stands in for "schtasks": records every call and keeps the one task the way
// the scheduler would.
struct FakeScheduler {
    // calls holds each argument list in call order; tasks holds the names that currently exist.
    QList<QStringList> calls;
    QSet<QString> tasks;

    // The runner captures this, so the scheduler must outlive any Autostart built with it.
    ExitCodeRunner runner() {
        return [this](QString program, QStringList arguments) {
            return run(std::move(program), std::move(arguments));
        };
    }

    // The verb is argument 0 and the task name argument 2, after "/tn"; value() yields an empty
    // string for a missing index. A query answers 0 if the task exists, else 1. A create always
    // answers 0 and stays a single entry because tasks is a set. Any other verb acts as a delete
    // and answers 0 only if a task was removed.
    QCoro::Task<int> run(QString program, QStringList arguments) {
        EXPECT_EQ(program, "schtasks");
        calls.append(arguments);
        const QString verb = arguments.value(0);
        const QString name = arguments.value(2);
        if (verb == "/query") {
            co_return tasks.contains(name) ? 0 : 1;
        }
        if (verb == "/create") {
            tasks.insert(name);
            co_return 0;
        }
        co_return tasks.remove(name) ? 0 : 1;
    }
};

// The blanks in both the folder and the file name test that the path is quoted as one argument.
const QString kPathWithBlanks = QStringLiteral("/opt/Kenvor App/kenvor app");

TEST(AutostartTaskTest, QueryWithoutTaskIsFalse) {
    FakeScheduler scheduler;
    const Autostart autostart(kPathWithBlanks, Autostart::Mechanism::taskScheduler,
                              scheduler.runner());
    EXPECT_FALSE(wait(autostart.isEnabled()));
    // isEnabled issues exactly one query and no other command.
    ASSERT_EQ(scheduler.calls.size(), 1);
    EXPECT_EQ(scheduler.calls[0], QStringList({"/query", "/tn", "KenvorAutostart"}));
}

TEST(AutostartTaskTest, EnablingTwiceSucceedsAndLeavesOneTask) {
    FakeScheduler scheduler;
    const Autostart autostart(kPathWithBlanks, Autostart::Mechanism::taskScheduler,
                              scheduler.runner());
    EXPECT_TRUE(wait(autostart.setEnabled(true)));
    EXPECT_TRUE(wait(autostart.setEnabled(true)));
    EXPECT_EQ(scheduler.tasks.size(), 1);
    EXPECT_TRUE(wait(autostart.isEnabled()));
    // The path with blanks is one argument in quotes, so the scheduler later
    // runs it as one path.
    const QStringList expected = {"/create",
                                  "/tn",
                                  "KenvorAutostart",
                                  "/tr",
                                  "\"" + QDir::toNativeSeparators(kPathWithBlanks) + "\"",
                                  "/sc",
                                  "onlogon",
                                  "/rl",
                                  "highest",
                                  "/f"};
    // Both calls are identical creates, so enabling does not query first and relies on "/f" to
    // overwrite.
    EXPECT_EQ(scheduler.calls[0], expected);
    EXPECT_EQ(scheduler.calls[1], expected);
}

TEST(AutostartTaskTest, DisablingDeletesTheTaskAndWithoutTaskIsFalse) {
    FakeScheduler scheduler;
    const Autostart autostart(kPathWithBlanks, Autostart::Mechanism::taskScheduler,
                              scheduler.runner());
    // Deleting a task that does not exist gets exit code 1, which reads as false.
    EXPECT_FALSE(wait(autostart.setEnabled(false)));
    EXPECT_EQ(scheduler.calls.back(), QStringList({"/delete", "/tn", "KenvorAutostart", "/f"}));
    ASSERT_TRUE(wait(autostart.setEnabled(true)));
    EXPECT_TRUE(wait(autostart.setEnabled(false)));
    EXPECT_FALSE(wait(autostart.isEnabled()));
}

// -1 is the code runForExitCode gives for a program that cannot start.
QCoro::Task<int> cannotStart(QString, QStringList) {
    co_return -1;
}

// The co_return makes this a coroutine, so the exception is raised when the task is awaited rather
// than at the call.
QCoro::Task<int> failToRun(QString, QStringList) {
    throw std::runtime_error("no such program");
    co_return 0;
}

// A start failure and a thrown exception both read as false for the query, enable and disable.
TEST(AutostartTaskTest, RunnerFailuresReadAsFalse) {
    for (const ExitCodeRunner& run : {ExitCodeRunner(cannotStart), ExitCodeRunner(failToRun)}) {
        const Autostart autostart(kPathWithBlanks, Autostart::Mechanism::taskScheduler, run);
        EXPECT_FALSE(wait(autostart.isEnabled()));
        EXPECT_FALSE(wait(autostart.setEnabled(true)));
        EXPECT_FALSE(wait(autostart.setEnabled(false)));
    }
}

TEST(AutostartTaskTest, RealChildProcessGivesItsExitCode) {
    // The exit code of a real child comes back as is; a program that cannot start gives -1.
    EXPECT_EQ(wait(runForExitCode("true", {})), 0);
    EXPECT_EQ(wait(runForExitCode("false", {})), 1);
    EXPECT_EQ(wait(runForExitCode("/nonexistent/kenvor-no-such-tool", {})), -1);
}

// A string value of a desktop entry without the escapes of the file format.
QString unescapedValue(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A backslash maps n, t, r and s to their characters and keeps any other following
        // character as itself: "a\sb" becomes "a b", and "\\" becomes "\". A trailing lone
        // backslash is copied unchanged.
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == u'n'   ? QChar(u'\n')
                         : next == u't' ? QChar(u'\t')
                         : next == u'r' ? QChar(u'\r')
                         : next == u's' ? QChar(u' ')
                                        : next;
        } else {
            unescaped += value[i];
        }
    }
    return unescaped;
}

// Splits an "Exec" value the way a desktop environment does: first the string
// escapes of the file format, then the quoting of arguments.
QStringList execArguments(const QString& exec) {
    const QString unescaped = unescapedValue(exec);
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool inArgument = false;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        // "%%" becomes one "%". Because this is tested before the quote state, it applies inside
        // quotes too, while a single "%" is kept as it is.
        if (c == u'%' && i + 1 < unescaped.size() && unescaped[i + 1] == u'%') {
            current += c;
            ++i;
            inArgument = true;
        } else if (quoted) {
            if (c == u'\\' && i + 1 < unescaped.size()) {
                current += unescaped[++i];
            } else if (c == u'"') {
                quoted = false;
            } else {
                current += c;
            }
        } else if (c == u'"') {
            // An opening quote starts an argument even when empty, so "" yields one empty
            // argument.
            quoted = inArgument = true;
        } else if (c == u' ') {
            // Outside quotes, runs of blanks end at most one argument and never add empty ones.
            if (inArgument) {
                arguments.append(current);
            }
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it and is added here.
    if (inArgument) {
        arguments.append(current);
    }
    return arguments;
}

// The value of `key` in the written entry, as written.
QString entryValue(const QByteArray& key) {
    // Gives an empty string when there is no file or no line for the key; the first matching line
    // wins.
    QFile file(autostartDesktopEntryPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Matching the key plus "=" at the start of a line keeps "Exec" from matching a "TryExec"
        // line.
        if (line.startsWith(key + '=')) {
            return QString::fromUtf8(line.mid(key.size() + 1));
        }
    }
    return {};
}

class AutostartEntryTest : public ::testing::Test {
protected:
    // Removing the entry after each test keeps one test's file from changing the next one's
    // result.
    void TearDown() override { QFile::remove(autostartDesktopEntryPath()); }
};

TEST_F(AutostartEntryTest, EntryLivesInTheUsersAutostartFolder) {
    // The path is built from XDG_CONFIG_HOME, so these tests write under whatever folder that
    // variable names.
    EXPECT_EQ(autostartDesktopEntryPath(),
              QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/autostart/kenvor.desktop");
}

TEST_F(AutostartEntryTest, EnableWritesAnEntryThatRunsThePathAsOneArgument) {
    // The paths carry blanks, quotes, $, a backtick, a backslash, % and non-ASCII characters, each
    // of which needs escaping or quoting to survive in Exec.
    const QStringList paths = {
        "/usr/bin/kenvor",
        kPathWithBlanks,
        R"(/home/a "b"/c$d`e\f%g/kenvor)",
        QString::fromUtf8("/home/用户/Kenvor/kenvor"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        const Autostart autostart(path);
        EXPECT_FALSE(wait(autostart.isEnabled()));
        ASSERT_TRUE(wait(autostart.setEnabled(true)));
        EXPECT_TRUE(wait(autostart.isEnabled()));
        // Parsing Exec back must give exactly one argument equal to the path.
        EXPECT_EQ(execArguments(entryValue("Exec")), QStringList{path});
        // TryExec is one plain string: no quoting, only the escapes.
        EXPECT_EQ(unescapedValue(entryValue("TryExec")), path);
        ASSERT_TRUE(wait(autostart.setEnabled(false)));
        // Disabling deletes the file rather than marking it hidden.
        EXPECT_FALSE(QFileInfo::exists(autostartDesktopEntryPath()));
    }
}

TEST_F(AutostartEntryTest, EnablingTwiceKeepsOneEntryAndRepairsAnotherPath) {
    // An entry for another path counts as not enabled here; enabling rewrites it, leaving a single
    // file in the folder.
    ASSERT_TRUE(wait(Autostart("/old/place/kenvor").setEnabled(true)));
    const Autostart autostart(kPathWithBlanks);
    EXPECT_FALSE(wait(autostart.isEnabled()));
    EXPECT_TRUE(wait(autostart.setEnabled(true)));
    EXPECT_TRUE(wait(autostart.setEnabled(true)));
    EXPECT_TRUE(wait(autostart.isEnabled()));
    EXPECT_EQ(QDir(QFileInfo(autostartDesktopEntryPath()).path()).entryList(QDir::Files),
              QStringList{"kenvor.desktop"});
}

TEST_F(AutostartEntryTest, DisablingWithoutEntryIsFalse) {
    // With no entry to remove, disabling reports false.
    EXPECT_FALSE(wait(Autostart(kPathWithBlanks).setEnabled(false)));
}

TEST_F(AutostartEntryTest, HiddenEntryIsNotEnabled) {
    const Autostart autostart(kPathWithBlanks);
    ASSERT_TRUE(wait(autostart.setEnabled(true)));
    QFile file(autostartDesktopEntryPath());
    ASSERT_TRUE(file.open(QIODevice::Append));
    // Appending Hidden=true makes isEnabled false even though the file still exists.
    file.write("Hidden=true\n");
    file.close();
    EXPECT_FALSE(wait(autostart.isEnabled()));
}

TEST_F(AutostartEntryTest, AtStartAnEntryIsDroppedOnlyWhenItsProgramIsGone) {
    // Returns true only when it actually removed an entry.
    EXPECT_FALSE(dropStaleAutostartEntry());  // no entry

    // /bin/sh exists, so its entry is kept.
    ASSERT_TRUE(wait(Autostart(QStringLiteral("/bin/sh")).setEnabled(true)));
    EXPECT_FALSE(dropStaleAutostartEntry());
    EXPECT_TRUE(QFileInfo::exists(autostartDesktopEntryPath()));

    const QString removed = QStringLiteral("/usr/lib/kenvor-removed/kenvor app");
    // The folder of this path does not exist, so the entry counts as stale and is removed.
    ASSERT_TRUE(wait(Autostart(removed).setEnabled(true)));
    EXPECT_TRUE(dropStaleAutostartEntry());
    EXPECT_FALSE(QFileInfo::exists(autostartDesktopEntryPath()));
}

}  // namespace
}  // namespace kenvor
