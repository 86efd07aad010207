/*
 * Reads the service's date-time texts into local QDateTime values and turns them into display
 * texts. Every formatter goes through parseServiceDateTime. When that yields none, it falls back
 * to the raw text or to the part before the first "T", and an absent text gives the shared
 * placeholder kNoDate.
 */
#include "app/models/service_time.h"

#include <QRegularExpression>
#include <algorithm>

namespace kenvor {

namespace {

// Shown for an absent expiry or publication date.
const QString kNoDate = QStringLiteral("—");

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Pads the year to four digits and the month and day to two, as in 2026-03-01.
QString dateText(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(date.month()), twoDigits(date.day()));
}

QString beforeFirstT(const QString& text) {
    return text.section(u'T', 0, 0);
}

}  // namespace

std::optional<QDateTime> parseServiceDateTime(const QString& text) {
    // Date, then optionally a time after "T" or a space (minutes, seconds and a
    // fraction optional, separators optional), then optionally "Z" or an offset.
    static const QRegularExpression iso(
        QStringLiteral("^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
                       "(?:[Tt ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
                       "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?$"));
    const QRegularExpressionMatch match = iso.match(text.trimmed());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt());
    // The fraction is padded or cut to milliseconds: ".5" gives "500" and ".123456" gives "123";
    // no fraction gives "00", which reads as 0.
    const QString fraction = (match.captured(7) + QStringLiteral("00")).left(3);
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).toInt(), fraction.toInt());
    // QDate and QTime reject out-of-range parts that the pattern lets through, such as month 13 or
    // hour 24. Unmatched time captures read as 0, so a date alone becomes midnight.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // Capture 8 is the whole zone part; with no zone text at all, the time is taken as already
    // local.
    if (match.captured(8).isEmpty()) {
        return QDateTime(date, time, Qt::LocalTime);
    }
    int offsetSeconds = 0;
    // Capture 9, the sign, is present only for an offset, so "Z" keeps offsetSeconds at 0. For
    // "-05:30" the offset is -(5*3600 + 30*60) = -19800 seconds.
    if (!match.captured(9).isEmpty()) {
        const int hours = match.captured(10).toInt();
        const int minutes = match.captured(11).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (hours * 3600 + minutes * 60) * (match.captured(9) == u"-" ? -1 : 1);
    }
    // Converted to local time, so every display form shows the user's clock.
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toLocalTime();
}

QString formatExpiresAt(const QString& expiresAt) {
    if (expiresAt.isEmpty()) {
        return kNoDate;
    }
    const std::optional<QDateTime> moment = parseServiceDateTime(expiresAt);
    if (!moment) {
        return beforeFirstT(expiresAt);
    }
    const QTime time = moment->time();
    return QStringLiteral("%1 %2:%3:%4")
        .arg(dateText(moment->date()), twoDigits(time.hour()), twoDigits(time.minute()),
             twoDigits(time.second()));
}

std::optional<int> _daysLeft(const QString& expiresAt, const QDateTime& now) {
    const std::optional<QDateTime> moment = parseServiceDateTime(expiresAt);
    if (!moment) {
        return std::nullopt;
    }
    constexpr qint64 msPerDay = 24 * 3600 * 1000;
    // A negative span clamps to 0 and the division truncates: 36 hours ahead gives 1, and 10
    // minutes past gives 0.
    return int(std::max<qint64>(0, now.msecsTo(*moment)) / msPerDay);
}

QString _fmtSeen(const QString& lastSeenAt) {
    const std::optional<QDateTime> moment = parseServiceDateTime(lastSeenAt);
    if (!moment) {
        // Unlike the other formatters, this one shows unparsable text as it is.
        return lastSeenAt;
    }
    return QStringLiteral("%1 %2:%3")
        .arg(dateText(moment->date()), twoDigits(moment->time().hour()),
             twoDigits(moment->time().minute()));
}

QString _fmtDate(const QString& publishedAt) {
    if (publishedAt.isEmpty()) {
        return kNoDate;
    }
    const std::optional<QDateTime> moment = parseServiceDateTime(publishedAt);
    return moment ? dateText(moment->date()) : beforeFirstT(publishedAt);
}

}  // namespace kenvor
