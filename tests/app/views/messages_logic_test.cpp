/*
 * Checks MessagesLogic, the state behind the messages screen. Each test feeds it loaded
 * announcements and messages through showLoaded, then reads back the badge, the tab count, the
 * rows, the body state and whether mark-all-read is offered. The fixture wires one MessagesLogic
 * to an AppState over an in-memory secret store, so the badge the logic sets is read from
 * AppState. The table-driven tests reuse that one logic, and each showLoaded replaces the last
 * load. The last two tests call the free list helpers unreadIn, withRead, allRead and dialogBody
 * directly.
 */
#include "app/screens/messages_logic.h"

#include <gtest/gtest.h>

#include <memory>

#include "app/state/app_state.h"
#include "tests/app/service/memory_secret_backend.h"

namespace kenvor {
namespace {

// Builds a message whose title is derived from its id, with an empty body, no date and the given
// read flag.
UserMessage message(const QString& id, bool read) {
    return UserMessage{id, QStringLiteral("Title ") + id, QString(), std::nullopt, read};
}

// Flattens messages to "id:read" or "id:unread", so one list comparison checks both order and
// flags.
QStringList readFlags(const QList<UserMessage>& messages) {
    QStringList flags;
    for (const UserMessage& m : messages)
        flags.append(m.id + (m.read ? QStringLiteral(":read") : QStringLiteral(":unread")));
    return flags;
}

// Reads one key from each row map as text, so booleans compare as "true" or "false".
QStringList field(const QVariantList& rows, const char* name) {
    QStringList values;
    for (const QVariant& row : rows)
        values.append(row.toMap().value(QLatin1String(name)).toString());
    return values;
}

// The AppState's secrets live only in memory, so nothing touches the real store.
class MessagesLogicTest : public ::testing::Test {
protected:
    AppState appState{
        std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>())};
    MessagesLogic logic;

