/*
 * Exercises the model records' decoding from parsed JSON: fromJson, decodeList and
 * JsonReader::list. They throw DecodeError whose text has the form "<path>: <reason>". The path
 * starts at "$", names members with ".name" and list elements with "[i]", and the reason is
 * "missing" or "expected <kind>". Absent and null values fall back to per-field defaults. Further
 * tests cover how SessionCheck reads "ok", the key order Tokens write, and how an entitlement's
 * status and expiry decide whether it is active and how its expiry is shown.
 */
#include <gtest/gtest.h>

#include <functional>

#include "app/models/models.h"

namespace kenvor {
namespace {

// Every text passed here is well-formed JSON, so a failure can only come from record decoding.
Json parse(const char* text) {
    return Json::parse(text);
}

// Wraps T::fromJson in a uniform callable so that cases for different record types fit in one
// array; the result is discarded, since only the throw is checked.
template <typename T>
std::function<void(const Json&)> decoder() {
    return [](const Json& value) { T::fromJson(value); };
}

// record labels the case in the trace, json is the input, and message is the exact expected what()
// text.
struct DecodeFailure {
    const char* record;
    std::function<void(const Json&)> decode;
    const char* json;
    const char* message;
};

TEST(RecordDecoding, WrongValuesNameTheirPath) {
    // Integer fields reject 2.5 with "expected integer", while number fields such as usedBytes
    // take fractions. Nested paths join member and index steps, as in "$.tokens.refreshToken" or
    // "$.items[3].title". In the messages page the null title at index 2 is accepted as absent;
    // only the array at index 3 fails.
    const DecodeFailure cases[] = {
        {"User", decoder<User>(), R"({"email": "a@b.cd"})", "$.id: missing"},
        {"User", decoder<User>(), R"({"id": 7})", "$.id: expected string"},
        {"User", decoder<User>(), R"({"id": "u", "avatarUrl": 1})", "$.avatarUrl: expected string"},
        {"User", decoder<User>(), R"([])", "$: expected object"},
        {"Entitlement", decoder<Entitlement>(), R"({"limits": {"deviceLimit": "3"}})",
         "$.limits.deviceLimit: expected integer"},
        {"Entitlement", decoder<Entitlement>(), R"({"limits": []})", "$.limits: expected object"},
        {"Entitlement", decoder<Entitlement>(), R"({"plan": true})", "$.plan: expected string"},
        {"EntitlementLimits", decoder<EntitlementLimits>(), R"({"speedMbps": 2.5})",
         "$.speedMbps: expected integer"},
        {"UsageSummary", decoder<UsageSummary>(), R"({"usedBytes": "1"})",
         "$.usedBytes: expected number"},
        {"UsageSummary", decoder<UsageSummary>(), R"({"downloadBytes": "1"})",
         "$.downloadBytes: expected number"},
        {"Device", decoder<Device>(), R"({"id": "d", "signedIn": "yes"})",
         "$.signedIn: expected boolean"},
        {"Device", decoder<Device>(), R"({"id": "d", "countsTowardLimit": 0})",
         "$.countsTowardLimit: expected boolean"},
        {"UserMessage", decoder<UserMessage>(), R"({"id": "m", "read": 1})",
         "$.read: expected boolean"},
        {"Announcement", decoder<Announcement>(), R"({"title": "t"})", "$.id: missing"},
        {"AppVersionInfo", decoder<AppVersionInfo>(), R"({"channel": 3})",
         "$.channel: expected string"},
        {"AppVersionInfo", decoder<AppVersionInfo>(), R"({"fileSize": "12"})",
         "$.fileSize: expected number"},
        {"SessionCheck", decoder<SessionCheck>(), R"({"reason": 5})", "$.reason: expected string"},
        {"AuthResult", decoder<AuthResult>(), R"({"user": {"id": "u"}})", "$.tokens: missing"},
        {"AuthResult", decoder<AuthResult>(),
         R"({"user": {"id": "u"}, "tokens": {"accessToken": "a"}})",
         "$.tokens.refreshToken: missing"},
        {"AuthResult", decoder<AuthResult>(),
         R"({"user": {"id": 1}, "tokens": {"accessToken": "a", "refreshToken": "r"}})",
         "$.user.id: expected string"},
        {"Tokens", decoder<Tokens>(),
         R"({"accessToken": "a", "refreshToken": "r", "expiresIn": "60"})",
         "$.expiresIn: expected integer"},
        {"Tokens", decoder<Tokens>(),
         R"({"accessToken": "a", "refreshToken": "r", "tokenType": 1})",
         "$.tokenType: expected string"},
        {"RouteCategory", decoder<RouteCategory>(), R"({"key": "k", "domainSuffix": ["a", 3]})",
         "$.domainSuffix[1]: expected string"},
        {"RouteCategory", decoder<RouteCategory>(), R"({"key": "k", "tcpPorts": "443"})",
         "$.tcpPorts: expected array"},
        {"RouteCategory", decoder<RouteCategory>(), R"({"key": "k", "srsUrl": false})",
         "$.srsUrl: expected string"},
        {"RouteCategory", decoder<RouteCategory>(), R"({"nameZh": "x"})", "$.key: missing"},
        {"RuleGroup", decoder<RuleGroup>(), R"({"key": "g", "sort": "1"})",
         "$.sort: expected number"},
        {"list of UserMessage", [](const Json& v) { decodeList<UserMessage>(v); },
         R"([{"id": "a"}, {"id": "b", "title": 5}])", "$[1].title: expected string"},
        {"list of RuleGroup", [](const Json& v) { decodeList<RuleGroup>(v); }, R"({})",
         "$: expected array"},
        {"list of Device", [](const Json& v) { decodeList<Device>(v); }, R"([{"id": "a"}, 3])",
         "$[1]: expected object"},
        {"messages page", [](const Json& v) { JsonReader(v).list<UserMessage>("items"); },
         R"({"items": [{"id": "a"}, {"id": "b"}, {"id": "c", "title": null}, {"id": "d", "title": []}]})",
         "$.items[3].title: expected string"},
    };
    // The trace carries the record and its input, so a failing case can be told apart from the
    // others.
    for (const DecodeFailure& failure : cases) {
        SCOPED_TRACE(std::string(failure.record) + " " + failure.json);
        try {
            failure.decode(parse(failure.json));
            ADD_FAILURE() << "decoded without error";
        } catch (const DecodeError& error) {
            // STREQ compares the whole message, path and reason alike.
            EXPECT_STREQ(error.what(), failure.message);
        }
    }
}

// Null behaves like absence: an optional field stays empty and a string field becomes "".
TEST(RecordDecoding, AbsentAndNullValuesTakeTheirDefaults) {
    const User user = User::fromJson(parse(R"({"id": "u", "email": null, "nickname": null})"));
    EXPECT_EQ(user.id, "u");
    EXPECT_FALSE(user.email.has_value());
    EXPECT_FALSE(user.phone.has_value());
    EXPECT_EQ(user.nickname, "");

    // An empty object decodes, with status "none", deviceLimit 0 and no optional limits.
    const Entitlement entitlement = Entitlement::fromJson(parse("{}"));
    EXPECT_EQ(entitlement.status, "none");
    EXPECT_FALSE(entitlement.planName.has_value());
    EXPECT_FALSE(entitlement.expiresAt.has_value());
    EXPECT_FALSE(entitlement.autoRenewProvider.has_value());
    EXPECT_EQ(entitlement.limits.deviceLimit, 0);
    EXPECT_FALSE(entitlement.limits.speedMbps.has_value());
    EXPECT_FALSE(entitlement.limits.monthlyQuotaGb.has_value());
    EXPECT_EQ(entitlement.limits.nodeLevel, "");

    const UsageSummary usage = UsageSummary::fromJson(parse("{}"));
    EXPECT_EQ(usage.usedBytes, 0);
    EXPECT_FALSE(usage.quotaBytes.has_value());

    const Device device = Device::fromJson(parse(R"({"id": "d"})"));
    EXPECT_EQ(device.platform, "");
    // countsTowardLimit defaults to true, unlike the other booleans, which default to false.
    EXPECT_TRUE(device.countsTowardLimit);
    EXPECT_FALSE(device.deviceId.has_value());
    EXPECT_FALSE(device.name.has_value());

    const UserMessage message = UserMessage::fromJson(parse(R"({"id": "m"})"));
    EXPECT_EQ(message.title, "");
    EXPECT_EQ(message.body, "");
    EXPECT_FALSE(message.read);
    EXPECT_FALSE(message.publishedAt.has_value());

    const Announcement announcement = Announcement::fromJson(parse(R"({"id": "a"})"));
    EXPECT_FALSE(announcement.pinned);

    const AppVersionInfo release = AppVersionInfo::fromJson(parse("{}"));
    EXPECT_EQ(release.platform, "");
    EXPECT_FALSE(release.forceUpdate);
    EXPECT_EQ(release.fileSize, 0);

    const RouteCategory category = RouteCategory::fromJson(parse(R"({"key": "k"})"));
    EXPECT_EQ(category.type, "");
    EXPECT_FALSE(category.locked);
    EXPECT_FALSE(category.defaultEnabled);
    EXPECT_TRUE(category.domainSuffix.isEmpty());
    EXPECT_TRUE(category.udpPorts.isEmpty());
    EXPECT_FALSE(category.srsUrl.has_value());

    // Only the two token strings are required; tokenType defaults to "Bearer" and expiresIn to 0.
    const Tokens tokens = Tokens::fromJson(parse(R"({"accessToken": "a", "refreshToken": "r"})"));
    EXPECT_EQ(tokens.tokenType, "Bearer");
    EXPECT_EQ(tokens.expiresIn, 0);
}

TEST(RecordDecoding, PresentValuesAreRead) {
    const Entitlement entitlement = Entitlement::fromJson(parse(R"({
        "plan": "pro", "planName": "Pro", "status": "active", "expiresAt": "2030-01-01T00:00:00Z",
        "autoRenewProvider": "apple",
        "limits": {"deviceLimit": 5, "speedMbps": 100, "monthlyQuotaGb": 200, "nodeLevel": "gold"}})"));
    EXPECT_EQ(entitlement.planName, "Pro");
    EXPECT_EQ(entitlement.autoRenewProvider, "apple");
    EXPECT_EQ(entitlement.limits.deviceLimit, 5);
    EXPECT_EQ(entitlement.limits.speedMbps, 100);
    EXPECT_EQ(entitlement.limits.monthlyQuotaGb, 200);
    EXPECT_EQ(entitlement.limits.nodeLevel, "gold");

    // Numbers are truncated towards zero.
    const UsageSummary usage =
        UsageSummary::fromJson(parse(R"({"usedBytes": 1536.9, "quotaBytes": 1e10})"));
    EXPECT_EQ(usage.usedBytes, 1536);
    EXPECT_EQ(usage.quotaBytes, 10000000000LL);

    const RouteCategory category = RouteCategory::fromJson(parse(R"({
        "key": "games", "type": "gaming", "nameZh": "游戏", "nameEn": "Games", "locked": true,
        "defaultEnabled": true, "domainSuffix": ["a.com"], "domainKeyword": ["steam"],
        "domainExact": ["x.y"], "ipCidr": ["10.0.0.0/8"], "tcpPorts": ["443", "8000:9000"],
        "udpPorts": ["3478"], "srsUrl": "http://127.0.0.1/rules/games.srs"})"));
    EXPECT_EQ(category.tcpPorts, (QStringList{"443", "8000:9000"}));
    EXPECT_EQ(category.nameZh, "游戏");
    EXPECT_EQ(category.srsUrl, "http://127.0.0.1/rules/games.srs");

    const RuleGroup group = RuleGroup::fromJson(parse(R"({"key": "g", "nameEn": "G", "sort": 2})"));
    EXPECT_EQ(group.nameEn, "G");

    // decodeList keeps the array's order.
    const QList<Device> devices =
        decodeList<Device>(parse(R"([{"id": "1", "platform": "linux"}, {"id": "2"}])"));
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].platform, "linux");
    EXPECT_EQ(devices[1].id, "2");
}

