// Signing in, registering, and resetting or changing a password.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

namespace kenvor::devservice {
namespace {

// Throws 400 weak_password with kPasswordRuleMessage unless followsPasswordRule accepts the
// password.
void checkPasswordRule(const std::string& password) {
    if (!followsPasswordRule(password)) {
        throw ServiceError(400, "weak_password", kPasswordRuleMessage);
    }
}

// The reply of login-or-register: a sign-in reply that says whether the account is new.
Json withIsNew(bool isNew, const Json& signedIn) {
    return Json{{"isNew", isNew}, {"user", signedIn.at("user")}, {"tokens", signedIn.at("tokens")}};
}

}  // namespace

// The slow password check runs outside _mutex: the lock is taken once to read the stored hash and
// again to issue the session.
Json Store::login(const std::string& accountName, const std::string& password,
                  const DeviceInfo& device, const std::string& ip) {
    std::string stored;
    {
        std::lock_guard lock(_mutex);
        if (Account* account = findByEmail(accountName)) {
            stored = account->passwordHash;
        }
    }
    // An unknown account is verified against _dummyHash, so both failures do the same work before
    // throwing the same wrongCredentials.
    const bool matches = verifyPassword(password, stored.empty() ? _dummyHash : stored);
    if (stored.empty() || !matches) {
        throw wrongCredentials();
    }
    Json reply;
    {
        std::lock_guard lock(_mutex);
        Account* account = findByEmail(accountName);
        // The account is looked up again after relocking; if it was removed or its hash changed in
        // between, the sign-in is refused.
        if (!account || account->passwordHash != stored) {
            throw wrongCredentials();
        }
        reply = issueSession(*account, device, ip);
    }
    persist();
    return reply;
}

Json Store::loginOrRegister(const std::string& email, const std::string& password,
                            const std::string& inviteCode, const DeviceInfo& device,
                            const std::string& ip) {
    if (!unifiedLogin()) {
        throw ServiceError(403, "unified_login_disabled",
                           "Signing in with just an e-mail address is not offered; please "
                           "register first.");
    }
    checkEmailAddress(email);
    // The existence check runs before locking; an address registered in between is caught again
    // under the lock as emailTakenMeanwhile.
    if (hasAccount(email)) {
        return withIsNew(false, login(email, password, device, ip));
    }
    checkPasswordRule(password);
    const std::string hash = hashPassword(password, _settings.pbkdf2Iterations);
    Json reply;
    {
        std::lock_guard lock(_mutex);
        if (findByEmail(email)) {
            throw emailTakenMeanwhile();
        }
        // No e-mail code is needed here. The account is built and invite-checked before push_back,
        // so a rejected invite leaves _accounts unchanged, and issueSession gets the stored
        // element, not the moved-from local.
        Account account = newAccount(email, hash, "");
        checkInvite(inviteCode, account);
        _accounts.push_back(std::move(account));
        reply = issueSession(_accounts.back(), device, ip);
    }
    persist();
    return withIsNew(true, reply);
}

Json Store::registerAccount(const std::string& email, const std::string& password,
                            const std::string& nickname, const std::string& inviteCode,
                            const std::string& code, const DeviceInfo& device,
                            const std::string& ip) {
    checkEmailAddress(email);
    checkPasswordRule(password);
    // Hashing runs before _mutex is taken, so other requests are not held up by it.
    const std::string hash = hashPassword(password, _settings.pbkdf2Iterations);
    Json reply;
    {
        std::lock_guard lock(_mutex);
        const std::string address = normalizedEmail(email);
        if (findByEmail(address)) {
            throw emailTaken();
        }
        Account account = newAccount(address, hash, trimmed(nickname));
        checkInvite(inviteCode, account);
        // The code is consumed after the address and invite pass and before the account is stored,
        // so a wrong code discards the account and counts toward kMaxCodeAttempts.
        consumeCode(address, "register", code);
        _accounts.push_back(std::move(account));
        reply = issueSession(_accounts.back(), device, ip);
    }
    persist();
    return reply;
}

void Store::resetPassword(const std::string& accountName, const std::string& code,
                          const std::string& newPassword) {
    checkPasswordRule(newPassword);
    // The new hash is computed before locking, even when the code later proves wrong.
    const std::string hash = hashPassword(newPassword, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        const std::string address = normalizedEmail(accountName);
        consumeCode(address, "reset", code);
        Account* account = findByEmail(address);
        // An account removed after its code was sent gets the same wrongCode.
        if (!account) {
            throw wrongCode();
        }
        account->passwordHash = hash;
        removeAccountSessions(account->id, {});
    }
    persist();
}

void Store::changePassword(const Caller& caller, const std::string& code,
                           const std::string& newPassword) {
    checkPasswordRule(newPassword);
    const std::string hash = hashPassword(newPassword, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        // The code is checked against the caller's stored address; then every other session of the
        // account ends while the caller's stays.
        consumeCode(account.email, "change", code);
        account.passwordHash = hash;
        removeAccountSessions(account.id, caller.sessionId);
    }
    persist();
}

// _unifiedLogin is read under _mutex because setUnifiedLogin can change it while requests run.
bool Store::unifiedLogin() {
    std::lock_guard lock(_mutex);
    return _unifiedLogin;
}

void Store::setUnifiedLogin(bool offered) {
    std::lock_guard lock(_mutex);
    _unifiedLogin = offered;
}

}  // namespace kenvor::devservice
