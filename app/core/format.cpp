#include "app/core/format.h"

#include <QHash>
#include <QRegularExpression>
#include <span>

#include "app/core/i18n.h"

namespace kenvor {

namespace {

const QString kNoDate = QStringLiteral("—");

// value / 2^shift with `decimals` digits after the point, halves rounded up,
// computed exactly in integers so that 1280 bytes are "1.3" KB, not "1.2".
QString binaryFraction(qint64 value, int shift, int decimals) {
    const qint64 mask = (qint64{1} << shift) - 1;
    qint64 whole = value >> shift;
    const qint64 scale = decimals == 1 ? 10 : 100;
    const qint64 scaled = (value & mask) * scale;
    qint64 digits = scaled >> shift;
    if (2 * (scaled & mask) >= mask + 1) {
        ++digits;
    }
    if (digits == scale) {
        ++whole;
        digits = 0;
    }
    return QStringLiteral("%1.%2").arg(whole).arg(digits, decimals, 10, QLatin1Char('0'));
}

// A unit of sizes or rates: values reaching 2^shift bytes are written in it.
struct Unit {
    int shift;
    int decimals;
    const char* name;
};

constexpr Unit kSizeUnits[] = {{0, 0, "B"}, {10, 1, "KB"}, {20, 1, "MB"}, {30, 2, "GB"}};
constexpr Unit kRateUnits[] = {{0, 0, "B/s"}, {10, 1, "KB/s"}, {20, 1, "MB/s"}};

// A positive byte count in the largest unit it reaches.
QString inLargestUnit(qint64 bytes, std::span<const Unit> units) {
    const Unit* unit = &units.front();
    for (const Unit& candidate : units) {
        if (bytes >= (qint64{1} << candidate.shift)) {
            unit = &candidate;
        }
    }
    const QString value = unit->decimals == 0 ? QString::number(bytes)
                                              : binaryFraction(bytes, unit->shift, unit->decimals);
    return value + u' ' + QLatin1String(unit->name);
}

QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

QString dateText(const QDate& date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(twoDigits(date.month()), twoDigits(date.day()));
}

QString beforeFirstT(const QString& text) {
    return text.section(u'T', 0, 0);
}

}  // namespace

QString formatBytes(qint64 bytes) {
    return bytes < 1 ? QStringLiteral("0 MB") : inLargestUnit(bytes, kSizeUnits);
}

QString _fmtRate(qint64 bytesPerSecond) {
    return bytesPerSecond < 1 ? QStringLiteral("0.0 MB/s")
                              : inLargestUnit(bytesPerSecond, kRateUnits);
}

QString _fmtDuration(std::chrono::milliseconds duration) {
    // A clock set back while connected must not show a negative time.
    const qint64 seconds =
        std::max<qint64>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(twoDigits(int(seconds % 3600 / 60)), twoDigits(int(seconds % 60)));
}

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
    const QString fraction = (match.captured(7) + QStringLiteral("00")).left(3);
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).toInt(), fraction.toInt());
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    if (match.captured(8).isEmpty()) {
        return QDateTime(date, time, Qt::LocalTime);
    }
    int offsetSeconds = 0;
    if (!match.captured(9).isEmpty()) {
        const int hours = match.captured(10).toInt();
        const int minutes = match.captured(11).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offsetSeconds = (hours * 3600 + minutes * 60) * (match.captured(9) == u"-" ? -1 : 1);
    }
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
    return int(std::max<qint64>(0, now.msecsTo(*moment)) / msPerDay);
}

QString _platformLabel(const QString& platform) {
    static const QHash<QString, QString> keys = {
        {QStringLiteral("ios"), QStringLiteral("devices.platformIos")},
        {QStringLiteral("android"), QStringLiteral("devices.platformAndroid")},
        {QStringLiteral("androidtv"), QStringLiteral("devices.platformAndroidTv")},
        {QStringLiteral("windows"), QStringLiteral("devices.platformWindows")},
        {QStringLiteral("macos"), QStringLiteral("devices.platformMacos")},
        {QStringLiteral("linux"), QStringLiteral("devices.platformLinux")},
    };
    if (platform.isEmpty()) {
        return trg(QStringLiteral("devices.platformUnknown"));
    }
    const QString key = keys.value(platform);
    return key.isEmpty() ? platform : trg(key);
}

QString _fmtSeen(const QString& lastSeenAt) {
    const std::optional<QDateTime> moment = parseServiceDateTime(lastSeenAt);
    if (!moment) {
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
