/*
 * Turns starting at logon on and off, and checks it, through one of two mechanisms picked at
 * construction. One runs "schtasks" with the argument lists built here through the injected
 * runner, where only exit code 0 counts as success. The other writes, reads and removes a desktop
 * entry in the user's configuration folder. The entry's Exec value is quoted first and escaped
 * second, and a small reader returns the "[Desktop Entry]" keys with their values still escaped.
 * So the enabled check compares the stored Exec with a freshly built one, while
 * dropStaleAutostartEntry unescapes TryExec to find the program on disk.
 */
#include "app/core/autostart.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <optional>

namespace kenvor {

namespace {

const QString kSchtasks = QStringLiteral("schtasks");
const QString kDesktopGroup = QStringLiteral("[Desktop Entry]");

// Inside a double-quoted argument of "Exec" these need a back-slash; "%" would
// start a field code and is doubled.
QString quoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        // For example, `a"b` becomes `"a\"b"` and `my%app` becomes `"my%%app"`; all other
        // characters, spaces included, pass through unchanged inside the quotes.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        } else if (c == u'%') {
            quoted += u'%';
        }
        quoted += c;
    }
    return quoted + u'"';
}

// The escapes of every string value of a desktop entry, applied after the
// quoting of "Exec".
QString escapeStringValue(const QString& value) {
    // This runs on the already quoted Exec, so each back-slash doubles once more: the path `C:\x`
    // quotes to `"C:\\x"` and is then written as `"C:\\\\x"`.
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
            case u'\\':
                escaped += QStringLiteral("\\\\");
                break;
            case u'\n':
                escaped += QStringLiteral("\\n");
                break;
            case u'\t':
                escaped += QStringLiteral("\\t");
                break;
            case u'\r':
                escaped += QStringLiteral("\\r");
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// The reverse of escapeStringValue.
QString unescapeStringValue(const QString& value) {
    QString unescaped;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // A back-slash that ends the value has nothing to escape and is kept as it is.
        if (value[i] != u'\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        // Unknown escapes give the following character, so `\\` yields one back-slash; `\s` is
        // read as a space, though escapeStringValue never writes it.
        const QChar next = value[++i];
        unescaped += next == u'n'   ? QChar(u'\n')
                     : next == u't' ? QChar(u'\t')
                     : next == u'r' ? QChar(u'\r')
                     : next == u's' ? QChar(u' ')
                                    : next;
    }
    return unescaped;
}

// The keys and (still escaped) values of the main group of the client's
// autostart entry; none when there is no entry to read.
std::optional<QHash<QString, QString>> autostartEntryValues() {
    QFile file(autostartDesktopEntryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    QHash<QString, QString> values;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        // Lines are trimmed, so indented keys and group headers are still recognised.
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            // Every group header switches the state, so keys of later groups such as actions are
            // ignored.
            inMainGroup = line == kDesktopGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (inMainGroup && equals >= 0) {
            // A repeated key keeps its last value, because insert replaces the earlier one.
            values.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    // A readable file without the main group gives an empty map, which reads as not enabled and
    // never as stale.
    return values;
}

}  // namespace

QStringList autostartQueryArguments() {
    return {"/query", "/tn", kAutostartTaskName};
}

QStringList autostartCreateArguments(const QString& executablePath) {
    return {"/create",
            "/tn",
            kAutostartTaskName,
            "/tr",
            u'"' + QDir::toNativeSeparators(executablePath) + u'"',
            "/sc",
            "onlogon",
            "/rl",
            "highest",
            "/f"};
}

QStringList autostartDeleteArguments() {
    return {"/delete", "/tn", kAutostartTaskName, "/f"};
}

QString desktopEntryExec(const QString& executablePath) {
    // The order is fixed: quoting needs the raw path, and the string escapes must apply last, as
    // the reader undoes only them.
    return escapeStringValue(quoteExecArgument(executablePath));
}

QByteArray autostartDesktopEntry(const QString& executablePath) {
    // TryExec: a desktop skips the entry once the program is gone, such as
    // after its package was removed.
    return (kDesktopGroup + "\nType=Application\nName=Kenvor\nExec=" +
            desktopEntryExec(executablePath) + "\nTryExec=" + escapeStringValue(executablePath) +
            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
        .toUtf8();
}

QString autostartDesktopEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/autostart/kenvor.desktop";
}

bool dropStaleAutostartEntry() {
    const std::optional<QHash<QString, QString>> values = autostartEntryValues();
    if (!values) {
        return false;
    }
    const QString program = unescapeStringValue(values->value(QStringLiteral("TryExec")));
    // An entry without TryExec gives an empty program and is never removed; otherwise the entry
    // goes only when that path is missing or not executable, and a failed removal also gives
    // false.
    return !program.isEmpty() && !QFileInfo(program).isExecutable() &&
           QFile::remove(autostartDesktopEntryPath());
}

Autostart::Autostart(QString executablePath, Mechanism mechanism, ExitCodeRunner run)
    : _executablePath(executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                               : std::move(executablePath)),
      _mechanism(mechanism),
      _run(std::move(run)) {}

QCoro::Task<bool> Autostart::isEnabled() const {
    if (_mechanism == Mechanism::desktopEntry) {
        // The desktop checks are synchronous; the coroutine only gives both mechanisms the same
        // signature.
        co_return _desktopEntryEnabled();
    }
    co_return co_await _runSchtasks(autostartQueryArguments());
}

QCoro::Task<bool> Autostart::setEnabled(bool enabled) const {
    if (_mechanism == Mechanism::desktopEntry) {
        if (enabled) {
            co_return _writeDesktopEntry();
        }
        // QFile::remove is false when there is no file, which gives the documented false for
        // disabling what was never set up.
        co_return QFile::remove(autostartDesktopEntryPath());
    }
    // Built before the wait: a temporary of a conditional inside co_await is
    // destroyed twice by this compiler.
    QStringList arguments =
        enabled ? autostartCreateArguments(_executablePath) : autostartDeleteArguments();
    co_return co_await _runSchtasks(std::move(arguments));
}

QCoro::Task<bool> Autostart::_runSchtasks(QStringList arguments) const {
    // Starting at -1 makes a runner that throws read as a failure instead of success.
    int exitCode = -1;
    try {
        exitCode = co_await _run(kSchtasks, std::move(arguments));
    } catch (...) {
        // A tool that cannot be run leaves the task as it is.
    }
    co_return exitCode == 0;
}

bool Autostart::_desktopEntryEnabled() const {
    const std::optional<QHash<QString, QString>> values = autostartEntryValues();
    // An entry marked Hidden=true counts as off, and so does one whose escaped Exec differs from
    // what this executable would write, such as one from another install path.
    return values && values->value(QStringLiteral("Hidden")) != u"true" &&
           values->value(QStringLiteral("Exec")) == desktopEntryExec(_executablePath);
}

bool Autostart::_writeDesktopEntry() const {
    const QString path = autostartDesktopEntryPath();
    // This creates the autostart folder, which may not exist yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves any
    // previous entry in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(autostartDesktopEntry(_executablePath));
    return file.commit();
}

}  // namespace kenvor
