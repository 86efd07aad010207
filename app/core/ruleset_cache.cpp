#include "app/core/ruleset_cache.h"

#include <QCoro/QCoroNetworkReply>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/core/config.h"
#include "app/core/file_write.h"

namespace kenvor {

namespace {

// A cached file of this size or less counts as missing; a smaller download is a failure.
constexpr qint64 kMinimumSize = 1024;
constexpr std::chrono::microseconds kMaximumAge{604'800'000'000};  // 7 days
constexpr qsizetype kMaximumNameLength = 129;
// How much of a download waits in the network layer before it is taken.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

// Fetched on every refresh, first and in this order.
const QStringList kBuiltInNames = {QStringLiteral("geosite-cn.srs"),
                                   QStringLiteral("geoip-cn.srs")};

std::chrono::milliseconds& downloadTimeLimit() {
    static std::chrono::milliseconds limit = RuleSetCache::kDownloadTimeLimit;
    return limit;
}

QString builtInUrl(const QString& name) {
    return AppConfig::webOrigin() + QLatin1String(AppConfig::kApiPrefix) +
           QStringLiteral("/rules/") + name;
}

// The written bytes reach the disk before the file takes the place of the old one.
bool writeFlushed(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && flushToDisk(file);
}

// Throws std::filesystem::filesystem_error when the file cannot be examined.
struct CachedFile {
    bool usable = false;
    bool stale = false;

    explicit CachedFile(const QString& path) {
        const std::filesystem::path file(path.toStdU16String());
        usable = std::filesystem::exists(file) &&
                 std::filesystem::file_size(file) > static_cast<std::uintmax_t>(kMinimumSize);
        if (usable) {
            const auto modified =
                std::chrono::file_clock::to_sys(std::filesystem::last_write_time(file));
            stale = std::chrono::system_clock::now() - modified > kMaximumAge;
        }
    }
};

}  // namespace

#ifdef KENVOR_DEV_OPTIONS
void RuleSetCache::setDownloadTimeLimit(std::chrono::milliseconds limit) {
    downloadTimeLimit() = limit;
}
#endif

std::optional<QString> RuleSetCache::_fileName(const QString& url) {
    const QUrl parsed(url, QUrl::TolerantMode);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    // Split before decoding, so that an encoded "/" stays inside its segment.
    const QString path = parsed.path(QUrl::FullyEncoded);
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const QString name = QUrl::fromPercentEncoding(path.section(QLatin1Char('/'), -1).toUtf8());
    // Anchored: "$" alone would also match before a final line break.
    static const QRegularExpression allowed(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]+")));
    if (name.size() > kMaximumNameLength || !allowed.match(name).hasMatch() ||
        name.startsWith(QLatin1Char('.'))) {
        return std::nullopt;
    }
    return name;
}

QCoro::Task<bool> RuleSetCache::_download(QString url, QString file) {
    // Only HTTP: the network access manager would also read "file:" and "qrc:" addresses.
    const QUrl address(url);
    if (address.scheme() != QLatin1String("http") && address.scheme() != QLatin1String("https")) {
        co_return false;
    }
    // A client of its own: no API transport, no tokens, no cookies of other requests.
    // Deleted later: the reply may finish, and this routine end, inside one of its calls.
    const std::unique_ptr<QNetworkAccessManager, void (*)(QObject*)> http(
        new QNetworkAccessManager, [](QObject* object) { object->deleteLater(); });
    QNetworkRequest request(address);
    // Nothing else goes over the connection: do not keep it open.
    request.setRawHeader("Connection", "close");
    QNetworkReply* reply = http->get(request);
    QTimer::singleShot(downloadTimeLimit(), reply, &QNetworkReply::abort);
    // Taken as it arrives and given up as soon as it announces or reaches
    // more than the limit, so that a source cannot fill the memory.
    reply->setReadBufferSize(kReadBufferBytes);
    QByteArray body;
    bool tooLarge = false;
    const auto take = [reply, &body, &tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if ((length.isValid() && length.toLongLong() > kMaximumDownloadSize) ||
            body.size() + reply->bytesAvailable() > kMaximumDownloadSize) {
            tooLarge = true;
            reply->abort();
            return;
        }
        body += reply->readAll();
    };
    const QMetaObject::Connection reading =
        QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    co_await reply;
    QObject::disconnect(reading);
    if (tooLarge) {
        qDebug().noquote() << "[rules] download of" << address.toString(QUrl::FullyEncoded)
                           << "given up: larger than" << kMaximumDownloadSize / (1024 * 1024)
                           << "MiB";
        co_return false;
    }

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        co_return false;
    }
    take();
    if (tooLarge || body.size() < kMinimumSize) {
        co_return false;
    }
    const QString part = file + QStringLiteral(".part");
    if (!QDir().mkpath(QFileInfo(file).absolutePath()) || !writeFlushed(part, body)) {
        co_return false;
    }
    // A rename does not replace a file: the old one, if any, goes first. Should it
    // stay, the rename fails.
    QFile::remove(file);
    co_return QFile::rename(part, file);
}

QCoro::Task<RuleSetPaths> RuleSetCache::ensure(QStringList urls) {
    RuleSetPaths sources;
    for (const QString& name : kBuiltInNames) {
        sources.append({name, builtInUrl(name)});
    }
    for (const QString& url : urls) {
        const std::optional<QString> name = _fileName(url);
        if (!name) {
            continue;
        }
        const auto known = std::find_if(sources.begin(), sources.end(),
                                        [&](const auto& source) { return source.first == *name; });
        if (known != sources.end()) {
            known->second = url;
        } else {
            sources.append({*name, url});
        }
    }

    const QString support = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (support.isEmpty()) {
        co_return RuleSetPaths();
    }
    const QString folder = QDir(support).filePath(QStringLiteral("rules"));

    RuleSetPaths result;
    for (const auto& source : sources) {
        const QString file = QDir::toNativeSeparators(QDir(folder).filePath(source.first));
        const CachedFile cached(file);
        if (!cached.usable || cached.stale) {
            const bool downloaded = co_await _download(source.second, file);
            if (!downloaded && !cached.usable) {
                continue;
            }
        }
        result.append({source.first, file});
    }
    if (result.size() < sources.size()) {
        co_return RuleSetPaths();
    }
    co_return result;
}

}  // namespace kenvor
