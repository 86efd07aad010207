#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace kenvor {

// The service's date-time texts: how they are read, and their display forms.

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
// A device's "lastSeenAt" as "2026-03-01 08:05" in local time; unparsable text
// unchanged.
QString _fmtSeen(const QString& lastSeenAt);
// A message's "publishedAt" as "2026-03-01" in local time, "—" when absent, the
// part before the first "T" when unparsable.
QString _fmtDate(const QString& publishedAt);

}  // namespace kenvor
