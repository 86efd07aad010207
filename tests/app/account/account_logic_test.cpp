// The account views' logic without a window: the plan card's status pill and
// texts, the quota rows, the Apple renewal check, the own device and the
// device cards.
#include <gtest/gtest.h>

#include <QDateTime>

#include "app/core/i18n.h"
#include "app/models/models.h"
#include "app/screens/delete_account_logic.h"
#include "app/screens/devices_logic.h"
#include "app/screens/subscription_logic.h"

namespace kenvor {
namespace {

// Tests that compare translated texts use this fixture, which switches the locale to English for
// the test's duration.
class English : public ::testing::Test {
protected:
    void SetUp() override { _locale.setLocale(AppLocale::en); }

private:
    LocaleController _locale;
};

// Builds an Entitlement from inline JSON through the same fromJson path used for the service's
// answers.
Entitlement plan(const char* json) {
    return Entitlement::fromJson(Json::parse(json));
}

using Tone = SubscriptionLogic::Tone;

// The pill maps the status string exactly. Only lower-case active, grace and expired get their own
// text and tone. none, an unknown value and a differently cased value all read as inactive. An
// active status keeps its pill even after its expiry has passed.
TEST(PlanStatusPill, FollowsTheStatusTextAlone) {
    const struct {
        const char* name;
        std::optional<Entitlement> entitlement;
        PlanStatusPill pill;
    } cases[] = {
        {"no plan", std::nullopt, {"sub.statusInactive", Tone::Off}},
        {"active",
         plan(R"({"status":"active","expiresAt":"2999-01-01T00:00:00Z"})"),
         {"sub.statusActive", Tone::Ok}},
        {"active, expiry passed",
         plan(R"({"status":"active","expiresAt":"2001-01-01T00:00:00Z"})"),
         {"sub.statusActive", Tone::Ok}},
        {"grace", plan(R"({"status":"grace"})"), {"sub.statusGrace", Tone::Warn}},
        {"expired", plan(R"({"status":"expired"})"), {"sub.statusExpired", Tone::Off}},
        {"none", plan(R"({"status":"none"})"), {"sub.statusInactive", Tone::Off}},
        {"unknown", plan(R"({"status":"paused"})"), {"sub.statusInactive", Tone::Off}},
        {"upper case", plan(R"({"status":"Active"})"), {"sub.statusInactive", Tone::Off}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planStatusPill(c.entitlement), c.pill) << c.name;
    }
    // The card's highlight, unlike the pill, follows the expiry.
    EXPECT_FALSE(cases[2].entitlement->isActive());
    EXPECT_TRUE(cases[1].entitlement->isActive());
}

TEST_F(English, PlanCardTexts) {
    // Expiries are set relative to the real clock, and now is passed in so the day count uses the
    // same instant.
    const QDateTime now = QDateTime::currentDateTime();
    const QString in30Hours = now.addSecs(30 * 3600).toUTC().toString(Qt::ISODate);
    const QString yesterday = now.addDays(-1).toUTC().toString(Qt::ISODate);
    // Parses a named plan with five devices, then overwrites expiresAt, since the JSON literal
    // cannot hold the computed times.
    const auto withExpiry = [](const QString& expiresAt) {
        Entitlement entitlement = plan(R"({"planName":"Pro","status":"active",
                                           "limits":{"deviceLimit":5}})");
        entitlement.expiresAt = expiresAt;
        return entitlement;
    };
    // A plan without a name reads as no active plan even when active. An expiry 30 hours ahead
    // gives 1 day left, so partial days are dropped. One already passed gives 0 rather than a
    // negative count. An expiry that does not parse is shown as sent, and the renewal provider is
    // shown untrimmed.
    const struct {
        const char* name;
        std::optional<Entitlement> entitlement;
        QString planLine;
        QString expiry;
        QString autoRenew;
    } cases[] = {
        {"no plan", std::nullopt, "No active plan", "—", "Off"},
        {"no plan name", plan(R"({"status":"active","limits":{"deviceLimit":3}})"),
         "No active plan", "—", "Off"},
        {"30 hours ahead", withExpiry(in30Hours), "Pro · 5 devices",
         withExpiry(in30Hours).expiresText() + " · 1 days left", "Off"},
        {"passed", withExpiry(yesterday), "Pro · 5 devices",
         withExpiry(yesterday).expiresText() + " · 0 days left", "Off"},
        {"unreadable expiry", withExpiry("soon"), "Pro · 5 devices", "soon", "Off"},
        {"renewed as sent", plan(R"({"status":"active","autoRenewProvider":" Apple "})"),
         "No active plan", "—", " Apple "},
    };
    for (const auto& c : cases) {
        const PlanCardTexts texts = planCardTexts(c.entitlement, now);
        EXPECT_EQ(texts.planLine, c.planLine) << c.name;
        EXPECT_EQ(texts.expiry, c.expiry) << c.name;
        EXPECT_EQ(texts.autoRenew, c.autoRenew) << c.name;
    }
}

TEST_F(English, QuotaRowsAndTheirAbsentForms) {
    // Without a plan the level is a dash, but a plan with no level gives an empty string. A
    // missing speed reads Unlimited in both cases, and no plan counts as 0 devices.
    const struct {
        const char* name;
        std::optional<Entitlement> entitlement;
        QString speed;
        QString deviceLimit;
        QString nodeLevel;
    } cases[] = {
        {"no plan", std::nullopt, "Unlimited", "0 devices", "-"},
        {"no speed, no level", plan(R"({"status":"active","limits":{"deviceLimit":3}})"),
         "Unlimited", "3 devices", ""},
        {"all limits",
         plan(
             R"({"status":"active","limits":{"deviceLimit":5,"speedMbps":300,"nodeLevel":"premium"}})"),
         "300 Mbps", "5 devices", "premium"},
    };
    for (const auto& c : cases) {
        const QuotaRows rows = quotaRows(c.entitlement);
        EXPECT_EQ(rows.speed, c.speed) << c.name;
        EXPECT_EQ(rows.deviceLimit, c.deviceLimit) << c.name;
        EXPECT_EQ(rows.nodeLevel, c.nodeLevel) << c.name;
    }
}

// The provider is trimmed and compared ignoring case, and the status must be active or grace. An
// active status whose expiry has passed does not count, in line with isActive.
TEST(AppleAutoRenew, OnlyForAnActivePlanThatAppleRenews) {
    const struct {
        const char* json;
        bool apple;
    } cases[] = {
        {R"({"status":"active","autoRenewProvider":" Apple "})", true},
        {R"({"status":"grace","autoRenewProvider":"apple"})", true},
        {R"({"status":"expired","autoRenewProvider":"apple"})", false},
        {R"({"status":"active","expiresAt":"2001-01-01T00:00:00Z","autoRenewProvider":"apple"})",
         false},
        {R"({"status":"active","autoRenewProvider":"Stripe"})", false},
        {R"({"status":"active","autoRenewProvider":"google"})", false},
        {R"({"status":"active"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appleAutoRenew(plan(c.json)), c.apple) << c.json;
    }
    // No entitlement at all is never an Apple renewal.
    EXPECT_FALSE(appleAutoRenew(std::nullopt));
}

Device device(const char* json) {
    return Device::fromJson(Json::parse(json));
}

// Identifiers decide only when both are non-empty. Otherwise the device must match both the host's
// name and its platform. With no own identifier, a different deviceId no longer matters.
TEST(DeviceIsSelf, ByIdentifierWhenBothHaveOneElseByPlatformAndName) {
    const struct {
        const char* name;
        const char* json;
        QString ownId;
        bool self;
    } cases[] = {
        {"same identifier", R"({"id":"1","deviceId":"abc","name":"other","platform":"ios"})", "abc",
         true},
        {"other identifier, same host",
         R"({"id":"1","deviceId":"xyz","name":"desk","platform":"windows"})", "abc", false},
        {"no identifier, same host", R"({"id":"1","name":"desk","platform":"windows"})", "abc",
         true},
        {"empty identifier, same host",
         R"({"id":"1","deviceId":"","name":"desk","platform":"windows"})", "abc", true},
        {"own identifier unknown",
         R"({"id":"1","deviceId":"xyz","name":"desk","platform":"windows"})", "", true},
        {"no identifier, other host", R"({"id":"1","name":"laptop","platform":"windows"})", "abc",
         false},
        {"no identifier, other platform", R"({"id":"1","name":"desk","platform":"macos"})", "abc",
         false},
        {"no name, host unnamed", R"({"id":"1","platform":"windows"})", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device(c.json).isSelf(c.ownId, "desk", "windows"), c.self) << c.name;
    }
    // A device with no name matches a host whose name is empty too, unlike the unnamed case above,
    // where the host is called desk.
    EXPECT_TRUE(device(R"({"id":"1","platform":"windows"})").isSelf("abc", "", "windows"));
}

// Platform names match exactly: tvos, an empty string and a capitalised Windows all fall to the
// generic icon.
TEST(DevicePlatformIcon, PhonesTelevisionsComputersAndTheRest) {
    const struct {
        const char* platform;
        const char* icon;
    } cases[] = {
        {"ios", "smartphone"},     {"android", "smartphone"}, {"androidtv", "tv"},
        {"windows", "computer"},   {"macos", "computer"},     {"linux", "computer"},
        {"tvos", "devices_other"}, {"", "devices_other"},     {"Windows", "devices_other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_iconFor(c.platform), c.icon) << c.platform;
    }
}

TEST(DevicesShown, OnlyThoseCountingTowardTheLimitInTheOrderReceived) {
    // Device a has no countsTowardLimit field and is still shown, so a missing field counts as
    // true. Device b is left out.
    const QList<Device> all = {
        device(R"({"id":"a","platform":"ios"})"),
        device(R"({"id":"b","platform":"ios","countsTowardLimit":false})"),
        device(R"({"id":"c","platform":"linux","countsTowardLimit":true})"),
    };
    QStringList ids;
    for (const Device& shown : devicesShown(all))
        ids << shown.id;
    EXPECT_EQ(ids, QStringList({"a", "c"}));
    // A list holding only non-counting devices gives an empty result.
    EXPECT_TRUE(devicesShown({all[1]}).isEmpty());
}

// The name falls back to the platform's display name, then to the raw platform, then to Unknown
// device. The detail adds the last IP only when it is non-empty. activeAt is empty without
// lastSeenAt; otherwise it drops the seconds and shows the time shifted from the UTC value, as the
// first case fixes.
TEST_F(English, DeviceCardTexts) {
    const struct {
        const char* json;
        QString name;
        QString detail;
        QString activeAt;
    } cases[] = {
        {R"({"id":"1","name":"Pixel","platform":"android","lastIp":"10.1.2.3",
             "lastSeenAt":"2026-03-01T00:05:09Z"})",
         "Pixel", "Android   ·   10.1.2.3", "Active 2026-03-01 08:05"},
        {R"({"id":"1","platform":"androidtv","lastIp":""})", "Android TV", "Android TV", ""},
        {R"({"id":"1","name":"","platform":"plan9"})", "plan9", "plan9", ""},
        {R"({"id":"1","platform":""})", "Unknown device", "Unknown device", ""},
    };
    for (const auto& c : cases) {
        const DeviceCardTexts texts = deviceCardTexts(device(c.json));
        EXPECT_EQ(texts.name, c.name) << c.json;
        EXPECT_EQ(texts.detail, c.detail) << c.json;
        EXPECT_EQ(texts.activeAt, c.activeAt) << c.json;
    }
}

}  // namespace
}  // namespace kenvor
