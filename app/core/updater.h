#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/models/models.h"

namespace kenvor {

// A failed update step; its text is shown after "update.failed".
class UpdateException : public std::exception {
public:
    explicit UpdateException(QString text);

    const QString& text() const { return _text; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _text;
    std::string _what;
};

// Starts a verified installer; throws when it cannot be started.
using InstallerLauncher = std::function<void(const QString& file)>;

// Updates the client from the releases the service publishes: finds a newer
// release for this platform, downloads its installer into a private folder
// of the temporary folder, checks its SHA-256 and starts it.
class Updater {
public:
    // The platform whose releases this build installs.
#if defined(Q_OS_WIN)
    static constexpr const char* kPlatform = "windows";
#elif defined(Q_OS_MACOS)
    static constexpr const char* kPlatform = "macos";
#else
    static constexpr const char* kPlatform = "linux";
#endif

    // The service's releases (Api::appVersions).
    using ReleaseSource = std::function<QCoro::Task<QList<AppVersionInfo>>()>;
    using VersionSource = std::function<QString()>;
    using ProgressCallback = std::function<void(double fraction)>;

    explicit Updater(ReleaseSource releases, InstallerLauncher launcher = launchDetached,
                     VersionSource runningVersion = currentVersion);

    // The running program's version; empty when it cannot be read.
    static QString currentVersion();
    // Negative, 0 or positive as `a` is older than, equal to or newer than `b`.
    static int compareVersions(const QString& a, const QString& b);
    // The file name the installer of `release` is stored under: the last
    // segment of its download address when that cannot leave its folder,
    // else "kenvor-update-" + version + ".exe".
    static QString installerFileName(const AppVersionInfo& release);
    // Whether the installer may be fetched from `address`: HTTPS, and in builds
    // with development options also HTTP to a loopback address.
    static bool isAllowedDownloadAddress(const QString& address);
    // The user-facing text of a failed update ("update.failed").
    static QString failureText(const std::exception& failure);

    // The newest release for this platform when it is newer than the running
    // version; none otherwise, also when anything fails.
    QCoro::Task<std::optional<AppVersionInfo>> check();
    // Downloads and verifies the installer; the verified file, in a new
    // owner-only folder of the temporary folder. Throws UpdateException,
    // TransportError, or UpdateException for file errors.
    QCoro::Task<QString> download(AppVersionInfo release, ProgressCallback onProgress = {});
    // Starts an installer that download() verified, through the launcher,
    // without waiting for it; throws for any other file or one changed since.
    void runInstaller(const QString& file);
    // The running version as this updater reads it.
    QString runningVersion() const {
        return _runningVersion();
    }

    // The launcher of real runs: makes the file executable and starts it
    // detached, without a shell and without arguments.
    static void launchDetached(const QString& file);

private:
    ReleaseSource _releases;
    InstallerLauncher _launcher;
    VersionSource _runningVersion;
    // The installers download() verified: path and SHA-256 in hexadecimal.
    QHash<QString, QByteArray> _verified;
};

// What the update dialog shows and does, for a view that only draws it.
class UpdateDialogModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString latestVersion READ latestVersion CONSTANT)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
    Q_PROPERTY(QString notes READ notes CONSTANT)
    Q_PROPERTY(bool forced READ forced CONSTANT)
    // The download's fraction from 0 to 1; negative when no download runs.
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
    Q_PROPERTY(bool installing READ installing NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY changed)
    Q_PROPERTY(bool buttonsEnabled READ buttonsEnabled NOTIFY changed)

public:
    UpdateDialogModel(Updater& updater, AppVersionInfo release, QString currentVersion,
                      QObject* parent = nullptr);

    QString latestVersion() const { return _release.version; }
    QString currentVersion() const { return _currentVersion; }
    QString versionLine() const;
    QString notes() const {
        return _release.notes.trimmed().isEmpty() ? QString() : _release.notes;
    }
    bool forced() const { return _release.forceUpdate; }
    double progress() const { return _progress.value_or(-1.0); }
    bool downloading() const { return _progress.has_value(); }
    bool installing() const { return _installing; }
    QString errorText() const { return _error; }
    QString primaryLabel() const;
    bool buttonsEnabled() const { return !_progress && !_installing; }

    // Downloads, verifies and starts the installer, then asks the process to
    // end; a failure becomes errorText and the buttons work again.
    Q_INVOKABLE void start();
    // The view closed the dialog: a running download no longer updates it.
    Q_INVOKABLE void close() { _closed = true; }

    // How the process ends once the installer runs (tests replace it).
    std::function<void()> quitApplication;

signals:
    void changed();

private:
    QCoro::Task<> _start();

    Updater& _updater;
    AppVersionInfo _release;
    QString _currentVersion;
    std::optional<double> _progress;
    bool _installing = false;
    bool _closed = false;
    QString _error;
};

// What the about view's update-check button shows and does.
class UpdateCheckModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
    Q_PROPERTY(QString label READ label NOTIFY checkingChanged)

public:
    explicit UpdateCheckModel(Updater& updater, QObject* parent = nullptr);

    bool checking() const { return _checking; }
    QString label() const;

    // Asks the service; ends in upToDate or updateAvailable.
    Q_INVOKABLE void check();

signals:
    void checkingChanged();
    // The text of the toast ("update.upToDate").
    void upToDate(const QString& text);
    // The dialog to open; it belongs to this object.
    void updateAvailable(kenvor::UpdateDialogModel* dialog);

private:
    QCoro::Task<> _check();

    Updater& _updater;
    bool _checking = false;
};

}  // namespace kenvor
