#include "app/core/autostart.h"

#include <QCoreApplication>
#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace kenvor {

namespace {

const QString kSchtasks = QStringLiteral("schtasks");
const QString kDesktopGroup = QStringLiteral("[Desktop Entry]");

// Inside a double-quoted argument of "Exec" these need a back-slash; "%" would
// start a field code and is doubled.
QString quoteExecArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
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
    return escapeStringValue(quoteExecArgument(executablePath));
}

QByteArray autostartDesktopEntry(const QString& executablePath) {
    return (kDesktopGroup + "\nType=Application\nName=Kenvor\nExec=" +
            desktopEntryExec(executablePath) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
        .toUtf8();
}

QString autostartDesktopEntryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/autostart/kenvor.desktop";
}

Autostart::Autostart(QString executablePath, Mechanism mechanism, ExitCodeRunner run)
    : _executablePath(executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                               : std::move(executablePath)),
      _mechanism(mechanism),
      _run(std::move(run)) {}

QCoro::Task<bool> Autostart::isEnabled() const {
    if (_mechanism == Mechanism::desktopEntry) {
        co_return _desktopEntryEnabled();
    }
    co_return co_await _runSchtasks(autostartQueryArguments());
}

QCoro::Task<bool> Autostart::setEnabled(bool enabled) const {
    if (_mechanism == Mechanism::desktopEntry) {
        if (enabled) {
            co_return _writeDesktopEntry();
        }
        co_return QFile::remove(autostartDesktopEntryPath());
    }
    // Built before the wait: a temporary of a conditional inside co_await is
    // destroyed twice by this compiler.
    QStringList arguments =
        enabled ? autostartCreateArguments(_executablePath) : autostartDeleteArguments();
    co_return co_await _runSchtasks(std::move(arguments));
}

QCoro::Task<bool> Autostart::_runSchtasks(QStringList arguments) const {
    int exitCode = -1;
    try {
        exitCode = co_await _run(kSchtasks, std::move(arguments));
    } catch (...) {
        // A tool that cannot be run leaves the task as it is.
    }
    co_return exitCode == 0;
}

bool Autostart::_desktopEntryEnabled() const {
    QFile file(autostartDesktopEntryPath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    bool inMainGroup = false;
    bool runsThisExecutable = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            inMainGroup = line == kDesktopGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (!inMainGroup || equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == u"Hidden" && value == u"true") {
            return false;
        }
        if (key == u"Exec") {
            runsThisExecutable = value == desktopEntryExec(_executablePath);
        }
    }
    return runsThisExecutable;
}

bool Autostart::_writeDesktopEntry() const {
    const QString path = autostartDesktopEntryPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(autostartDesktopEntry(_executablePath));
    return file.commit();
}

}  // namespace kenvor