// Only a literal false clears ok; a string, null or absence all leave it true, and a wrong type
// here raises no DecodeError.
TEST(RecordDecoding, SessionCheckIsOkUnlessOkIsFalse) {
    const struct {
        const char* json;
        bool ok;
    } cases[] = {{"{}", true},
                 {R"({"ok": "no"})", true},
                 {R"({"ok": null})", true},
                 {R"({"ok": true})", true},
                 {R"({"ok": false})", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(SessionCheck::fromJson(parse(c.json)).ok, c.ok);
    }
    const SessionCheck revoked =
        SessionCheck::fromJson(parse(R"({"ok": false, "reason": "device_revoked"})"));
    EXPECT_EQ(revoked.reason, "device_revoked");
}

// The dump must list accessToken, refreshToken, tokenType, expiresIn in that order, and decoding
// it again must give an equal pair.
TEST(RecordDecoding, TokensWriteTheirKeysInOrder) {
    const Tokens tokens{"a", "r", "Bearer", 900};
    EXPECT_EQ(tokens.toJson().dump(),
              R"({"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresIn":900})");
    EXPECT_EQ(Tokens::fromJson(tokens.toJson()), tokens);
}

// now is noon UTC on 2026-06-01. An active status ends at a past expiry, even one given as a bare
// date, while an unreadable or absent expiry does not end it. Grace stays active past its expiry;
// expired and none are never active.
TEST(Entitlement, IsActiveByStatusAndExpiry) {
    const QDateTime now = QDateTime::fromString("2026-06-01T12:00:00Z", Qt::ISODate);
    const struct {
        const char* status;
        std::optional<QString> expiresAt;
        bool active;
    } cases[] = {
        {"active", "2026-05-01T00:00:00Z", false},
        {"grace", "2026-05-01T00:00:00Z", true},
        {"active", "not a date", true},
        {"active", std::nullopt, true},
        {"active", "2026-07-01T00:00:00Z", true},
        {"active", "2026-06-01T12:00:01Z", true},
        {"active", "2026-06-01", false},
        {"expired", "2026-07-01T00:00:00Z", false},
        {"none", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.expiresAt.value_or("(absent)").toStdString());
        Entitlement entitlement;
        entitlement.status = c.status;
        entitlement.expiresAt = c.expiresAt;
        EXPECT_EQ(entitlement.isActiveAt(now), c.active);
    }
}

// No expiry shows "—"; 00:05:09 UTC is shown at the +8 offset as 08:05:09, and a text that does
// not parse is shown cut to its date part.
TEST(Entitlement, ExpiresTextShowsLocalTime) {
    Entitlement entitlement;
    EXPECT_EQ(entitlement.expiresText(), "—");
    entitlement.expiresAt = "2026-03-01T00:05:09Z";  // the tests run in Asia/Shanghai
    EXPECT_EQ(entitlement.expiresText(), "2026-03-01 08:05:09");
    entitlement.expiresAt = "2026-13-45T00:00:00Z";
    EXPECT_EQ(entitlement.expiresText(), "2026-13-45");
}

}  // namespace
}  // namespace kenvor
