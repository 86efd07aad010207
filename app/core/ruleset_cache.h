#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <chrono>
#include <optional>
#include <utility>

namespace kenvor {

// File name → full path of the cached file, in the order the files were asked for.
using RuleSetPaths = QList<std::pair<QString, QString>>;

// Rule-set files fetched ahead of the proxy core into the "rules" folder of the
// application-support directory and refreshed when older than a week.
class RuleSetCache {
public:
    RuleSetCache() = delete;

    // How long one download may take, from the request to the last byte.
    static constexpr std::chrono::milliseconds kDownloadTimeLimit{20'000};
    // The largest download accepted; the published rule sets are a few MiB.
    static constexpr qint64 kMaximumDownloadSize = 64 * 1024 * 1024;

#ifdef KENVOR_DEV_OPTIONS
    // Replaces kDownloadTimeLimit (tests). Only in builds with development options.
    static void setDownloadTimeLimit(std::chrono::milliseconds limit);
#endif

    // Provides the built-in rule sets and the files of `urls` (distinct, in order).
    // Empty when any of them can be neither found nor downloaded, or when there
    // is no application-support directory. Throws std::filesystem::filesystem_error
    // when a cached file cannot be examined.
    static QCoro::Task<RuleSetPaths> ensure(QStringList urls);
    // True when `file` has been replaced by a fresh download of `url`; false
    // also for a body larger than kMaximumDownloadSize, which is given up as
    // soon as it shows.
    static QCoro::Task<bool> _download(QString url, QString file);
    // The cache file name for a URL: its last path segment, when acceptable.
    static std::optional<QString> _fileName(const QString& url);
};

}  // namespace kenvor
