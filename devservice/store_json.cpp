// The reply objects of the records.

#include "devservice/store_internal.h"

#include "devservice/text_rules.h"

namespace kenvor::devservice {
namespace {

// Empty text stands for absent and is sent as JSON null.
Json textOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// A zero limit is sent as null; a plan with speedMbps 0 replies "speedMbps": null.
Json numberOrNull(int value) {
    return value == 0 ? Json(nullptr) : Json(value);
}

}  // namespace

// phone and avatarUrl are always null and status always "active"; times go out as text through
// isoTime.
Json userJson(const Account& account) {
    return Json{{"id", account.id},
                {"email", account.email},
                {"phone", nullptr},
                {"nickname", account.nickname},
                {"avatarUrl", nullptr},
                {"status", "active"},
                {"createdAt", isoTime(account.createdAt)}};
}

// deviceLimit comes from the account, not the plan, so a setPlan override shows here; a plan in
// state none has empty code and name, which go out as null.
Json entitlementJson(const Account& account) {
    const Plan& plan = account.plan;
    return Json{{"plan", textOrNull(plan.code)},
                {"planName", textOrNull(plan.name)},
                {"status", planStateText(plan.state)},
                {"expiresAt", textOrNull(plan.expiresAt)},
                {"autoRenewProvider", textOrNull(plan.autoRenewProvider)},
                {"limits",
                 {{"deviceLimit", account.deviceLimit},
                  {"speedMbps", numberOrNull(plan.speedMbps)},
                  {"monthlyQuotaGb", numberOrNull(plan.monthlyQuotaGb)},
                  {"nodeLevel", plan.nodeLevel}}}};
}

Json usageJson(const Account& account) {
    // Widened to int64_t before the shift so it cannot overflow an int; shifting by 30 multiplies
    // by 1024^3, so 200 GB becomes 214748364800 bytes.
    const int64_t quotaGb = account.plan.monthlyQuotaGb;
    return Json{{"usedBytes", account.uploadBytes + account.downloadBytes},
                {"uploadBytes", account.uploadBytes},
                {"downloadBytes", account.downloadBytes},
                {"quotaBytes", quotaGb == 0 ? Json(nullptr) : Json(quotaGb << 30)}};
}

// countsTowardLimit equals signedIn, since signInDevice counts only signed-in devices against
// deviceLimit.
Json deviceJson(const Device& device, bool signedIn) {
    return Json{{"id", device.id},
                {"deviceId", textOrNull(device.deviceId)},
                {"name", device.name},
                {"platform", device.platform},
                {"lastSeenAt", isoTime(device.lastSeenAt)},
                {"lastIp", textOrNull(device.lastIp)},
                {"createdAt", isoTime(device.createdAt)},
                {"signedIn", signedIn},
                {"countsTowardLimit", signedIn}};
}

Json messageJson(const Message& message) {
    return Json{{"id", message.id},
                {"title", message.title},
                {"body", message.body},
                {"publishedAt", isoTime(message.publishedAt)},
                {"read", message.read}};
}

// expiresIn is in seconds; renewTokens passes the millisecond TTL divided by 1000.
Json tokensJson(const std::string& accessToken, const std::string& refreshToken,
                int64_t expiresInSeconds) {
    return Json{{"accessToken", accessToken},
                {"refreshToken", refreshToken},
                {"tokenType", "Bearer"},
                {"expiresIn", expiresInSeconds}};
}

}  // namespace kenvor::devservice
