#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>
#include <utility>

#include "app/core/api_client.h"
#include "app/core/updater.h"
#include "app/models/models.h"

namespace kenvor {

// The user's in-app messages and how many are unread.
struct MessagesPage {
    QList<UserMessage> items;
    qint64 unread = 0;
};

// The service's endpoints, one operation each. Every operation throws ApiError
// for an error reply, TransportError when no reply came and DecodeError for a
// reply of the wrong shape.
class Api {
public:
    explicit Api(ApiClient& client);

    // The sign-in operations store the returned token pair before they return.
    QCoro::Task<AuthResult> login(QString account, QString password);
    // The flag is true when the service created a new account.
    QCoro::Task<std::pair<bool, AuthResult>> loginOrRegister(QString email, QString inviteCode,
                                                             QString password);
    QCoro::Task<AuthResult> registerAccount(QString code, QString email, QString inviteCode,
                                            QString nickname, QString password);
    // `purpose` is "register", "reset" or "change".
    QCoro::Task<> sendCode(QString purpose, QString target);
    QCoro::Task<> resetPassword(QString account, QString code, QString newPassword);
    // Revokes the refresh token at the service and forgets the tokens, also
    // when the service call fails (its error is raised afterwards).
    QCoro::Task<> logout();
    // Whether the unified sign-in-or-register form is offered.
    QCoro::Task<bool> authOptions();
    // A ticket for the browser hand-off; empty when the service gave none.
    QCoro::Task<QString> createWebTicket();
    QCoro::Task<User> me();
    QCoro::Task<> deleteAccount();
    QCoro::Task<> changePassword(QString code, QString newPassword);
    QCoro::Task<Entitlement> subscription();
    QCoro::Task<UsageSummary> usage();
    // Whether this device's signed-in period is still valid.
    QCoro::Task<SessionCheck> sessionCheck();
    QCoro::Task<QList<Device>> devices();
    // `id` is the record's "id", not its "deviceId".
    QCoro::Task<> deleteDevice(QString id);
    QCoro::Task<MessagesPage> messages();
    // Marks one message read, or every message when `id` is none.
    QCoro::Task<> readMessage(std::optional<QString> id = std::nullopt);
    QCoro::Task<QList<Announcement>> announcements();
    QCoro::Task<QList<AppVersionInfo>> appVersions();
    // The proxy-core configuration and node list, unchanged.
    QCoro::Task<Json> config();
    QCoro::Task<QList<RuleGroup>> routingRuleGroups();
    QCoro::Task<QList<RouteCategory>> routingCategories();

private:
    // Decodes a sign-in reply and stores its token pair.
    QCoro::Task<AuthResult> _acceptSignIn(std::optional<Json> reply);

    ApiClient& _client;
};

// The releases the updater asks for, read from `api`, which must outlive it.
Updater::ReleaseSource releasesOf(Api& api);

}  // namespace kenvor
