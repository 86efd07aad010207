/*
 * Finds, fetches and starts a newer release of the client. check() keeps the service's releases
 * for this platform and returns the newest one only when it is newer than the running version.
 * download() streams that release's installer into a new owner-only folder, checks its SHA-256 and
 * records the path and digest in _verified. runInstaller() hashes the file again against that
 * record before launching it, so download() must have verified the same path first.
 * UpdateCheckModel runs a check and hands out an UpdateDialogModel, which downloads, installs and
 * then ends the process.
 */
#include "app/core/updater.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "app/core/api_client.h"
#include "app/core/i18n.h"

namespace kenvor {

using namespace std::chrono_literals;

namespace {

// A download that receives nothing for this long is given up.
constexpr int kStallTimeoutMs = 30000;
// How much of a download waits in memory before it is written.
constexpr qint64 kReadBufferBytes = 256 * 1024;
// The pause between starting the installer and ending the process.
constexpr auto kInstallerHandOff = 400ms;

// The numbers of a version: "v1.2.0-beta+5" gives 1, 2, 0, 0.
QList<quint64> versionNumbers(QString version) {
    version = version.trimmed();
    if (version.startsWith(u'v') || version.startsWith(u'V')) {
        version.remove(0, 1);
    }
    version = version.section(u'+', 0, 0);
    static const QRegularExpression separators(QStringLiteral("[.-]"));
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    QList<quint64> numbers;
    // Each piece yields its first run of digits ("rc12" gives 12), and a piece without digits
    // yields 0. So "1.0-beta" gives 1, 0, 0 and compares equal to "1.0".
    for (const QString& piece : version.split(separators)) {
        const QRegularExpressionMatch match = digits.match(piece);
        quint64 number = 0;
        if (match.hasMatch()) {
            bool ok = false;
            number = match.captured().toULongLong(&ok);
            if (!ok) {  // more digits than fit: as large as can be
                number = std::numeric_limits<quint64>::max();
            }
        }
        numbers.append(number);
    }
    return numbers;
}

// Whether `name` stays a plain file inside the folder it is joined to, on
// every platform the client runs on.
bool isSafeFileName(const QString& name) {
    // Names longer than 200 characters are refused, as are "." and "..", which would point at the
    // folder or its parent.
    if (name.isEmpty() || name.size() > 200 || name == u"." || name == u"..") {
        return false;
    }
    // Control characters, both slashes and the characters Windows reserves in file names are
    // refused. Windows also drops a trailing dot or space, which would change the name.
    static const QRegularExpression forbidden(QStringLiteral("[\\x00-\\x1f/\\\\:<>\"|?*]"));
    if (name.contains(forbidden) || name.endsWith(u'.') || name.endsWith(u' ')) {
        return false;
    }
    // Windows device names are devices whatever their extension.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9]|LPT[0-9])$"),
        QRegularExpression::CaseInsensitiveOption);
    // The part before the first dot is tested, trimmed: "nul.txt" and "con .exe" both give a
    // device name and are refused.
    return !device.match(name.section(u'.', 0, 0).trimmed()).hasMatch();
}

// Reads the file through the hash rather than into memory. toHex gives lowercase, which matches
// the lowercased digest that download() compares against.
QByteArray sha256Hex(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UpdateException(file.errorString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        throw UpdateException(file.errorString());
    }
    return hash.result().toHex();
}

}  // namespace

// The UTF-8 copy is made once, so the pointer what() returns stays valid as long as the exception
// does.
UpdateException::UpdateException(QString text)
    : _text(std::move(text)), _what(_text.toStdString()) {}

Updater::Updater(ReleaseSource releases, InstallerLauncher launcher, VersionSource runningVersion)
    : _releases(std::move(releases)),
      _launcher(std::move(launcher)),
      _runningVersion(std::move(runningVersion)) {}

QString Updater::currentVersion() {
    // Set by the program, or read from the executable's version resource on
    // Windows; the version the client was built as otherwise.
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(KENVOR_VERSION) : version;
}

int Updater::compareVersions(const QString& a, const QString& b) {
    const QList<quint64> left = versionNumbers(a);
    const QList<quint64> right = versionNumbers(b);
    // The shorter list counts as padded with zeros, and numbers compare as numbers. "1.2" equals
    // "1.2.0", and "1.10" is newer than "1.9" because 10 > 9.
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const quint64 x = left.value(i, 0);
        const quint64 y = right.value(i, 0);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

QString Updater::installerFileName(const AppVersionInfo& release) {
    // The path stays encoded until its last segment is cut off, so an encoded "/" inside that
    // segment is decoded afterwards. "a%2F..%2Fx.exe" becomes "a/../x.exe" and is refused. A URL
    // ending in "/" gives an empty segment and the fallback name.
    const QString encodedPath = QUrl(release.downloadUrl).path(QUrl::FullyEncoded);
    const QString segment = QUrl::fromPercentEncoding(encodedPath.section(u'/', -1).toUtf8());
    if (isSafeFileName(segment)) {
        return segment;
    }
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._+-]"));
    QString version = release.version;
    // "1.2 beta/x" becomes "kenvor-update-1.2_beta_x.exe".
    version.replace(unsafe, QStringLiteral("_"));
    return QStringLiteral("kenvor-update-") + version + QStringLiteral(".exe");
}

