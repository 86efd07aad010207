/*
 * Table-driven checks of the app's text formatting and input rules: byte sizes and rates, hh:mm:ss
 * durations, service timestamps shown in local time, days left until an expiry, platform labels,
 * and the email and password rules. Each case table is walked in order, and the failing input is
 * streamed into the failure message. Expected local times assume the UTC+8 zone of the test
 * process.
 */
#include "app/core/format.h"

#include <gtest/gtest.h>

#include "app/core/i18n.h"
#include "app/core/validators.h"

// The test process runs in the time zone Asia/Shanghai (UTC+8, no daylight
// saving time), see test_main.cpp.

namespace kenvor {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Units are picked from the raw byte count, so 1048575 bytes stays in KB and 1023.999 rounds to
// "1024.0 KB"; 1207959552 is exactly 1.125 GB and rounds up to "1.13 GB"; zero and negative counts
// both read "0 MB", not "0 B".
TEST(FormatBytes, UsesBinaryMultiplesAndRoundsHalvesUp) {
    const struct {
        qint64 bytes;
        const char* text;
    } cases[] = {
        {-5, "0 MB"},
        {0, "0 MB"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.3 KB"},  // 1.25 exactly
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {20 * 1048576 + 52429, "20.1 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.13 GB"},  // 1.125 exactly
        {1073741824LL * 1536, "1536.00 GB"},
        {std::numeric_limits<qint64>::max(), "8589934592.00 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    }
}

TEST(FmtRate, UsesBinaryMultiplesUpToMegabytes) {
    const struct {
        qint64 rate;
        const char* text;
    } cases[] = {
        {-1, "0.0 MB/s"},
        {0, "0.0 MB/s"},
        {1, "1 B/s"},
        {1023, "1023 B/s"},
        {1024, "1.0 KB/s"},
        {1536, "1.5 KB/s"},
        {1048575, "1024.0 KB/s"},
        {1048576, "1.0 MB/s"},
        {3670016, "3.5 MB/s"},
        {10737418240, "10240.0 MB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fmtRate(c.rate), c.text) << c.rate;
    }
}

// Hours do not wrap at a day (100 hours is 100:00:00), milliseconds are truncated (59999 ms is
// 00:00:59), and negative durations clamp to zero.
TEST(FmtDuration, WritesUnwrappedHoursMinutesAndSeconds) {
    const struct {
        milliseconds duration;
        const char* text;
    } cases[] = {
        {seconds(0), "00:00:00"},
        {seconds(3661), "01:01:01"},
        {milliseconds(59999), "00:00:59"},
        {hours(100), "100:00:00"},
        {hours(23) + seconds(3599), "23:59:59"},
        {seconds(-5), "00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_fmtDuration(c.duration), c.text) << c.duration.count();
    }
}

// At UTC+8, 00:05:09 at offset -05:30 is 05:35:09 UTC and so 13:35:09 local; an impossible date or
// hour yields only the text before the T, and text that does not parse comes back unchanged.
TEST(ServiceDates, ExpiryTextInLocalTime) {
    const struct {
        const char* input;
        const char* text;
    } cases[] = {
        {"", "—"},
        {"2026-03-01T00:05:09Z", "2026-03-01 08:05:09"},
        {"2026-03-01T00:05:09.999Z", "2026-03-01 08:05:09"},
        {"2026-03-01T08:05:09", "2026-03-01 08:05:09"},
        {"2026-03-01T08:05:09+08:00", "2026-03-01 08:05:09"},
        {"2026-03-01T00:05:09-05:30", "2026-03-01 13:35:09"},
        {"2026-03-01 00:05:09z", "2026-03-01 08:05:09"},
        {"20260301T000509Z", "2026-03-01 08:05:09"},
        {"2026-03-01", "2026-03-01 00:00:00"},
        {"2026-12-31T23:00:00Z", "2027-01-01 07:00:00"},
        {"2026-02-30T10:00:00Z", "2026-02-30"},
        {"2026-03-01T25:00:00Z", "2026-03-01"},
        {"next month", "next month"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatExpiresAt(c.input), QString::fromUtf8(c.text)) << c.input;
    }
}

TEST(ServiceDates, LastSeenAndPublishedDates) {
    EXPECT_EQ(_fmtSeen("2026-03-01T00:05:09Z"), "2026-03-01 08:05");
    EXPECT_EQ(_fmtSeen("2026-03-01"), "2026-03-01 00:00");
    // Text that contains a T but no date is returned whole, not cut at the T.
    EXPECT_EQ(_fmtSeen("just nowTtoday"), "just nowTtoday");

    EXPECT_EQ(_fmtDate(""), "—");
    EXPECT_EQ(_fmtDate("2026-02-28T20:00:00Z"), "2026-03-01");
    EXPECT_EQ(_fmtDate("2026-03-01"), "2026-03-01");
    EXPECT_EQ(_fmtDate("2026-13-01T10:00:00Z"), "2026-13-01");
}

TEST(DaysLeft, CountsWholeDaysAndNeverGoesBelowZero) {
    const QDateTime now = QDateTime::currentDateTime();
    // Writes a UTC ISO time with milliseconds the given number of seconds after now, so 48 hours
    // minus one second counts as 1 whole day and any past or present time as 0.
    const auto in = [&](qint64 secs) {
        return now.addSecs(secs).toUTC().toString(Qt::ISODateWithMs);
    };
    const struct {
        qint64 ahead;
        int days;
    } cases[] = {
        {23 * 3600, 0},  {49 * 3600, 2}, {48 * 3600, 2},         {48 * 3600 - 1, 1},
        {-24 * 3600, 0}, {0, 0},         {400 * 24 * 3600, 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_daysLeft(in(c.ahead), now), c.days) << c.ahead;
    }
    EXPECT_EQ(_daysLeft(QString(), now), std::nullopt);
    EXPECT_EQ(_daysLeft("soon", now), std::nullopt);
    // Without now passed, the string drops milliseconds and time has moved on since now, leaving
    // just under three days, hence 2.
    EXPECT_EQ(_daysLeft(now.addDays(3).toString(Qt::ISODate)), 2);
}

// Only exact lower-case names map to labels: "iOS" and unknown names come back as given, and only
// the empty name becomes the translated unknown-device text.
TEST(PlatformLabel, NamesKnownPlatformsExactly) {
    LocaleController locale;
    locale.setLocale(AppLocale::en);
    const struct {
        const char* platform;
        const char* label;
    } cases[] = {
        {"ios", "iPhone / iPad"}, {"android", "Android"}, {"androidtv", "Android TV"},
        {"windows", "Windows"},   {"macos", "macOS"},     {"linux", "Linux"},
        {"iOS", "iOS"},           {"Windows", "Windows"}, {"playstation", "playstation"},
        {"", "Unknown device"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_platformLabel(c.platform), c.label) << c.platform;
    }
    locale.setLocale(AppLocale::zhHant);
    EXPECT_EQ(_platformLabel(""), "未知裝置");
}

TEST(IsValidEmail, TrimsAndChecksTheShape) {
    // 243 letters plus "@example.co" make 254 characters, the longest accepted; "@example.com"
    // makes 255 and fails, and surrounding spaces are trimmed before the length is counted.
    const QString local = QString(243, u'a');
    const struct {
        QString text;
        bool valid;
    } cases[] = {
        {"user@example.com", true},
        {"  user@example.com \t", true},
        {"a.b+c@mail.example.co", true},
        {"用户@例子.中国", true},
        {"a@b.c", false},
        {"a@b.cd.e", false},
        {"a@b", false},
        {"@b.cd", false},
        {"a@.cd", false},
        {"a@@b.cd", false},
        {"a b@c.de", false},
        {"a@b\u3000c.de", false},
        {"", false},
        {local + "@example.co", true},    // 254 characters
        {local + "@example.com", false},  // 255 characters
        {"  " + local + "@example.co  ", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidEmail(c.text), c.valid) << c.text.toStdString();
    }
}

// Spaces count toward the eight characters (" abc123 " passes, so passwords are not trimmed), line
// breaks are refused, and full-width letters or Arabic-Indic digits do not meet the letter or
// digit rule.
TEST(PasswordRule, NeedsEightCharactersWithALetterAndADigit) {
    const struct {
        QString password;
        bool valid;
    } cases[] = {
        {"abcdefg1", true},      {"12345678", false},      {"abcdefgh", false},
        {"abc 1234", true},      {"abc1234", false},       {" abc123 ", true},
        {"abcd1234\n", false},   {"abcd\n1234", false},    {"abcd\r1234", false},
        {"ＡＢＣＤ1234", false}, {"密码密码密码a1", true}, {"abcdefg١", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidPassword(c.password), c.valid) << c.password.toStdString();
    }
}

}  // namespace
}  // namespace kenvor
