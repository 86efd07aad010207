#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "app/core/api_client.h"
#include "app/models/models.h"
#include "app/services/api.h"
#include "app/services/token_store.h"

namespace kenvor {

// Everything the client knows about the signed-in user. Every change of the
// status or the data emits `changed`.
class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(AuthStatus status READ status NOTIFY changed)
    // The status's name for the views: "unknown", "signedOut" or "signedIn".
    Q_PROPERTY(QString statusName READ statusName NOTIFY changed)
    // Empty when there is none.
    Q_PROPERTY(QString signOutReason READ signOutReasonText NOTIFY changed)
    // Empty maps while there is no record.
    Q_PROPERTY(QVariantMap user READ userMap NOTIFY changed)
    Q_PROPERTY(QVariantMap entitlement READ entitlementMap NOTIFY changed)
    Q_PROPERTY(QVariantMap usage READ usageMap NOTIFY changed)
    Q_PROPERTY(int unreadCount READ unreadCount NOTIFY changed)
    Q_PROPERTY(bool unifiedLogin READ unifiedLogin NOTIFY changed)
    Q_PROPERTY(bool sessionIsEphemeral READ sessionIsEphemeral NOTIFY changed)

public:
    // In this order: the gate shows progress, the sign-in screen, the main screen.
    enum class AuthStatus { unknown, signedOut, signedIn };
    Q_ENUM(AuthStatus)

    explicit AppState(
        std::unique_ptr<SecretBackend> secrets = std::make_unique<CredentialStoreBackend>(),
        QObject* parent = nullptr);

    Api& api() { return _api; }
    ApiClient& client() { return _client; }

    AuthStatus status() const { return _status; }
    QString statusName() const;
    // Why the last signed-in period ended, until the gate has shown it.
    const std::optional<QString>& signOutReason() const { return _signOutReason; }
    // The gate calls this once it has taken the reason.
    void clearSignOutReason() { _signOutReason.reset(); }
    const std::optional<User>& user() const { return _user; }
    const std::optional<Entitlement>& entitlement() const { return _entitlement; }
    const std::optional<UsageSummary>& usage() const { return _usage; }
    int unreadCount() const { return _unreadCount; }
    bool unifiedLogin() const { return _unifiedLogin; }
    // Signed in without remember-me: closing the window quits.
    bool sessionIsEphemeral() const;

    // Restores the stored sign-in and decides the first status. A start
    // without network keeps the stored pair and ends signed out.
    QCoro::Task<> bootstrap();
    QCoro::Task<> login(QString account, QString password, bool remember);
    // True when the service created a new account.
    QCoro::Task<bool> loginOrRegister(QString email, QString password, QString inviteCode,
                                      bool remember);
    QCoro::Task<> registerAccount(QString code, QString email, QString inviteCode, QString nickname,
                                  QString password);
    // Signs out locally in every case; a failed service call is raised afterwards.
    QCoro::Task<> logout();
    // Reloads user, entitlement and usage; raises on failure.
    QCoro::Task<> refreshSession();
    // Signs out when the service no longer accepts this device. Never raises.
    QCoro::Task<> verifyDevice();
    // Never raises.
    QCoro::Task<> loadAuthOptions();
    void disableUnifiedLogin();
    // Never raises.
    QCoro::Task<> refreshUnread();
    void setUnread(int count);
    void dispose();

signals:
    void changed();

private:
    QString signOutReasonText() const { return _signOutReason.value_or(QString()); }
    QVariantMap userMap() const;
    QVariantMap entitlementMap() const;
    QVariantMap usageMap() const;

    void _reset();
    // Takes the service's reason for ending the signed-in period, once: true
    // for the first report of the period, whose reason is kept and shown;
    // later ones are dropped.
    bool _claimSignOutReason(const QString& reason);
    QCoro::Task<> _loadEntitlement();
    QCoro::Task<> _loadUsage();
    QCoro::Task<> _completeSignIn(User user);
    // Clears the tokens here and in the store; a store failure is only logged.
    QCoro::Task<> _forgetTokens();

    ApiClient _client;
    Api _api;
    AuthStatus _status = AuthStatus::unknown;
    std::optional<QString> _signOutReason;
    // The signed-in period has ended (or was ended by the user); set again by
    // the next sign-in or restore.
    bool _periodEnded = false;
    std::optional<User> _user;
    std::optional<Entitlement> _entitlement;
    std::optional<UsageSummary> _usage;
    int _unreadCount = 0;
    bool _unifiedLogin = true;
};

using AuthStatus = AppState::AuthStatus;

}  // namespace kenvor
