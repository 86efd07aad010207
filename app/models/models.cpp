/*
 * Decodes the service's records from JSON through JsonReader: absent or null members take
 * defaults, and a present value of the wrong kind throws DecodeError. Some members are read only
 * so that a wrong kind fails the whole record; their values are dropped. toVariantMap hands
 * records to the views, with unset optionals as invalid QVariants. Tokens is also written back to
 * JSON. RouteCategory turns its match lists into an array of rule objects.
 */
#include "app/models/models.h"

#include "app/models/service_time.h"

namespace kenvor {

namespace {

// An unset optional becomes an invalid QVariant, so receivers can tell it apart from an empty
// text.
QVariant optionalVariant(const std::optional<QString>& value) {
    return value ? QVariant(*value) : QVariant();
}

QVariant optionalVariant(const std::optional<qint64>& value) {
    return value ? QVariant(*value) : QVariant();
}

}  // namespace

Tokens Tokens::fromJson(const Json& value) {
    const JsonReader reader(value);
    Tokens tokens;
    tokens.accessToken = reader.requiredString("accessToken");
    tokens.refreshToken = reader.requiredString("refreshToken");
    // Absent or null falls back to "Bearer", and expiresIn to 0.
    tokens.tokenType = reader.string("tokenType", QStringLiteral("Bearer"));
    tokens.expiresIn = reader.integer("expiresIn", 0);
    return tokens;
}

Json Tokens::toJson() const {
    Json json = Json::object();
    json["accessToken"] = accessToken.toStdString();
    json["refreshToken"] = refreshToken.toStdString();
    json["tokenType"] = tokenType.toStdString();
    json["expiresIn"] = expiresIn;
    return json;
}

User User::fromJson(const Json& value) {
    const JsonReader reader(value);
    User user;
    user.id = reader.requiredString("id");
    user.email = reader.optionalString("email");
    user.phone = reader.optionalString("phone");
    user.nickname = reader.string("nickname");
    // Checked for their type only.
    reader.optionalString("avatarUrl");
    reader.string("status", QStringLiteral("active"));
    reader.optionalString("createdAt");
    return user;
}

QVariantMap User::toVariantMap() const {
    return {{"id", id},
            {"email", optionalVariant(email)},
            {"phone", optionalVariant(phone)},
            {"nickname", nickname}};
}

EntitlementLimits EntitlementLimits::fromJson(const Json& value) {
    const JsonReader reader(value);
    EntitlementLimits limits;
    limits.deviceLimit = reader.integer("deviceLimit", 0);
    limits.speedMbps = reader.optionalInteger("speedMbps");
    limits.monthlyQuotaGb = reader.optionalInteger("monthlyQuotaGb");
    limits.nodeLevel = reader.string("nodeLevel");
    return limits;
}

Entitlement Entitlement::fromJson(const Json& value) {
    const JsonReader reader(value);
    Entitlement entitlement;
    reader.optionalString("plan");  // checked for its type only
    entitlement.planName = reader.optionalString("planName");
    entitlement.status = reader.string("status", QStringLiteral("none"));
    entitlement.expiresAt = reader.optionalString("expiresAt");
    entitlement.autoRenewProvider = reader.optionalString("autoRenewProvider");
    // With "limits" absent, decoding an empty object gives deviceLimit 0, no speed or quota, and
    // an empty nodeLevel.
    entitlement.limits = reader.objectOrEmpty<EntitlementLimits>("limits");
    return entitlement;
}

// "grace" is active whatever the expiry. "active" counts as active when expiresAt is absent or
// yields no date, and otherwise only when the expiry is strictly after `now`, so an expiry equal
// to `now` is inactive. Any other status is inactive.
bool Entitlement::isActiveAt(const QDateTime& now) const {
    if (status == QLatin1String("grace")) {
        return true;
    }
    if (status != QLatin1String("active")) {
        return false;
    }
    const std::optional<QDateTime> expiry =
        expiresAt ? parseServiceDateTime(*expiresAt) : std::nullopt;
    return !expiry || *expiry > now;
}

QString Entitlement::expiresText() const {
    // An absent expiry reaches formatExpiresAt as an empty text.
    return formatExpiresAt(expiresAt.value_or(QString()));
}

QVariantMap Entitlement::toVariantMap() const {
    return {{"planName", optionalVariant(planName)},
            {"status", status},
            {"expiresAt", optionalVariant(expiresAt)},
            {"autoRenewProvider", optionalVariant(autoRenewProvider)},
            {"deviceLimit", limits.deviceLimit},
            {"speedMbps", optionalVariant(limits.speedMbps)},
            {"monthlyQuotaGb", optionalVariant(limits.monthlyQuotaGb)},
            {"nodeLevel", limits.nodeLevel},
            {"isActive", isActive()},
            {"expiresText", expiresText()}};
}

UsageSummary UsageSummary::fromJson(const Json& value) {
    const JsonReader reader(value);
    UsageSummary usage;
    // Any JSON number is accepted here; 1500.7 is stored as 1500.
    usage.usedBytes = reader.number("usedBytes", 0);
    // Checked for their type only.
    reader.optionalNumber("uploadBytes");
    reader.optionalNumber("downloadBytes");
    usage.quotaBytes = reader.optionalNumber("quotaBytes");
    return usage;
}

QVariantMap UsageSummary::toVariantMap() const {
    return {{"usedBytes", usedBytes}, {"quotaBytes", optionalVariant(quotaBytes)}};
}

Device Device::fromJson(const Json& value) {
    const JsonReader reader(value);
    Device device;
    device.id = reader.requiredString("id");
    device.deviceId = reader.optionalString("deviceId");
    device.name = reader.optionalString("name");
    device.platform = reader.string("platform");
    device.lastSeenAt = reader.optionalString("lastSeenAt");
    device.lastIp = reader.optionalString("lastIp");
    // Checked for their type only.
    reader.optionalString("createdAt");
    reader.boolean("signedIn", false);
    // Defaults to true, so a device without the member counts toward the limit.
    device.countsTowardLimit = reader.boolean("countsTowardLimit", true);
    return device;
}

// Ids decide when both sides have one. Otherwise platform and name must both match, and an absent
// name matches only an empty ownName.
bool Device::isSelf(const QString& ownDeviceId, const QString& ownName,
                    const QString& ownPlatform) const {
    const QString entryId = deviceId.value_or(QString());
    if (!entryId.isEmpty() && !ownDeviceId.isEmpty()) {
        return entryId == ownDeviceId;
    }
    return platform == ownPlatform && name.value_or(QString()) == ownName;
}

UserMessage UserMessage::fromJson(const Json& value) {
    const JsonReader reader(value);
    UserMessage message;
    message.id = reader.requiredString("id");
    message.title = reader.string("title");
    message.body = reader.string("body");
    message.publishedAt = reader.optionalString("publishedAt");
    message.read = reader.boolean("read", false);
    return message;
}

Announcement Announcement::fromJson(const Json& value) {
    const JsonReader reader(value);
    Announcement announcement;
    announcement.id = reader.requiredString("id");
    announcement.title = reader.string("title");
    announcement.body = reader.string("body");
    announcement.pinned = reader.boolean("pinned", false);
    announcement.publishedAt = reader.optionalString("publishedAt");
    return announcement;
}

AppVersionInfo AppVersionInfo::fromJson(const Json& value) {
    const JsonReader reader(value);
    AppVersionInfo release;
    release.platform = reader.string("platform");
    release.version = reader.string("version");
    release.notes = reader.string("notes");
    release.forceUpdate = reader.boolean("forceUpdate", false);
    release.downloadUrl = reader.string("downloadUrl");
    reader.string("channel");  // checked for its type only
    release.fileSize = reader.number("fileSize", 0);
    release.fileSha256 = reader.string("fileSha256");
    return release;
}

SessionCheck SessionCheck::fromJson(const Json& value) {
    const JsonReader reader(value);
    SessionCheck check;
    const Json* ok = reader.find("ok");
    // Only an explicit false gives false; an absent or null member, or one of another kind, reads
    // as true without an error.
    check.ok = ok == nullptr || !ok->is_boolean() || ok->get<bool>();
    check.reason = reader.optionalString("reason");
    reader.optionalString("expiresAt");  // checked for its type only
    return check;
}

AuthResult AuthResult::fromJson(const Json& value) {
    const JsonReader reader(value);
    // Members are decoded left to right, so a fault in "user" is reported before one in "tokens",
    // with paths such as ".user.id: missing".
    return AuthResult{reader.object<User>("user"), reader.object<Tokens>("tokens")};
}

RouteCategory RouteCategory::fromJson(const Json& value) {
    const JsonReader reader(value);
    RouteCategory category;
    category.key = reader.requiredString("key");
    category.type = reader.string("type");
    category.nameZh = reader.string("nameZh");
    category.nameEn = reader.string("nameEn");
    category.locked = reader.boolean("locked", false);
    category.defaultEnabled = reader.boolean("defaultEnabled", false);
    // Each absent list is empty; a non-text item throws with a path such as ".ipCidr[3]".
    category.domainSuffix = reader.stringList("domainSuffix");
    category.domainKeyword = reader.stringList("domainKeyword");
    category.domainExact = reader.stringList("domainExact");
    category.ipCidr = reader.stringList("ipCidr");
    category.tcpPorts = reader.stringList("tcpPorts");
    category.udpPorts = reader.stringList("udpPorts");
    category.srsUrl = reader.optionalString("srsUrl");
    return category;
}

namespace {

Json textList(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items) {
        list.push_back(item.toStdString());
    }
    return list;
}

// An empty list adds no rule, so an empty category gives an empty array.
void appendListRule(const char* key, const QStringList& items, Json& out) {
    if (!items.isEmpty()) {
        out.push_back(Json{{key, textList(items)}});
    }
}

}  // namespace