    void SetUp() override { logic.setAppState(&appState); }
};

// The badge must equal the reply's count even when the list disagrees. The inbox count is the
// list's own unread messages: in the first case "a" and "c" are unread, giving 2 against a reply
// count of 5.
TEST_F(MessagesLogicTest, TheBadgeTakesTheRepliesUnreadCountWhileTheInboxTabCountsTheList) {
    const struct {
        const char* what;
        QList<UserMessage> messages;
        int replyUnread;
        int inboxCount;
    } cases[] = {
        {"the reply counts more",
         {message("a", false), message("b", true), message("c", false)},
         5,
         2},
        {"the reply counts none", {message("a", false)}, 0, 1},
        {"no messages listed", {}, 3, 0},
        {"they agree", {message("a", false), message("b", true)}, 1, 1},
    };
    // The same logic serves every case, so each showLoaded must fully replace the state the
    // previous case left.
    for (const auto& c : cases) {
        logic.showLoaded({}, c.messages, c.replyUnread);
        EXPECT_EQ(appState.unreadCount(), c.replyUnread) << c.what;
        EXPECT_EQ(logic.inboxCount(), c.inboxCount) << c.what;
    }
}

// Rows keep the order given, not date order. An announcement's timestamp becomes a local date, a
// missing or empty date shows "—", and an unparseable message date is shown unchanged.
TEST_F(MessagesLogicTest, RowsKeepTheOrderReceivedWithTheirPinsAndDates) {
    // Local dates in Asia/Shanghai (the test process's zone): 20:00 UTC is
    // the next day there.
    logic.showLoaded(
        {
            Announcement{"a1", "Older", "Body", false, QStringLiteral("2026-03-01T08:00:00Z")},
            Announcement{"a2", "Pinned later", "", true, QStringLiteral("2026-03-01T20:00:00Z")},
            Announcement{"a3", "Undated", "x", false, std::nullopt},
            Announcement{"a4", "Empty date", "x", true, QString()},
        },
        {
            UserMessage{"m2", "Second", "Hello", QStringLiteral("2026-02-03"), false},
            UserMessage{"m1", "First", "", QStringLiteral("not a date"), true},
        },
        1);
    const QVariantList announcements = logic.announcementRows();
    EXPECT_EQ(field(announcements, "id"), QStringList({"a1", "a2", "a3", "a4"}));
    EXPECT_EQ(field(announcements, "pinned"), QStringList({"false", "true", "false", "true"}));
    EXPECT_EQ(field(announcements, "date"), QStringList({"2026-03-01", "2026-03-02", "—", "—"}));
    // Only an empty body becomes "—" in the dialog.
    EXPECT_EQ(field(announcements, "dialogBody"), QStringList({"Body", "—", "x", "x"}));
    EXPECT_EQ(logic.announcementCount(), 4);

    const QVariantList messages = logic.messageRows();
    EXPECT_EQ(field(messages, "id"), QStringList({"m2", "m1"}));
    EXPECT_EQ(field(messages, "read"), QStringList({"false", "true"}));
    EXPECT_EQ(field(messages, "date"), QStringList({"2026-02-03", "not a date"}));
    EXPECT_EQ(field(messages, "dialogBody"), QStringList({"Hello", "—"}));
}

// Before any load the body is Loading. After a load only the selected tab's list decides between
// Empty and Rows, even when the other tab has items.
TEST_F(MessagesLogicTest, TheBodyFollowsLoadingTheTabAndItsList) {
    EXPECT_EQ(logic.body(), MessagesLogic::Body::Loading);
    const struct {
        const char* what;
        QList<Announcement> announcements;
        QList<UserMessage> messages;
        MessagesLogic::Tab tab;
        MessagesLogic::Body body;
    } cases[] = {
        {"no announcements",
         {},
         {message("a", false)},
         MessagesLogic::Tab::Announcements,
         MessagesLogic::Body::Empty},
        {"announcements",
         {Announcement{"x", "T", "", false, {}}},
         {},
         MessagesLogic::Tab::Announcements,
         MessagesLogic::Body::Rows},
        {"no messages",
         {Announcement{"x", "T", "", false, {}}},
         {},
         MessagesLogic::Tab::Inbox,
         MessagesLogic::Body::Empty},
        {"messages, all read",
         {},
         {message("a", true)},
         MessagesLogic::Tab::Inbox,
         MessagesLogic::Body::Rows},
    };
    for (const auto& c : cases) {
        // The tab is set before the load, so the body is computed for the case's tab.
        logic.setTab(c.tab);
        logic.showLoaded(c.announcements, c.messages, 0);
        EXPECT_EQ(logic.body(), c.body) << c.what;
        EXPECT_FALSE(logic.loading()) << c.what;
    }
}

// The offer depends only on the tab and on an unread message in the list.
TEST_F(MessagesLogicTest, MarkAllReadIsOfferedOnlyOnTheInboxTabWithAnUnreadMessage) {
    const struct {
        const char* what;
        MessagesLogic::Tab tab;
        QList<UserMessage> messages;
        bool offered;
    } cases[] = {
        {"inbox, one unread",
         MessagesLogic::Tab::Inbox,
         {message("a", true), message("b", false)},
         true},
        {"inbox, all read", MessagesLogic::Tab::Inbox, {message("a", true)}, false},
        {"inbox, empty", MessagesLogic::Tab::Inbox, {}, false},
        {"announcements, one unread",
         MessagesLogic::Tab::Announcements,
         {message("b", false)},
         false},
    };
    for (const auto& c : cases) {
        logic.setTab(c.tab);
        // The reply's count plays no part.
        logic.showLoaded({}, c.messages, 9);
        EXPECT_EQ(logic.canMarkAllRead(), c.offered) << c.what;
    }
}

// withRead marks only the message with that id, leaves an already-read one read, and returns the
// list unchanged for an unknown id.
TEST(MessagesLists, MarkingReadChangesOnlyTheReadFlags) {
    const QList<UserMessage> messages{message("a", false), message("b", true), message("c", false)};
    EXPECT_EQ(unreadIn(messages), 2);
    EXPECT_EQ(readFlags(withRead(messages, "c")), QStringList({"a:unread", "b:read", "c:read"}));
    EXPECT_EQ(readFlags(withRead(messages, "b")), QStringList({"a:unread", "b:read", "c:unread"}));
    EXPECT_EQ(readFlags(withRead(messages, "gone")), readFlags(messages));
    EXPECT_EQ(readFlags(allRead(messages)), QStringList({"a:read", "b:read", "c:read"}));
    EXPECT_EQ(unreadIn(allRead(messages)), 0);
    EXPECT_EQ(unreadIn({}), 0);
}

// A body of spaces counts as text and is kept.
TEST(MessagesLists, AnEmptyBodyShowsADash) {
    EXPECT_EQ(dialogBody(QString()), QStringLiteral("—"));
    EXPECT_EQ(dialogBody(QStringLiteral(" ")), QStringLiteral(" "));
    EXPECT_EQ(dialogBody(QStringLiteral("Hello")), QStringLiteral("Hello"));
}

}  // namespace
}  // namespace kenvor
