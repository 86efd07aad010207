/*
 * Holds the client's view of the signed-in user: the status, the user, entitlement and usage
 * records, the unread count and the reason the last signed-in period ended. Each sign-in path
 * (bootstrap, login, loginOrRegister, registerAccount) loads the user, then the entitlement, then
 * the usage through `_api` before the status becomes signedIn. Sign-outs go through `_reset`.
 * `_periodEnded` and `_claimSignOutReason` let only the first report of a period's end set the
 * shown reason, whether that report comes from the transport callback, `verifyDevice` or `logout`.
 * Each visible change emits `changed`.
 */
#include "app/state/app_state.h"

#include <QDebug>
#include <QMetaEnum>
#include <limits>
#include <utility>

namespace kenvor {

namespace {

// The fallback reason for any transport code that is not passed through as it stands.
const QString kReasonSignedOut = QStringLiteral("signed_out");
// `verifyDevice` treats this reason as no sign-out at all.
const QString kReasonExpired = QStringLiteral("expired");

// The reason a signed-in period ended by the transport is shown with: the
// service's own where the device check would have named it too.
QString transportSignOutReason(const QString& code) {
    // Only these two codes pass through unchanged; any other code, the empty one included, becomes
    // "signed_out". For example "banned" stays "banned", while "whatever" becomes "signed_out".
    for (const char* known : {"device_revoked", "banned"}) {
        if (code == QLatin1String(known)) {
            return code;
        }
    }
    return kReasonSignedOut;
}

}  // namespace

// `_client` is declared before `_api` in the class, so it is built first. `_api` is handed a
// client that already exists, and reordering those members would break that.
AppState::AppState(std::unique_ptr<SecretBackend> secrets, QObject* parent)
    : QObject(parent), _client(std::make_unique<TokenStore>(std::move(secrets))), _api(_client) {
    // Clearing the tokens from anywhere signs the UI out.
    _client.onTokensChanged = [this](const std::optional<Tokens>& tokens) {
        // Only a signed-in state reacts, so clearing tokens while the status is unknown or
        // signedOut emits nothing. This path claims no sign-out reason, so the gate gets no reason
        // from it.
        if (!tokens && _status == AuthStatus::signedIn) {
            _reset();
            emit changed();
        }
    };
    _client.onSessionExpired = [this](const QString& reason) {
        // When the period's end was already claimed, for example by `logout` setting
        // `_periodEnded`, this report is dropped and no second reset happens.
        if (_claimSignOutReason(transportSignOutReason(reason))) {
            _reset();
            emit changed();
        }
    };
}

QString AppState::statusName() const {
    // For the Q_ENUM this gives "unknown", "signedOut" or "signedIn".
    return QString::fromLatin1(QMetaEnum::fromType<AuthStatus>().valueToKey(int(_status)));
}

bool AppState::sessionIsEphemeral() const {
    // `persistTokens` holds the remember flag set by the last `login` or `loginOrRegister`.
    return _status == AuthStatus::signedIn && !_client.persistTokens();
}

QVariantMap AppState::userMap() const {
    return _user ? _user->toVariantMap() : QVariantMap();
}

QVariantMap AppState::entitlementMap() const {
    return _entitlement ? _entitlement->toVariantMap() : QVariantMap();
}

QVariantMap AppState::usageMap() const {
    return _usage ? _usage->toVariantMap() : QVariantMap();
}

// Neither tokens, `_signOutReason` nor `_unifiedLogin` are touched here; each caller decides about
// the stored tokens.
void AppState::_reset() {
    _user.reset();
    _entitlement.reset();
    _usage.reset();
    _unreadCount = 0;
    _status = AuthStatus::signedOut;
}

QCoro::Task<> AppState::bootstrap() {
    // Cleared so that an end of the restored period can be claimed again.
    _periodEnded = false;
    co_await _client.loadPersisted();
    // Without a stored pair, the status is settled without any network call.
    if (!_client.tokens()) {
        _status = AuthStatus::signedOut;
        emit changed();
        co_return;
    }
    bool rejected = false;
    try {
        co_await refreshSession();
    } catch (const TransportError& error) {
        // No reply from the service: the stored sign-in may still be good at
        // the next start, so it stays.
        qDebug().noquote() << "[session] restore failed without a reply:" << error.what();
        _reset();
        emit changed();
        co_return;
    } catch (const std::exception& error) {
        // Any other failure counts as the service refusing the stored sign-in. The tokens are
        // forgotten after the handler, because `co_await` may not appear inside a catch handler.
        qDebug().noquote() << "[session] stored sign-in rejected:" << error.what();
        rejected = true;
    }
    if (rejected) {
        co_await _forgetTokens();
        _reset();
        emit changed();
        co_return;
    }
    // The main screen is shown before the device check; `verifyDevice` may still sign out
    // afterwards.
    _status = AuthStatus::signedIn;
    emit changed();
    co_await verifyDevice();
}

QCoro::Task<> AppState::_forgetTokens() {
    try {
        // The failure is swallowed so that callers always go on to `_reset`.
        co_await _client.setTokens(std::nullopt);
    } catch (const std::exception& error) {
        qDebug().noquote() << "[session] cannot erase the stored sign-in:" << error.what();
    }
}

QCoro::Task<> AppState::refreshSession() {
    // A failure of `me()` or of the subscription load reaches the caller; a usage failure does
    // not.
    _user = co_await _api.me();
    co_await _loadEntitlement();
    emit changed();
}

QCoro::Task<> AppState::_loadEntitlement() {
    _entitlement = co_await _api.subscription();
    co_await _loadUsage();
}

QCoro::Task<> AppState::_loadUsage() {
    try {
        // On failure the previous `_usage` value stays in place, because it is only assigned on
        // success.
        _usage = co_await _api.usage();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[session] usage not loaded:" << error.what();
    }
}

QCoro::Task<> AppState::_completeSignIn(User user) {
    // If `_loadEntitlement` raises, the exception reaches the caller with `_user` already set and
    // the status unchanged.
    _periodEnded = false;
    _user = std::move(user);
    co_await _loadEntitlement();
    _status = AuthStatus::signedIn;
    emit changed();
}

QCoro::Task<> AppState::login(QString account, QString password, bool remember) {
    // Set before the service call, and it stays set whether or not the call succeeds.
    _client.setPersistTokens(remember);
    const AuthResult result = co_await _api.login(account, password);
    co_await _completeSignIn(result.user);
}

QCoro::Task<bool> AppState::loginOrRegister(QString email, QString password, QString inviteCode,
                                            bool remember) {
    _client.setPersistTokens(remember);
    // The API takes the invite code before the password, which is a different order from this
    // method's parameters.
    const auto [isNew, result] = co_await _api.loginOrRegister(email, inviteCode, password);
    co_await _completeSignIn(result.user);
    co_return isNew;
}

QCoro::Task<> AppState::registerAccount(QString code, QString email, QString inviteCode,
                                        QString nickname, QString password) {
    // Persistence is not set here; the flag from the last setPersistTokens call stays in force.
    const AuthResult result =
        co_await _api.registerAccount(code, email, inviteCode, nickname, password);
    co_await _completeSignIn(result.user);
}

QCoro::Task<> AppState::logout() {
    // A sign-out the user asked for shows no dialog, even when the service
    // call ends the period on its way.
    _periodEnded = true;
    // `_periodEnded` was raised first, so a session-expired report caused by this request is
    // dropped by `_claimSignOutReason`. The reason is also cleared so the gate shows nothing.
    _signOutReason.reset();
    std::exception_ptr failure;
    try {
        co_await _api.logout();
    } catch (...) {
        // Kept aside so that the local reset always runs before the failure is raised again.
        failure = std::current_exception();
    }
    _reset();
    emit changed();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> AppState::verifyDevice() {
    if (_status != AuthStatus::signedIn) {
        co_return;
    }
    SessionCheck check;
    try {
        check = co_await _api.sessionCheck();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[session] device check failed:" << error.what();
        co_return;
    }
    // An expired subscription keeps the user signed in; the entitlement shows it.
    if (check.ok || !check.reason || *check.reason == kReasonExpired ||
        _status != AuthStatus::signedIn) {
        co_return;
    }
    if (!_claimSignOutReason(*check.reason)) {
        co_return;
    }
    co_await _forgetTokens();
    _reset();
    emit changed();
}

bool AppState::_claimSignOutReason(const QString& reason) {
    // Whoever learns of the end first names it; a later report of the same
    // end (a request that was on its way meanwhile) changes nothing.
    if (std::exchange(_periodEnded, true)) {
        return false;
    }
    _signOutReason = reason;
    return true;
}

QCoro::Task<> AppState::loadAuthOptions() {
    try {
        const bool offered = co_await _api.authOptions();
        // Emits only on a real change; `disableUnifiedLogin` follows the same rule.
        if (offered != _unifiedLogin) {
            _unifiedLogin = offered;
            emit changed();
        }
    } catch (const std::exception& error) {
        qDebug().noquote() << "[session] sign-in options not loaded:" << error.what();
    }
}

void AppState::disableUnifiedLogin() {
    if (_unifiedLogin) {
        _unifiedLogin = false;
        emit changed();
    }
}

QCoro::Task<> AppState::refreshUnread() {
    try {
        const MessagesPage page = co_await _api.messages();
        // The service's 64-bit count is clamped into the int range: a negative value becomes 0,
        // and 5000000000 becomes 2147483647.
        _unreadCount =
            static_cast<int>(std::clamp<qint64>(page.unread, 0, std::numeric_limits<int>::max()));
        emit changed();
    } catch (const std::exception& error) {
        qDebug().noquote() << "[session] unread count not loaded:" << error.what();
    }
}

// Unlike `refreshUnread`, the value is not clamped here.
void AppState::setUnread(int count) {
    if (count != _unreadCount) {
        _unreadCount = count;
        emit changed();
    }
}

void AppState::dispose() {
    _client.dispose();
}

}  // namespace kenvor
