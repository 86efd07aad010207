// The Store's accounts: lookups, creation, and the signed-in account's record and usage.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

#include <algorithm>

namespace kenvor::devservice {
namespace {

// Finds accounts by normalized e-mail or by id with linear scans of _accounts, and the public
// members wrap these lookups in the mutex, hashing any password before taking it so the slow
// PBKDF2 work never runs locked. New records come from newAccount (a trial plan, a random
// upper-case invite code, a nickname taken from the address) and callers then override fields.
// Each member that changes an account drops the lock before calling persist. Failed lookups throw
// ServiceError replies: not found for e-mail hooks, an invalid token for callers whose account is
// gone.
constexpr int kTrialDays = 7;
constexpr int kInvitedTrialDays = 14;

}  // namespace

void checkEmailAddress(const std::string& address) {
    if (!isValidEmail(address)) {
        throw ServiceError(400, "invalid_email", "The e-mail address is not valid.");
    }
}

// The constructor pays for one full PBKDF2 run with the configured iteration count, hashing a
// random password nobody knows.
Store::Store(StoreSettings settings)
    : _settings(std::move(settings)),
      _dummyHash(hashPassword(randomHex(16), _settings.pbkdf2Iterations)) {}

Account* Store::findByEmail(const std::string& email) {
    // Stored addresses are already normalized by newAccount, so only the searched text needs
    // normalizing.
    const std::string key = normalizedEmail(email);
    for (Account& account : _accounts) {
        if (account.email == key) {
            return &account;
        }
    }
    return nullptr;
}

Account* Store::findById(const std::string& id) {
    for (Account& account : _accounts) {
        if (account.id == id) {
            return &account;
        }
    }
    return nullptr;
}

Account& Store::requireEmail(const std::string& email) {
    Account* account = findByEmail(email);
    if (!account) {
        throw notFound("No account has the e-mail address " + email + ".");
    }
    return *account;
}

Account& Store::requireCaller(const Caller& caller) {
    Account* account = findById(caller.accountId);
    // A caller comes from a valid token, so a missing account means it was deleted after sign-in;
    // reported as an invalid token, not as not found.
    if (!account) {
        throw invalidToken("The account no longer exists.");
    }
    return *account;
}

Account Store::newAccount(const std::string& email, const std::string& passwordHash,
                          const std::string& nickname) const {
    Account account;
    account.id = "u_" + randomHex(8);
    account.email = normalizedEmail(email);
    account.nickname =
        nickname.empty() ? account.email.substr(0, account.email.find('@')) : nickname;
    account.passwordHash = passwordHash;
    account.inviteCode = randomHex(4);
    std::transform(account.inviteCode.begin(), account.inviteCode.end(), account.inviteCode.begin(),
                   ::toupper);
    account.createdAt = nowMs();
    account.plan = Plan::trial(kTrialDays, account.createdAt);
    return account;
}

void Store::checkInvite(const std::string& inviteCode, Account& invitee) {
    if (inviteCode.empty()) {
        return;
    }
    auto inviter = std::find_if(_accounts.begin(), _accounts.end(), [&](const Account& a) {
        // Case-insensitive, and only the entered code is trimmed, so "  ab12 " matches a stored
        // "AB12".
        return lowercased(a.inviteCode) == lowercased(trimmed(inviteCode));
    });
    if (inviter == _accounts.end()) {
        throw ServiceError(400, "invalid_invite", "The invite code is not valid.");
    }
    invitee.invitedBy = inviter->id;
    // An accepted invite replaces the 7-day trial from newAccount with a 14-day one counted from
    // now.
    invitee.plan = Plan::trial(kInvitedTrialDays, nowMs());
}

std::string Store::createAccount(const NewAccount& request) {
    checkEmailAddress(request.email);
    const std::string hash = hashPassword(request.password, _settings.pbkdf2Iterations);
    std::string id;
    {
        std::lock_guard lock(_mutex);
        // Checked under the lock so two concurrent creations of one address cannot both pass; on a
        // duplicate, the hash already computed is simply dropped.
        if (findByEmail(request.email)) {
            throw emailTaken();
        }
        Account account = newAccount(request.email, hash, request.nickname);
        // Replaces the trial plan set by newAccount; the invite code is replaced only when the
        // request gives one.
        account.plan = Plan::forState(request.plan, account.createdAt);
        account.deviceLimit = request.deviceLimit;
        if (!request.inviteCode.empty()) {
            account.inviteCode = request.inviteCode;
        }
        id = account.id;
        _accounts.push_back(std::move(account));
    }
    // Runs after the lock is released, so other requests are not held up while the file is
    // written.
    persist();
    return id;
}

bool Store::hasAccount(const std::string& email) {
    std::lock_guard lock(_mutex);
    return findByEmail(email) != nullptr;
}

std::string Store::inviteCodeOf(const std::string& email) {
    std::lock_guard lock(_mutex);
    return requireEmail(email).inviteCode;
}

void Store::setPassword(const std::string& email, const std::string& password) {
    const std::string hash = hashPassword(password, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        requireEmail(email).passwordHash = hash;
    }
    persist();
}

Json Store::me(const Caller& caller) {
    std::lock_guard lock(_mutex);
    return userJson(requireCaller(caller));
}

void Store::deleteAccount(const Caller& caller) {
    {
        std::lock_guard lock(_mutex);
        // The id is copied because erase_if below destroys the account that the reference points
        // into.
        const std::string id = requireCaller(caller).id;
        // An empty keep id spares no session, so every device of the account is signed out.
        removeAccountSessions(id, {});
        removeAccountWebTickets(id);
        std::erase_if(_accounts, [&](const Account& account) { return account.id == id; });
    }
    persist();
}

Json Store::usage(const Caller& caller) {
    std::lock_guard lock(_mutex);
    return usageJson(requireCaller(caller));
}

void Store::setUsage(const std::string& email, int64_t uploadBytes, int64_t downloadBytes) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        // The totals are overwritten, not added to.
        account.uploadBytes = uploadBytes;
        account.downloadBytes = downloadBytes;
    }
    persist();
}

}  // namespace kenvor::devservice
