#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

#include "app/models/service_time.h"

namespace kenvor {

// Display texts of sizes, rates and durations (the service's dates have theirs
// in service_time.h). Sizes and rates count in multiples of 1024 and always
// write "." as decimal point.

// "0 MB" below one byte, then "512 B", "1.5 KB", "20.0 MB", "1.00 GB".
QString formatBytes(qint64 bytes);
// "0.0 MB/s" below one byte per second, then "512 B/s", "1.5 KB/s", "1.0 MB/s".
QString _fmtRate(qint64 bytesPerSecond);
// Whole hours (not wrapped), minutes and seconds, two digits each at least:
// "01:01:01", "100:00:00".
QString _fmtDuration(std::chrono::milliseconds duration);

// A device's "platform" as a label in the current language; other platforms
// are shown as the service names them.
QString _platformLabel(const QString& platform);

}  // namespace kenvor