bool Updater::isAllowedDownloadAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    if (url.scheme() == u"https") {
        return true;
    }
#ifdef KENVOR_DEV_OPTIONS
    return url.scheme() == u"http" && QHostAddress(url.host()).isLoopback();
#else
    return false;
#endif
}

QString Updater::failureText(const std::exception& failure) {
    const auto* update = dynamic_cast<const UpdateException*>(&failure);
    // An UpdateException keeps its QString text; any other exception's what() is read as UTF-8.
    const QString text = update ? update->text() : QString::fromUtf8(failure.what());
    return trg(QStringLiteral("update.failed"), {{QStringLiteral("error"), text}});
}

QCoro::Task<std::optional<AppVersionInfo>> Updater::check() {
    try {
        QList<AppVersionInfo> releases;
        for (AppVersionInfo& release : co_await _releases()) {
            if (release.platform == QLatin1String(kPlatform)) {
                releases.append(std::move(release));
            }
        }
        if (releases.isEmpty()) {
            co_return std::nullopt;
        }
        // Newest first. The sort is stable, so among releases of equal version the one the service
        // lists first wins.
        std::stable_sort(releases.begin(), releases.end(), [](const auto& a, const auto& b) {
            return compareVersions(a.version, b.version) > 0;
        });
        const AppVersionInfo& newest = releases.first();
        // Only the newest release is considered; an older one with an address is not offered in
        // its place.
        if (newest.downloadUrl.trimmed().isEmpty()) {
            co_return std::nullopt;
        }
        const QString running = _runningVersion();
        // A running version that cannot be read offers no update.
        if (running.isEmpty() || compareVersions(newest.version, running) <= 0) {
            co_return std::nullopt;
        }
        co_return newest;
    } catch (const std::exception& failure) {
        qDebug().noquote() << "[updater] check failed:" << failure.what();
    }
    co_return std::nullopt;
}

QCoro::Task<QString> Updater::download(AppVersionInfo release, ProgressCallback onProgress) {
    // Both checks run before anything is created on disk.
    if (!isAllowedDownloadAddress(release.downloadUrl)) {
        throw UpdateException(QStringLiteral("download address is not https"));
    }
    const QString expectedDigest = release.fileSha256.trimmed().toLower();
    if (expectedDigest.isEmpty()) {
        throw UpdateException(QStringLiteral("sha256 missing"));
    }

    // The temporary folder is shared: the installer goes into a folder of its
    // own there that only the owner can enter, and is created new in it, so
    // that nothing another user planted (a file, a link) is followed or
    // overwritten, nor the installer changed between its check and its start.
    QTemporaryDir folder(QDir(QDir::tempPath()).filePath(QStringLiteral("kenvor-update-XXXXXX")));
    if (!folder.isValid()) {
        throw UpdateException(folder.errorString());
    }
    // The folder and installer must outlive this object so the launcher can run them. Only a
    // digest mismatch removes them below.
    folder.setAutoRemove(false);
    const QString path = folder.filePath(installerFileName(release));
    QFile file(path);
    // NewOnly fails if anything already exists at the path.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw UpdateException(file.errorString());
    }

    QNetworkAccessManager http;
    QNetworkRequest request{QUrl(release.downloadUrl)};
    // Qt aborts the transfer when no bytes arrive for kStallTimeoutMs.
    request.setTransferTimeout(kStallTimeoutMs);
    // Declared after `http`, so the reply is deleted before its manager.
    const std::unique_ptr<QNetworkReply> reply(http.get(request));
    // Bounded, so that an installer is never held in memory as a whole and
    // the progress moves in steps.
    reply->setReadBufferSize(kReadBufferBytes);

    qint64 received = 0;
    std::optional<QString> writeError;
    const auto statusOf = [&reply] {
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const auto isSuccess = [](int status) { return status >= 200 && status <= 299; };
    // Called on each readyRead and once more at the end. The body of a non-2xx reply, such as an
    // error page, is read and thrown away. A failed write aborts the reply, which ends the wait
    // below.
    const auto takeChunk = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || writeError || !isSuccess(statusOf())) {
            return;
        }
        if (file.write(chunk) != chunk.size()) {
            writeError = file.errorString();
            reply->abort();
            return;
        }
        received += chunk.size();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Content-Length is preferred over the release's fileSize. 131072 of 524288 bytes reports
        // 0.25, and the fraction can pass 1 when more arrives than expected.
        const qint64 expected = length.isValid() ? length.toLongLong() : release.fileSize;
        if (expected > 0 && onProgress) {
            onProgress(static_cast<double>(received) / static_cast<double>(expected));
        }
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), takeChunk);
    co_await reply.get();
    // Drains whatever is left after finished, whether or not a readyRead announced it.
    takeChunk();

    // A write error comes first because its abort would otherwise surface as a transport error.
    // Status 0 means no HTTP response, which is left to the transport check.
    if (writeError) {
        throw UpdateException(*writeError);
    }
    const int status = statusOf();
    if (status != 0 && !isSuccess(status)) {
        throw UpdateException(QStringLiteral("HTTP ") + QString::number(status));
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw TransportError(reply->error(), reply->errorString());
    }
    if (!file.flush()) {
        throw UpdateException(file.errorString());
    }
    // Closed before hashing, so the hash covers every written byte.
    file.close();

    if (sha256Hex(path) != expectedDigest.toLatin1()) {
        folder.remove();
        throw UpdateException(QStringLiteral("sha256 mismatch"));
    }
    _verified.insert(path, expectedDigest.toLatin1());
    co_return path;
}