// Rules come in a fixed order: domain_suffix, domain_keyword, domain, ip_cidr, then tcp and udp
// ports. For example, domainSuffix {"a.com"} gives {"domain_suffix":["a.com"]}.
Json RouteCategory::toHeadlessRules() const {
    Json rules = Json::array();
    appendListRule("domain_suffix", domainSuffix, rules);
    appendListRule("domain_keyword", domainKeyword, rules);
    appendListRule("domain", domainExact, rules);
    appendListRule("ip_cidr", ipCidr, rules);
    _portRules(QStringLiteral("tcp"), tcpPorts, rules);
    _portRules(QStringLiteral("udp"), udpPorts, rules);
    return rules;
}

// Items with a colon pass on as range texts without checks; the others are parsed in base 10, and
// any that fail are dropped. For example, {"443","8000:8080","x"} on tcp gives
// {"network":"tcp","port":[443]} and {"network":"tcp","port_range":["8000:8080"]}.
void RouteCategory::_portRules(const QString& network, const QStringList& ports, Json& out) {
    Json singles = Json::array();
    QStringList ranges;
    for (const QString& item : ports) {
        if (item.contains(u':')) {
            ranges.append(item);
            continue;
        }
        bool parsed = false;
        const qint64 port = item.toLongLong(&parsed, 10);
        if (parsed) {
            singles.push_back(port);
        }
    }
    if (!singles.empty()) {
        out.push_back(Json{{"network", network.toStdString()}, {"port", std::move(singles)}});
    }
    if (!ranges.isEmpty()) {
        out.push_back(Json{{"network", network.toStdString()}, {"port_range", textList(ranges)}});
    }
}

RuleGroup RuleGroup::fromJson(const Json& value) {
    const JsonReader reader(value);
    RuleGroup group;
    // The key is the only required member; the names default to empty texts.
    group.key = reader.requiredString("key");
    group.nameZh = reader.string("nameZh");
    group.nameEn = reader.string("nameEn");
    reader.optionalNumber("sort");  // checked for its type only: groups keep the list's order
    return group;
}

}  // namespace kenvor
