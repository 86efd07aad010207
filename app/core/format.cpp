#include "app/core/format.h"

#include <QHash>
#include <QRegularExpression>
#include <span>

#include "app/core/i18n.h"

namespace kenvor {

namespace {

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
        .arg(seconds % 3600 / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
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

}  // namespace kenvor
