/*
 * Checks the pure helpers behind the home sidebar: the expiry badge worked out from an ISO text
 * against a fixed moment, the unread badge, and the avatar letter, display name and contact line
 * of a user. Cases are tables, and each row is traced by name so a failure names its row.
 */
#include "app/screens/home_sidebar.h"

#include <gtest/gtest.h>

#include "app/core/i18n.h"

namespace kenvor {
namespace {

using namespace std::chrono_literals;

// A fixed local-time now keeps the day counts independent of the real clock.
const QDateTime kNow(QDate(2026, 3, 1), QTime(8, 0), Qt::LocalTime);

QString isoAt(std::chrono::seconds fromNow) {
    // Shifts kNow and writes it as UTC ISO text, so the parser must honour the zone; -25h gives a
    // text one day and one hour before kNow.
    return kNow.addSecs(fromNow.count()).toUTC().toString(Qt::ISODate);
}

TEST(HomeSidebarTest, ExpiryBadge) {
    const QString expired = trg("badge.expired");
    const auto days = [](int n) { return trg("badge.days", {{"n", n}}); };
    // Missing, unparsable or empty texts give no badge. Within a day on either side of now the
    // badge reads 0 days, and whole days ahead are counted down (24h gives 1; 400 days plus 1h
    // gives 400). Twenty-five hours past is expired. A text without a zone is read as local time,
    // so three days and an hour ahead gives 3.
    const struct {
        const char* what;
        std::optional<QString> expiresAt;
        std::optional<QString> badge;
    } cases[] = {
        {"no expiry", std::nullopt, std::nullopt},
        {"unparsable", QStringLiteral("soon"), std::nullopt},
        {"empty", QString(), std::nullopt},
        {"12 hours past", isoAt(-12h), days(0)},
        {"25 hours past", isoAt(-25h), expired},
        {"just under a day ahead", isoAt(23h), days(0)},
        {"a day ahead", isoAt(24h), days(1)},
        {"far ahead", isoAt(24h * 400 + 1h), days(400)},
        {"local time without zone", QStringLiteral("2026-03-04T09:00:00"), days(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expiryBadge(c.expiresAt, kNow), c.badge);
    }
}

TEST(HomeSidebarTest, UnreadBadge) {
    // Zero and negative counts hide the badge.
    EXPECT_EQ(unreadBadge(0), std::nullopt);
    EXPECT_EQ(unreadBadge(-1), std::nullopt);
    EXPECT_EQ(unreadBadge(1), QStringLiteral("1"));
    EXPECT_EQ(unreadBadge(12), QStringLiteral("12"));
}

TEST(HomeSidebarTest, UserBlock) {
    const QString fallback = trg("user.fallback");
    // A field that is set wins even when empty. An empty nickname gives an empty name and ? as the
    // letter instead of falling back to the address, and an empty address gives no contact. A
    // phone never gives the letter. The letter is the first user-perceived character, upper-cased,
    // so an accented e or a two-code-point flag stays whole.
    const struct {
        const char* what;
        SidebarUser user;
        QString letter;
        QString name;
        QString contact;
    } cases[] = {
        {"nothing known", {}, "?", fallback, ""},
        {"only a phone", {.phone = "13800000000"}, "?", fallback, "13800000000"},
        {"nickname wins",
         {.nickname = "rider", .email = "zed@example.test"},
         "R",
         "rider",
         "zed@example.test"},
        {"e-mail gives the letter",
         {.email = "zed@example.test", .phone = "1"},
         "Z",
         fallback,
         "zed@example.test"},
        {"empty nickname",
         {.nickname = "", .email = "zed@example.test"},
         "?",
         "",
         "zed@example.test"},
        {"empty e-mail", {.email = ""}, "?", fallback, ""},
        {"chinese nickname",
         {.nickname = QString::fromUtf8("小明")},
         QString::fromUtf8("小"),
         QString::fromUtf8("小明"),
         ""},
        // One user-perceived character: a letter with a combining accent, a
        // flag made of two code points.
        {"combining accent",
         {.nickname = QString::fromUtf8("e\u0301mile")},
         QString::fromUtf8("E\u0301"),
         QString::fromUtf8("e\u0301mile"),
         ""},
        {"flag",
         {.nickname = QString::fromUtf8("\U0001F1E8\U0001F1F3 team")},
         QString::fromUtf8("\U0001F1E8\U0001F1F3"),
         QString::fromUtf8("\U0001F1E8\U0001F1F3 team"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(avatarLetter(c.user), c.letter);
        EXPECT_EQ(displayName(c.user), c.name);
        EXPECT_EQ(contactLine(c.user), c.contact);
    }
}

TEST(HomeSidebarTest, UserRecordWithoutNicknameShowsTheFallbackName) {
    // With no user record at all, the fallback name still shows.
    EXPECT_EQ(displayName(SidebarUser::from(std::nullopt)), trg("user.fallback"));
    // from treats the record's empty nickname as absent, so the fallback name and the address's
    // letter appear, unlike a SidebarUser built directly with an empty nickname.
    const User user{.id = "u1", .email = "zed@example.test", .phone = {}, .nickname = ""};
    const SidebarUser shown = SidebarUser::from(user);
    EXPECT_EQ(avatarLetter(shown), "Z");
    EXPECT_EQ(displayName(shown), trg("user.fallback"));
    EXPECT_EQ(contactLine(shown), "zed@example.test");
}

}  // namespace
}  // namespace kenvor
