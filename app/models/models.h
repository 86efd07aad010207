#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

#include "app/models/json_reader.h"

// The records of the service's JSON API. Each is built by fromJson from one
// decoded JSON object; a default applies when a key is absent or null, and a
// present value of the wrong type throws a DecodeError naming its path.

namespace kenvor {

// The pair of tokens the service issues at sign-in.
struct Tokens {
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("Bearer");
    qint64 expiresIn = 0;  // seconds, as reported; not used for timing

    // Throws DecodeError when a token is missing or a value has the wrong type.
    static Tokens fromJson(const Json& value);
    // {"accessToken", "refreshToken", "tokenType", "expiresIn"} in this order.
    Json toJson() const;

    bool operator==(const Tokens&) const = default;
};

struct User {
    QString id;
    std::optional<QString> email;
    std::optional<QString> phone;
    QString nickname;

    static User fromJson(const Json& value);
    QVariantMap toVariantMap() const;
};

struct EntitlementLimits {
    qint64 deviceLimit = 0;
    std::optional<qint64> speedMbps;
    std::optional<qint64> monthlyQuotaGb;
    QString nodeLevel;

    static EntitlementLimits fromJson(const Json& value);
};

// The subscription state of the user.
struct Entitlement {
    std::optional<QString> planName;
    QString status = QStringLiteral("none");  // "active", "grace" or anything else
    std::optional<QString> expiresAt;         // ISO-8601 date-time
    std::optional<QString> autoRenewProvider;
    EntitlementLimits limits;

    static Entitlement fromJson(const Json& value);
    // "grace"; or "active" with no, an unreadable, or a future "expiresAt".
    bool isActive() const { return isActiveAt(QDateTime::currentDateTimeUtc()); }
    bool isActiveAt(const QDateTime& now) const;
    // The display form of "expiresAt".
    QString expiresText() const;
    QVariantMap toVariantMap() const;
};

struct UsageSummary {
    qint64 usedBytes = 0;
    std::optional<qint64> quotaBytes;  // none means unlimited

    static UsageSummary fromJson(const Json& value);
    QVariantMap toVariantMap() const;
};

// A device signed in to the account.
struct Device {
    QString id;  // the service's record identifier
    std::optional<QString> deviceId;
    std::optional<QString> name;
    QString platform;
    std::optional<QString> lastSeenAt;
    std::optional<QString> lastIp;
    bool countsTowardLimit = true;

    static Device fromJson(const Json& value);
    // Whether this entry is the installation with the given identifier, host
    // name and platform: by identifier when the entry and the installation
    // both have one, else by platform and name.
    bool isSelf(const QString& ownDeviceId, const QString& ownName,
                const QString& ownPlatform) const;
};

struct UserMessage {
    QString id;
    QString title;
    QString body;
    std::optional<QString> publishedAt;
    bool read = false;

    static UserMessage fromJson(const Json& value);
};

struct Announcement {
    QString id;
    QString title;
    QString body;
    bool pinned = false;
    std::optional<QString> publishedAt;

    static Announcement fromJson(const Json& value);
};

// A published release of the client.
struct AppVersionInfo {
    QString platform;
    QString version;
    QString notes;
    bool forceUpdate = false;
    QString downloadUrl;
    qint64 fileSize = 0;
    QString fileSha256;

    static AppVersionInfo fromJson(const Json& value);
};

// The answer of the device check.
struct SessionCheck {
    bool ok = true;
    std::optional<QString> reason;  // "device_revoked", "banned", "expired", "signed_out", ...

    static SessionCheck fromJson(const Json& value);
};

struct AuthResult {
    User user;
    Tokens tokens;

    static AuthResult fromJson(const Json& value);
};

// One application-acceleration category.
struct RouteCategory {
    QString key;
    QString type;  // the key of its group
    QString nameZh;
    QString nameEn;
    bool locked = false;
    bool defaultEnabled = false;
    QStringList domainSuffix;
    QStringList domainKeyword;
    QStringList domainExact;
    QStringList ipCidr;
    QStringList tcpPorts;  // "443" or a range "8000:9000"
    QStringList udpPorts;
    std::optional<QString> srsUrl;  // a compiled rule-set file that routes the category

    static RouteCategory fromJson(const Json& value);

    // The category's lists as headless rules of an inline rule set, one
    // single-condition rule per non-empty list; empty when every list is.
    Json toHeadlessRules() const;
    // Appends to `out` a rule with the single ports of `ports` as numbers, then
    // one with its ranges ("8000:9000") as texts; an item that is neither is
    // dropped, and a rule with nothing to hold is left out.
    static void _portRules(const QString& network, const QStringList& ports, Json& out);
};

// A group of categories.
struct RuleGroup {
    QString key;
    QString nameZh;
    QString nameEn;

    static RuleGroup fromJson(const Json& value);
};

}  // namespace kenvor
