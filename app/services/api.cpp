/*
 * Builds each endpoint's request body, sends it through the shared ApiClient and decodes the reply
 * into model records. Every sign-in path goes through _acceptSignIn, so the token pair is stored
 * before the caller sees the result. logout clears the stored tokens even when the revoke call
 * fails. An empty reply decodes as null and so fails record decoding, while createWebTicket and
 * authOptions fall back to an empty string or true instead.
 */
#include "app/services/api.h"

#include <QUrl>
#include <exception>

#include "app/services/token_store.h"

namespace kenvor {

namespace {

std::string text(const QString& value) {
    return value.toStdString();
}

// The decoding rules see an empty reply as null: the wrong shape for a record.
const Json& replyValue(const std::optional<Json>& reply) {
    // Static so the returned reference stays valid after the call; it is default-constructed, so
    // every empty reply shares the same null value.
    static const Json none;
    return reply ? *reply : none;
}

// True only when the member is the boolean `expected`.
bool memberIs(const std::optional<Json>& reply, const char* key, bool expected) {
    // A missing reply, a missing key or a non-boolean value all give false, so a string "true"
    // never counts.
    const Json* flag = reply ? member(*reply, key) : nullptr;
    return flag != nullptr && flag->is_boolean() && flag->get<bool>() == expected;
}

// The platform this client reports in its device description.
QString devicePlatform() {
    // at() throws when the description lacks "platform"; currentDevice always sets it, so this
    // yields "windows".
    return QString::fromStdString(currentDevice().at("platform").get<std::string>());
}

template <typename T>
T decodeRecord(const std::optional<Json>& reply) {
    return T::fromJson(replyValue(reply));
}

template <typename T>
QList<T> decodeRecords(const std::optional<Json>& reply) {
    return decodeList<T>(replyValue(reply));
}

}  // namespace

Api::Api(ApiClient& client) : _client(client) {}

// Decoding comes first, so a reply of the wrong shape throws DecodeError and no tokens are stored.
QCoro::Task<AuthResult> Api::_acceptSignIn(std::optional<Json> reply) {
    AuthResult result = decodeRecord<AuthResult>(reply);
    co_await _client.setTokens(result.tokens);
    co_return result;
}

QCoro::Task<AuthResult> Api::login(QString account, QString password) {
    Json body = Json::object();
    body["account"] = text(account);
    body["password"] = text(password);
    body["device"] = currentDevice();
    co_return co_await _acceptSignIn(
        co_await _client.postJson(QStringLiteral("/auth/login"), false, body));
}

QCoro::Task<std::pair<bool, AuthResult>> Api::loginOrRegister(QString email, QString inviteCode,
                                                              QString password) {
    Json body = Json::object();
    body["email"] = text(email);
    body["password"] = text(password);
    body["device"] = currentDevice();
    if (!inviteCode.isEmpty()) {
        body["inviteCode"] = text(inviteCode);
    }
    // Kept in a local because the "isNew" flag is read from the same reply after the sign-in is
    // accepted.
    const std::optional<Json> reply =
        co_await _client.postJson(QStringLiteral("/auth/login-or-register"), false, body);
    AuthResult result = co_await _acceptSignIn(reply);
    // memberIs is false unless "isNew" is the boolean true, so a missing flag reports an existing
    // account.
    co_return std::pair{memberIs(reply, "isNew", true), std::move(result)};
}

QCoro::Task<AuthResult> Api::registerAccount(QString code, QString email, QString inviteCode,
                                             QString nickname, QString password) {
    Json body = Json::object();
    body["password"] = text(password);
    body["device"] = currentDevice();
    // Optional fields are sent only when non-empty: an empty nickname omits the key rather than
    // sending "". Password and device are always sent.
    for (const auto& [key, value] :
         {std::pair{"email", email}, std::pair{"nickname", nickname},
          std::pair{"inviteCode", inviteCode}, std::pair{"code", code}}) {
        if (!value.isEmpty()) {
            body[key] = text(value);
        }
    }
    co_return co_await _acceptSignIn(
        co_await _client.postJson(QStringLiteral("/auth/register"), false, body));
}

QCoro::Task<> Api::sendCode(QString purpose, QString target) {
    Json body = Json::object();
    body["channel"] = "email";
    body["target"] = text(target);
    body["purpose"] = text(purpose);
    co_await _client.postJson(QStringLiteral("/auth/send-code"), false, body);
}

QCoro::Task<> Api::resetPassword(QString account, QString code, QString newPassword) {
    Json body = Json::object();
    body["account"] = text(account);
    body["code"] = text(code);
    body["newPassword"] = text(newPassword);
    co_await _client.postJson(QStringLiteral("/auth/reset"), false, body);
}

QCoro::Task<> Api::logout() {
    const std::optional<Tokens> tokens = _client.tokens();
    // The failure is only captured here because co_await is not allowed inside a catch handler,
    // and the tokens must be cleared before it is rethrown.
    std::exception_ptr failure;
    // Without a refresh token there is nothing to revoke, so only the local tokens are forgotten.
    if (tokens && !tokens->refreshToken.isEmpty()) {
        Json body = Json::object();
        body["refreshToken"] = text(tokens->refreshToken);
        try {
            co_await _client.postJson(QStringLiteral("/auth/logout"), true, body);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await _client.setTokens(std::nullopt);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<bool> Api::authOptions() {
    const ApiClient::Query query{{QStringLiteral("platform"), devicePlatform()}};
    const std::optional<Json> reply =
        co_await _client.getJson(QStringLiteral("/auth/options"), false, query);
    // Only an explicit false turns the unified form off: {"unifiedLogin": false} gives false,
    // while {}, an empty reply or a non-boolean value gives true.
    co_return !memberIs(reply, "unifiedLogin", false);
}

QCoro::Task<QString> Api::createWebTicket() {
    const std::optional<Json> reply =
        co_await _client.postJson(QStringLiteral("/auth/web-ticket"), true);
    // An empty reply yields an empty ticket rather than a DecodeError.
    if (!reply) {
        co_return QString();
    }
    co_return JsonReader(*reply).string("ticket");
}

QCoro::Task<User> Api::me() {
    co_return decodeRecord<User>(co_await _client.getJson(QStringLiteral("/me"), true));
}

QCoro::Task<> Api::deleteAccount() {
    co_await _client.deleteJson(QStringLiteral("/me"));
}

QCoro::Task<> Api::changePassword(QString code, QString newPassword) {
    Json body = Json::object();
    body["code"] = text(code);
    body["newPassword"] = text(newPassword);
    co_await _client.postJson(QStringLiteral("/account/change-password"), true, body);
}

QCoro::Task<Entitlement> Api::subscription() {
    co_return decodeRecord<Entitlement>(
        co_await _client.getJson(QStringLiteral("/subscription"), true));
}

QCoro::Task<UsageSummary> Api::usage() {
    co_return decodeRecord<UsageSummary>(co_await _client.getJson(QStringLiteral("/usage"), true));
}

QCoro::Task<SessionCheck> Api::sessionCheck() {
    // Without a device identifier an empty "deviceId" parameter is still sent.
    const ApiClient::Query query{{QStringLiteral("deviceId"), deviceId().value_or(QString())}};
    co_return decodeRecord<SessionCheck>(
        co_await _client.getJson(QStringLiteral("/session/check"), true, query));
}

QCoro::Task<QList<Device>> Api::devices() {
    co_return decodeRecords<Device>(co_await _client.getJson(QStringLiteral("/devices"), true));
}

QCoro::Task<> Api::deleteDevice(QString id) {
    // The identifier comes from the service: keep it one path segment.
    co_await _client.deleteJson(QStringLiteral("/devices/") +
                                QString::fromLatin1(QUrl::toPercentEncoding(id)));
}

QCoro::Task<MessagesPage> Api::messages() {
    const std::optional<Json> reply = co_await _client.getJson(QStringLiteral("/messages"), true);
    // An empty reply is read as null rather than rejected, and 0 is the fallback given for
    // "unread".
    const JsonReader reader(replyValue(reply));
    co_return MessagesPage{reader.list<UserMessage>("items"), reader.number("unread", 0)};
}

QCoro::Task<> Api::readMessage(std::optional<QString> id) {
    Json body = Json::object();
    // Without an id the body stays an empty object, which asks for every message to be marked
    // read.
    if (id) {
        body["id"] = text(*id);
    }
    co_await _client.postJson(QStringLiteral("/messages/read"), true, body);
}

QCoro::Task<QList<Announcement>> Api::announcements() {
    // The target is fixed to "windows", the same platform currentDevice reports.
    const ApiClient::Query query{{QStringLiteral("target"), QStringLiteral("windows")}};
    co_return decodeRecords<Announcement>(
        co_await _client.getJson(QStringLiteral("/announcements"), false, query));
}

QCoro::Task<QList<AppVersionInfo>> Api::appVersions() {
    co_return decodeRecords<AppVersionInfo>(
        co_await _client.getJson(QStringLiteral("/app/versions")));
}

QCoro::Task<Json> Api::config() {
    const std::optional<Json> reply = co_await _client.getJson(QStringLiteral("/config"), true);
    // Any reply that is not an object, including an empty one, raises DecodeError with an empty
    // path.
    if (!reply || !reply->is_object()) {
        throw DecodeError("", "expected object");
    }
    co_return *reply;
}

QCoro::Task<QList<RuleGroup>> Api::routingRuleGroups() {
    co_return decodeRecords<RuleGroup>(
        co_await _client.getJson(QStringLiteral("/routing/rule-groups"), true));
}

QCoro::Task<QList<RouteCategory>> Api::routingCategories() {
    co_return decodeRecords<RouteCategory>(
        co_await _client.getJson(QStringLiteral("/routing/categories"), true));
}

Updater::ReleaseSource releasesOf(Api& api) {
    // The lambda captures `api` by reference and asks for a fresh appVersions task on every call,
    // so `api` must outlive the returned source.
    return [&api] { return api.appVersions(); };
}

}  // namespace kenvor