void Updater::runInstaller(const QString& file) {
    // Checked again right before the start: the file may have changed since.
    const auto verified = _verified.constFind(file);
    if (verified == _verified.constEnd() || sha256Hex(file) != *verified) {
        throw UpdateException(QStringLiteral("installer not verified"));
    }
    _launcher(file);
}

void Updater::launchDetached(const QString& file) {
#ifndef Q_OS_WIN
    QFile::setPermissions(file,
                          QFile::permissions(file) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
#endif
    if (!QProcess::startDetached(file, {}, QFileInfo(file).absolutePath())) {
        throw UpdateException(QStringLiteral("the installer could not be started"));
    }
}

UpdateDialogModel::UpdateDialogModel(Updater& updater, AppVersionInfo release,
                                     QString currentVersion, QObject* parent)
    : QObject(parent),
      quitApplication([] { QCoreApplication::exit(0); }),
      _updater(updater),
      _release(std::move(release)),
      _currentVersion(std::move(currentVersion)) {}

QString UpdateDialogModel::versionLine() const {
    return trg(QStringLiteral("update.versionLine"),
               {{QStringLiteral("latest"), _release.version},
                {QStringLiteral("current"), _currentVersion}});
}

QString UpdateDialogModel::primaryLabel() const {
    if (_installing) {
        return trg(QStringLiteral("update.installing"));
    }
    if (!_progress) {
        return trg(QStringLiteral("update.now"));
    }
    // A fraction of 0.456 gives 45.6, shown as 46.
    const int percent = qRound(std::clamp(*_progress * 100.0, 0.0, 100.0));
    return trg(QStringLiteral("update.downloading"), {{QStringLiteral("percent"), percent}});
}

void UpdateDialogModel::start() {
    // Ignored while a download or installer start is under way.
    if (buttonsEnabled()) {
        // The task is not awaited; it runs on its own and updates the model through changed().
        _start();
    }
}

QCoro::Task<> UpdateDialogModel::_start() {
    const QPointer<UpdateDialogModel> self(this);
    // False once the view closed the dialog or the model was deleted, so late progress and errors
    // touch nothing.
    const auto shown = [self] { return self && !self->_closed; };
    _error.clear();
    _progress = 0.0;
    emit changed();
    try {
        const Updater::ProgressCallback report = [self, shown](double fraction) {
            if (shown()) {
                self->_progress = fraction;
                emit self->changed();
            }
        };
        const QString file = co_await _updater.download(_release, report);
        if (!shown()) {
            co_return;
        }
        _progress.reset();
        _installing = true;
        emit changed();
        _updater.runInstaller(file);
        // Copied into the coroutine frame, so quitting does not read the model after the sleep.
        const std::function<void()> quit = quitApplication;
        co_await QCoro::sleepFor(kInstallerHandOff);
        // Runs even if the dialog was closed meanwhile, since the installer has already started.
        quit();
    } catch (const std::exception& failure) {
        if (shown()) {
            _progress.reset();
            _installing = false;
            _error = Updater::failureText(failure);
            emit changed();
        }
    }
}

UpdateCheckModel::UpdateCheckModel(Updater& updater, QObject* parent)
    : QObject(parent), _updater(updater) {}

QString UpdateCheckModel::label() const {
    return trg(_checking ? QStringLiteral("update.checking") : QStringLiteral("update.check"));
}

// A second request while a check runs is ignored.
void UpdateCheckModel::check() {
    if (!_checking) {
        _check();
    }
}

QCoro::Task<> UpdateCheckModel::_check() {
    const QPointer<UpdateCheckModel> self(this);
    _checking = true;
    emit checkingChanged();
    // check() turns std::exception failures into none, so a failed check is also reported as up to
    // date.
    const std::optional<AppVersionInfo> release = co_await _updater.check();
    // If the model was deleted while waiting, nothing more is touched.
    if (!self) {
        co_return;
    }
    _checking = false;
    emit checkingChanged();
    if (!release) {
        emit upToDate(trg(QStringLiteral("update.upToDate")));
        co_return;
    }
    emit updateAvailable(
        new UpdateDialogModel(_updater, *release, _updater.runningVersion(), this));
}

}  // namespace kenvor
