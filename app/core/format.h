#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

namespace kenvor {

// Display texts of sizes, rates, durations and the service's dates. Sizes and
// rates count in multiples of 1024 and always write "." as decimal point.

// "0 MB" below one byte, then "512 B", "1.5 KB", "20.0 MB", "1.00 GB".
QString formatBytes(qint64 bytes);
// "0.0 MB/s" below one byte per second, then "512 B/s", "1.5 KB/s", "1.0 MB/s".
QString _fmtRate(qint64 bytesPerSecond);
// Whole hours (not wrapped), minutes and seconds, two digits each at least:
// "01:01:01", "100:00:00".
QString _fmtDuration(std::chrono::milliseconds duration);

// A date-time text of the service read leniently as ISO-8601: a date alone, or
// a date and a time with or without a zone; in local time. None when the text is
// no such date.
std::optional<QDateTime> parseServiceDateTime(const QString& text);

// The display form of an entitlement's "expiresAt": "2026-03-01 08:05:09" in
// local time, "—" when absent, the part before the first "T" when unparsable.
QString formatExpiresAt(const QString& expiresAt);
// Whole 24-hour periods from `now` until "expiresAt", 0 once it has passed;
// none when the text is absent or unparsable.
std::optional<int> _daysLeft(const QString& expiresAt,
                             const QDateTime& now = QDateTime::currentDateTime());
// A device's "platform" as a label in the current language; other platforms
// are shown as the service names them.
QString _platformLabel(const QString& platform);
// A device's "lastSeenAt" as "2026-03-01 08:05" in local time; unparsable text
// unchanged.
QString _fmtSeen(const QString& lastSeenAt);
// A message's "publishedAt" as "2026-03-01" in local time, "—" when absent, the
// part before the first "T" when unparsable.
QString _fmtDate(const QString& publishedAt);

}  // namespace kenvor
