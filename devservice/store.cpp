/*
 * Keeps the service's accounts, sign-in sessions, e-mail codes and browser tickets in memory, and
 * writes accounts and sessions to an optional JSON data file. Every public method takes _mutex and
 * works through private lookup and session helpers that expect the lock held. It then releases the
 * lock and, when saved state changed, calls persist(), which snapshots under _mutex and writes
 * outside it. Tokens are never kept in clear: sessions, tickets and web sessions are found by the
 * SHA-256 of the token the client holds. Slow password hashing runs before the lock is taken.
 */
#include "devservice/store.h"

#include "devservice/crypto.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kenvor::devservice {
namespace {

// Milliseconds in a day, 86400000; the LL suffix makes the product 64-bit.
constexpr int64_t kDayMs = 24 * 3600 * 1000LL;
constexpr int64_t kWebTicketTtlMs = 120 * 1000;
constexpr int64_t kWebSessionTtlMs = kDayMs;
// A pending code is dropped on its fifth wrong guess; see consumeCode.
constexpr int kMaxCodeAttempts = 5;
// A plain sign-up gets a 7-day trial; one with a valid invite code gets 14 days.
constexpr int kTrialDays = 7;
constexpr int kInvitedTrialDays = 14;

// Replies show an unset text as JSON null rather than as an empty string. numberOrNull does the
// same for 0, so a plan from Plan::forState(none) reports null speed and quota.
Json textOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json numberOrNull(int value) {
    return value == 0 ? Json(nullptr) : Json(value);
}

// 400 "invalid_email" unless the address has the form the client requires too.
void checkEmailAddress(const std::string& address) {
    if (!isValidEmail(address)) {
        throw ServiceError(400, "invalid_email", "The e-mail address is not valid.");
    }
}

// Writes to path plus ".part", flushes it to disk and renames it over path. A reader of the data
// file therefore sees either the old content or the new content whole, never a half-written file.
// The file is created readable only by its owner (0600).
void writeFileAtomically(const std::filesystem::path& path, const std::string& content) {
    auto temporary = path;
    temporary += ".part";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + temporary.string());
    }
    size_t written = 0;
    while (written < content.size()) {
        // write may accept fewer bytes than asked, so the loop resumes from `written` until all of
        // content is out.
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + temporary.string());
        }
        written += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    std::filesystem::rename(temporary, path);
}

}  // namespace

// The data file's form of the records (field names as in the code).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Plan, state, code, name, expiresAt, autoRenewProvider, speedMbps,
                                   monthlyQuotaGb, nodeLevel)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Device, id, deviceId, name, platform, lastIp, createdAt,
                                   lastSeenAt, revoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Message, id, title, body, publishedAt, read)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Account, id, email, nickname, passwordHash, inviteCode,
                                   invitedBy, createdAt, deviceLimit, plan, uploadBytes,
                                   downloadBytes, devices, messages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Session, id, accountId, deviceRecordId, accessHash, refreshHash,
                                   accessExpires, refreshExpires, deviceRevoked)

std::optional<PlanState> planStateFromText(const std::string& text) {
    // The table reads a text it does not know as its first state: only a text that comes back
    // unchanged names a state.
    const auto state = Json(text).get<PlanState>();
    return planStateText(state) == text ? std::optional(state) : std::nullopt;
}

std::string planStateText(PlanState state) {
    return Json(state).get<std::string>();
}

// Builds the paid "pro" plan as a given state looks relative to now. Active ends 30 days ahead and
// renews through Stripe; grace ended 2 days ago but still renews; any other state ended 10 days
// ago with no renewal. With now at day 100, grace gives an expiry of day 98. PlanState::none
// returns a default-constructed Plan with only state set.
Plan Plan::forState(PlanState state, int64_t now) {
    Plan plan;
    plan.state = state;
    if (state == PlanState::none) {
        return plan;
    }
    plan.code = "pro";
    plan.name = "Pro";
    plan.speedMbps = 500;
    plan.monthlyQuotaGb = 200;
    plan.nodeLevel = "premium";
    switch (state) {
        case PlanState::active:
            plan.expiresAt = isoTime(now + 30 * kDayMs);
            plan.autoRenewProvider = "stripe";
            break;
        case PlanState::grace:
            plan.expiresAt = isoTime(now - 2 * kDayMs);
            plan.autoRenewProvider = "stripe";
            break;
        default:
            plan.expiresAt = isoTime(now - 10 * kDayMs);
            break;
    }
    return plan;
}

// A trial is reported as state active with lower limits than pro, and it expires `days` days after
// now.
Plan Plan::trial(int days, int64_t now) {
    Plan plan;
    plan.state = PlanState::active;
    plan.code = "trial";
    plan.name = "Trial";
    plan.expiresAt = isoTime(now + days * kDayMs);
    plan.speedMbps = 100;
    plan.monthlyQuotaGb = 20;
    plan.nodeLevel = "standard";
    return plan;
}

// _dummyHash hashes a random password with the same iteration count as real hashes, so login can
// run a full verification for an address that has no account.
Store::Store(StoreSettings settings)
    : _settings(std::move(settings)),
      _dummyHash(hashPassword(randomHex(16), _settings.pbkdf2Iterations)) {}

// ---- lookups (lock held) ----

Account* Store::findByEmail(const std::string& email) {
    // Accounts store their address already normalized by newAccount, so comparing against the
    // normalized key ignores whatever normalizedEmail folds away. The returned pointer points into
    // _accounts and is only good until that vector changes.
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
    if (!account) {
        throw invalidToken("The account no longer exists.");
    }
    return *account;
}

// Matches a live device by its record id ("d_...") or by the client's own deviceId. The empty
// check keeps an empty id from matching every device that sent no deviceId. Revoked records are
// never returned.
Device* Store::findDevice(Account& account, const std::string& id) {
    for (Device& device : account.devices) {
        if (!device.revoked && (device.id == id || (!id.empty() && device.deviceId == id))) {
            return &device;
        }
    }
    return nullptr;
}

// A device counts as signed in while any of its sessions is not revoked and its refresh token has
// not expired; access-token expiry plays no part here.
bool Store::deviceSignedIn(const std::string& deviceRecordId, int64_t now) const {
    return std::any_of(_sessions.begin(), _sessions.end(), [&](const auto& entry) {
        const Session& s = entry.second;
        return s.deviceRecordId == deviceRecordId && !s.deviceRevoked && s.refreshExpires > now;
    });
}

// ---- records ----

Json Store::userJson(const Account& account) const {
    return Json{{"id", account.id},
                {"email", account.email},
                {"phone", nullptr},
                {"nickname", account.nickname},
                {"avatarUrl", nullptr},
                {"status", "active"},
                {"createdAt", isoTime(account.createdAt)}};
}

Json Store::entitlementJson(const Account& account) const {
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

// expiresIn is the access-token lifetime in seconds; for example, a setting of 900000 ms reports
// 900.
Json Store::tokensJson(const std::string& accessToken, const std::string& refreshToken) const {
    return Json{{"accessToken", accessToken},
                {"refreshToken", refreshToken},
                {"tokenType", "Bearer"},
                {"expiresIn", _settings.accessTokenTtlMs / 1000}};
}

// ---- sessions (lock held) ----

Json Store::issueSession(Account& account, const DeviceInfo& info, const std::string& ip) {
    // Finds or creates the device record for this sign-in and opens a new session on it; the
    // caller holds _mutex. A device with a client deviceId is matched by that id alone. One
    // without an id is matched by name and platform, among records that also lack an id.
    const int64_t now = nowMs();
    auto sameDevice = [&](const Device& d) {
        if (d.revoked) {
            return false;
        }
        if (!info.deviceId.empty()) {
            return d.deviceId == info.deviceId;
        }
        return d.deviceId.empty() && d.name == info.name && d.platform == info.platform;
    };
    auto found = std::find_if(account.devices.begin(), account.devices.end(), sameDevice);
    // The device limit is only checked when this sign-in would add a signed-in device, so a device
    // already signed in may sign in again at the limit. With deviceLimit 3 and three devices
    // holding live sessions, a fourth device gets 403 "device_limit". So does a known device whose
    // sessions have all ended.
    if (found == account.devices.end() || !deviceSignedIn(found->id, now)) {
        long signedIn =
            std::count_if(account.devices.begin(), account.devices.end(),
                          [&](const Device& d) { return !d.revoked && deviceSignedIn(d.id, now); });
        if (signedIn >= account.deviceLimit) {
            throw ServiceError(403, "device_limit",
                               "This account is already signed in on " + std::to_string(signedIn) +
                                   " devices, the most its plan allows. Sign out on one of "
                                   "them first.",
                               Json{{"deviceLimit", account.deviceLimit}});
        }
    }
    // A new record gets its ids here. Name, platform, address and time are then refreshed for new
    // and found records alike.
    if (found == account.devices.end()) {
        Device device;
        device.id = "d_" + randomHex(8);
        device.deviceId = info.deviceId;
        device.createdAt = now;
        account.devices.push_back(device);
        // push_back may reallocate the vector, so found is taken again from its new end.
        found = account.devices.end() - 1;
    }
    found->name = info.name;
    found->platform = info.platform;
    found->lastIp = ip;
    found->lastSeenAt = now;
    // Sessions taken away from this device before are forgotten once it signs in again.
    for (auto it = _sessions.begin(); it != _sessions.end();) {
        // The next iterator is taken first because removeSession erases the current entry.
        auto next = std::next(it);
        if (it->second.deviceRecordId == found->id && it->second.deviceRevoked) {
            removeSession(it->first);
        }
        it = next;
    }

    const std::string id = "s_" + randomHex(8);
    // operator[] creates the session in place. renewTokens then sets its token hashes and expiry
    // times and indexes them under session.id, so the id must be set first.
    Session& session = _sessions[id];
    session.id = id;
    session.accountId = account.id;
    session.deviceRecordId = found->id;
    return Json{{"user", userJson(account)}, {"tokens", renewTokens(session, now)}};
}

// Rotates both tokens of a session at once. The old hashes leave the indexes first, so the
// previous access and refresh tokens stop resolving, and only the new hashes are stored. The clear
// tokens exist only in the returned JSON.
Json Store::renewTokens(Session& session, int64_t now) {
    _accessIndex.erase(session.accessHash);
    _refreshIndex.erase(session.refreshHash);
    const std::string accessToken = randomHex(32);
    const std::string refreshToken = randomHex(32);
    session.accessHash = sha256Hex(accessToken);
    session.refreshHash = sha256Hex(refreshToken);
    session.accessExpires = now + _settings.accessTokenTtlMs;
    session.refreshExpires = now + _settings.refreshTokenTtlMs;
    _accessIndex[session.accessHash] = session.id;
    _refreshIndex[session.refreshHash] = session.id;
    return tokensJson(accessToken, refreshToken);
}

void Store::removeSession(const std::string& sessionId) {
    // An unknown id returns without change, so removing a session twice is harmless. The
    // used-refresh entries pointing at the session go with it.
    auto it = _sessions.find(sessionId);
    if (it == _sessions.end()) {
        return;
    }
    _accessIndex.erase(it->second.accessHash);
    _refreshIndex.erase(it->second.refreshHash);
    std::erase_if(_usedRefresh, [&](const auto& entry) { return entry.second == sessionId; });
    _sessions.erase(it);
}

void Store::removeAccountSessions(const std::string& accountId, const std::string& keepSessionId) {
    // Ids are gathered first because removeSession erases from _sessions. An empty keepSessionId
    // keeps no session, which is how resetPassword and deleteAccount call it.
    std::vector<std::string> ids;
    for (const auto& [id, session] : _sessions) {
        if (session.accountId == accountId && id != keepSessionId) {
            ids.push_back(id);
        }
    }
    for (const std::string& id : ids) {
        removeSession(id);
    }
}

// Marks the device and every session on it revoked but keeps the sessions, so their tokens are
// answered with "device_revoked" rather than treated as unknown.
void Store::revokeDeviceLocked(Device& device) {
    device.revoked = true;
    for (auto& [id, session] : _sessions) {
        if (session.deviceRecordId == device.id) {
            session.deviceRevoked = true;
        }
    }
}

// Spends the pending code for this address and purpose, or throws "invalid_code". The email must
// already be normalized, as sendCode stored it. Only a match removes the code; an expired code is
// dropped when it is seen.
void Store::consumeCode(const std::string& email, const std::string& purpose,
                        const std::string& code) {
    const int64_t now = nowMs();
    auto it = std::find_if(_codes.begin(), _codes.end(), [&](const PendingCode& pending) {
        return pending.email == email && pending.purpose == purpose;
    });
    if (it == _codes.end()) {
        throw wrongCode();
    }
    if (now >= it->expiresAt) {
        _codes.erase(it);
        throw wrongCode();
    }
    // The submitted code is trimmed, so " 123456 " matches "123456".
    if (trimmed(code) != it->code) {
        // A six-digit code is only safe with few guesses.
        if (++it->failedAttempts >= kMaxCodeAttempts) {
            // The fifth wrong guess erases the code, so afterwards even the right code fails until
            // a new one is sent.
            _codes.erase(it);
        }
        throw wrongCode();
    }
    _codes.erase(it);
}

// An empty invite code is allowed and changes nothing. Otherwise the code is matched, trimmed and
// without regard to case, against each account's own code. A match links the inviter and replaces
// the trial with the 14-day one; no match throws "invalid_invite".
void Store::checkInvite(const std::string& inviteCode, Account& invitee) {
    if (inviteCode.empty()) {
        return;
    }
    auto inviter = std::find_if(_accounts.begin(), _accounts.end(), [&](const Account& a) {
        return lowercased(a.inviteCode) == lowercased(trimmed(inviteCode));
    });
    if (inviter == _accounts.end()) {
        throw ServiceError(400, "invalid_invite", "The invite code is not valid.");
    }
    invitee.invitedBy = inviter->id;
    invitee.plan = Plan::trial(kInvitedTrialDays, nowMs());
}

Account Store::newAccount(const std::string& email, const std::string& passwordHash,
                          const std::string& nickname) const {
    Account account;
    account.id = "u_" + randomHex(8);
    account.email = normalizedEmail(email);
    account.nickname =
        nickname.empty() ? account.email.substr(0, account.email.find('@')) : nickname;
    account.passwordHash = passwordHash;
    account.inviteCode = lowercased(randomHex(4));
    std::transform(account.inviteCode.begin(), account.inviteCode.end(), account.inviteCode.begin(),
                   ::toupper);
    account.createdAt = nowMs();
    account.plan = Plan::trial(kTrialDays, account.createdAt);
    return account;
}

void Store::checkPasswordRule(const std::string& password) {
    if (!followsPasswordRule(password)) {
        throw ServiceError(400, "weak_password", kPasswordRuleMessage);
    }
}

// ---- public: accounts and sign-in ----

std::string Store::createAccount(const NewAccount& request) {
    // Creates an account with a chosen plan state, device limit and invite code, with no e-mail
    // code, no password-rule check and no session. Hashing runs before _mutex is taken, so other
    // requests are not held behind it.
    checkEmailAddress(request.email);
    const std::string hash = hashPassword(request.password, _settings.pbkdf2Iterations);
    std::string id;
    {
        std::lock_guard lock(_mutex);
        if (findByEmail(request.email)) {
            throw emailTaken();
        }
        Account account = newAccount(request.email, hash, request.nickname);
        // The trial set by newAccount is replaced by the requested state, dated from the account's
        // creation.
        account.plan = Plan::forState(request.plan, account.createdAt);
        account.deviceLimit = request.deviceLimit;
        if (!request.inviteCode.empty()) {
            account.inviteCode = request.inviteCode;
        }
        id = account.id;
        _accounts.push_back(std::move(account));
    }
    persist();
    return id;
}

std::string Store::inviteCodeOf(const std::string& email) {
    std::lock_guard lock(_mutex);
    return requireEmail(email).inviteCode;
}

bool Store::hasAccount(const std::string& email) {
    std::lock_guard lock(_mutex);
    return findByEmail(email) != nullptr;
}

void Store::setPassword(const std::string& email, const std::string& password) {
    const std::string hash = hashPassword(password, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        requireEmail(email).passwordHash = hash;
    }
    persist();
}

Json Store::login(const std::string& accountName, const std::string& password,
                  const DeviceInfo& device, const std::string& ip) {
    // Reads the stored hash under the lock, verifies outside it, then looks the account up again.
    // If the password changed or the account went away in between, the sign-in fails rather than
    // opening a session on changed credentials.
    std::string stored;
    {
        std::lock_guard lock(_mutex);
        if (Account* account = findByEmail(accountName)) {
            stored = account->passwordHash;
        }
    }
    // An unknown address is verified against _dummyHash, so both cases do the same hashing work
    // and end in the same "invalid_credentials".
    const bool matches = verifyPassword(password, stored.empty() ? _dummyHash : stored);
    if (stored.empty() || !matches) {
        throw wrongCredentials();
    }
    Json reply;
    {
        std::lock_guard lock(_mutex);
        Account* account = findByEmail(accountName);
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
    // Signs in an existing address or else registers it on the spot without an e-mail code; the
    // reply adds "isNew". The existence check and the insert take the lock separately, so an
    // account created in between gets emailTakenMeanwhile. The password rule is checked only for
    // new accounts.
    if (!unifiedLogin()) {
        throw ServiceError(403, "unified_login_disabled",
                           "Signing in with just an e-mail address is not offered; please "
                           "register first.");
    }
    checkEmailAddress(email);
    if (hasAccount(email)) {
        Json signedIn = login(email, password, device, ip);
        return Json{{"isNew", false}, {"user", signedIn["user"]}, {"tokens", signedIn["tokens"]}};
    }
    checkPasswordRule(password);
    const std::string hash = hashPassword(password, _settings.pbkdf2Iterations);
    Json reply;
    {
        std::lock_guard lock(_mutex);
        if (findByEmail(email)) {
            throw emailTakenMeanwhile();
        }
        Account account = newAccount(email, hash, "");
        checkInvite(inviteCode, account);
        _accounts.push_back(std::move(account));
        reply = issueSession(_accounts.back(), device, ip);
    }
    persist();
    return Json{{"isNew", true}, {"user", reply["user"]}, {"tokens", reply["tokens"]}};
}

Json Store::registerAccount(const std::string& email, const std::string& password,
                            const std::string& nickname, const std::string& inviteCode,
                            const std::string& code, const DeviceInfo& device,
                            const std::string& ip) {
    // Address, password, the taken-address check and the invite are all checked before the
    // "register" code is spent. A bad request therefore leaves the code usable, and the account is
    // stored only once everything has passed.
    checkEmailAddress(email);
    checkPasswordRule(password);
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
        consumeCode(address, "register", code);
        _accounts.push_back(std::move(account));
        reply = issueSession(_accounts.back(), device, ip);
    }
    persist();
    return reply;
}

Json Store::refresh(const std::string& refreshToken, const std::string& ip) {
    // Exchanges a refresh token for a new pair. The old refresh hash is remembered in _usedRefresh
    // before rotation, so presenting it again later is recognised as reuse and ends the session.
    const std::string digest = sha256Hex(refreshToken);
    const int64_t now = nowMs();
    Json reply;
    {
        std::lock_guard lock(_mutex);
        auto found = _refreshIndex.find(digest);
        if (found == _refreshIndex.end()) {
            auto used = _usedRefresh.find(digest);
            if (used != _usedRefresh.end()) {
                // A rotated-out token came back: whoever holds it may not be the device,
                // so the whole signed-in period ends.
                removeSession(used->second);
                throw refreshRejected("This refresh token was already used. Please sign in again.");
            }
            throw refreshRejected("The sign-in is no longer valid. Please sign in again.");
        }
        Session& session = _sessions.at(found->second);
        Account* account = findById(session.accountId);
        // Revocation is checked before expiry and leaves the session in place, so a revoked device
        // keeps getting "device_revoked" on each try.
        if (session.deviceRevoked) {
            throw deviceRevoked();
        }
        // An expired session, or one whose account is gone, is removed before answering.
        if (!account || now >= session.refreshExpires) {
            removeSession(session.id);
            throw refreshRejected("The sign-in has expired. Please sign in again.");
        }
        _usedRefresh[session.refreshHash] = session.id;
        reply = renewTokens(session, now);
        if (Device* device = findDevice(*account, session.deviceRecordId)) {
            device->lastSeenAt = now;
            device->lastIp = ip;
        }
    }
    persist();
    return reply;
}

void Store::logout(const Caller& caller, const std::string& refreshToken) {
    {
        // Ends the caller's own session. It also ends the session of the given refresh token when
        // that belongs to the same account; an unknown refresh token, or one of another account,
        // is ignored.
        std::lock_guard lock(_mutex);
        auto found = _refreshIndex.find(sha256Hex(refreshToken));
        if (found != _refreshIndex.end() &&
            _sessions.at(found->second).accountId == caller.accountId) {
            removeSession(found->second);
        }
        removeSession(caller.sessionId);
    }
    persist();
}

void Store::sendCode(const std::string& target, const std::string& purpose) {
    // Issues a six-digit code for "register", "reset" or "change". A new code replaces any pending
    // one for the same address and purpose, so only the newest works. The code goes to _outbox
    // rather than out by mail, and codes live only in memory, never in the data file.
    checkEmailAddress(target);
    if (purpose != "register" && purpose != "reset" && purpose != "change") {
        throw badRequest("\"purpose\" must be \"register\", \"reset\" or \"change\".");
    }
    const std::string address = normalizedEmail(target);
    std::lock_guard lock(_mutex);
    const bool exists = findByEmail(address) != nullptr;
    if (purpose == "register" && exists) {
        throw emailTaken();
    }
    if (purpose != "register" && !exists) {
        return;  // answered as if sent, so that nobody can probe which addresses have accounts
    }
    std::erase_if(_codes, [&](const PendingCode& pending) {
        return pending.email == address && pending.purpose == purpose;
    });
    const int64_t now = nowMs();
    const std::string code = randomDigits(6);
    _codes.push_back(PendingCode{address, purpose, code, now + _settings.codeTtlMs, 0});
    _outbox.push_back(SentCode{address, purpose, code, now});
}

void Store::resetPassword(const std::string& accountName, const std::string& code,
                          const std::string& newPassword) {
    // The code is spent before the account is looked up, so an unknown address gives the same
    // "invalid_code" as a wrong code. A successful reset ends every session of the account.
    checkPasswordRule(newPassword);
    const std::string hash = hashPassword(newPassword, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        const std::string address = normalizedEmail(accountName);
        consumeCode(address, "reset", code);
        Account* account = findByEmail(address);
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
    // Like resetPassword, but for a signed-in caller: the code must have been sent to the
    // account's own address, and only the caller's session survives.
    checkPasswordRule(newPassword);
    const std::string hash = hashPassword(newPassword, _settings.pbkdf2Iterations);
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        consumeCode(account.email, "change", code);
        account.passwordHash = hash;
        removeAccountSessions(account.id, caller.sessionId);
    }
    persist();
}

TokenCheck Store::checkAccessToken(const std::string& token) {
    // An empty, unknown or ownerless token gives the default TokenCheck. Revocation is reported
    // before expiry, and both of those results still carry the caller.
    if (token.empty()) {
        return {};
    }
    std::lock_guard lock(_mutex);
    auto found = _accessIndex.find(sha256Hex(token));
    if (found == _accessIndex.end()) {
        return {};
    }
    const Session& session = _sessions.at(found->second);
    if (!findById(session.accountId)) {
        return {};
    }
    Caller caller{session.accountId, session.id};
    if (session.deviceRevoked) {
        return {TokenState::deviceRevoked, caller};
    }
    if (nowMs() >= session.accessExpires) {
        return {TokenState::expired, caller};
    }
    return {TokenState::valid, caller};
}

// ---- public: the signed-in account ----

Json Store::me(const Caller& caller) {
    std::lock_guard lock(_mutex);
    return userJson(requireCaller(caller));
}

void Store::deleteAccount(const Caller& caller) {
    {
        // Deletes the account with its sessions, pending browser tickets and web sessions. Devices
        // and messages live inside the account and go with it.
        std::lock_guard lock(_mutex);
        const std::string id = requireCaller(caller).id;
        removeAccountSessions(id, {});
        std::erase_if(_tickets, [&](const auto& entry) { return entry.second.accountId == id; });
        std::erase_if(_webSessions,
                      [&](const auto& entry) { return entry.second.accountId == id; });
        std::erase_if(_accounts, [&](const Account& account) { return account.id == id; });
    }
    persist();
}

Json Store::subscription(const Caller& caller) {
    std::lock_guard lock(_mutex);
    return entitlementJson(requireCaller(caller));
}

Json Store::usage(const Caller& caller) {
    std::lock_guard lock(_mutex);
    const Account& account = requireCaller(caller);
    // quotaBytes converts the plan's gigabytes with a shift by 30, so 200 GB gives 214748364800
    // bytes, and a quota of 0 is reported as null. In this file the byte counts change only
    // through setUsage and load.
    const int64_t quotaGb = account.plan.monthlyQuotaGb;
    return Json{{"usedBytes", account.uploadBytes + account.downloadBytes},
                {"uploadBytes", account.uploadBytes},
                {"downloadBytes", account.downloadBytes},
                {"quotaBytes", quotaGb == 0 ? Json(nullptr) : Json(quotaGb << 30)}};
}

bool Store::entitled(const Caller& caller) {
    std::lock_guard lock(_mutex);
    PlanState state = requireCaller(caller).plan.state;
    // Grace still counts as entitled; none and expired do not.
    return state == PlanState::active || state == PlanState::grace;
}

Json Store::sessionCheck(const Caller& caller, const std::string& ip) {
    // Also records the caller's address and the current time on its device. "ok" is false only for
    // an expired plan, so an account with no plan still passes. expiresAt is when the refresh
    // token ends.
    std::lock_guard lock(_mutex);
    Account& account = requireCaller(caller);
    const Session& session = _sessions.at(caller.sessionId);
    if (Device* device = findDevice(account, session.deviceRecordId)) {
        device->lastSeenAt = nowMs();
        device->lastIp = ip;
    }
    const bool expired = account.plan.state == PlanState::expired;
    return Json{{"ok", !expired},
                {"reason", expired ? Json("expired") : Json(nullptr)},
                {"expiresAt", isoTime(session.refreshExpires)}};
}

Json Store::devices(const Caller& caller) {
    // Revoked devices are left out. signedIn and countsTowardLimit carry the same value, the rule
    // issueSession applies when it checks the limit.
    std::lock_guard lock(_mutex);
    const Account& account = requireCaller(caller);
    const int64_t now = nowMs();
    Json list = Json::array();
    for (const Device& device : account.devices) {
        if (device.revoked) {
            continue;
        }
        const bool signedIn = deviceSignedIn(device.id, now);
        list.push_back({{"id", device.id},
                        {"deviceId", textOrNull(device.deviceId)},
                        {"name", device.name},
                        {"platform", device.platform},
                        {"lastSeenAt", isoTime(device.lastSeenAt)},
                        {"lastIp", textOrNull(device.lastIp)},
                        {"createdAt", isoTime(device.createdAt)},
                        {"signedIn", signedIn},
                        {"countsTowardLimit", signedIn}});
    }
    return list;
}

void Store::deleteDevice(const Caller& caller, const std::string& recordId) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        // Matches by record id only, unlike the revokeDevice hook, which also accepts the client's
        // deviceId.
        auto device = std::find_if(account.devices.begin(), account.devices.end(),
                                   [&](const Device& d) { return !d.revoked && d.id == recordId; });
        if (device == account.devices.end()) {
            throw notFound("No device " + recordId + " on this account.");
        }
        revokeDeviceLocked(*device);
    }
    persist();
}

Json Store::messages(const Caller& caller) {
    std::lock_guard lock(_mutex);
    const Account& account = requireCaller(caller);
    // Sorts pointers rather than copies, newest first; stable_sort keeps messages with the same
    // time in the order they were added.
    std::vector<const Message*> sorted;
    for (const Message& message : account.messages) {
        sorted.push_back(&message);
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Message* a, const Message* b) {
        return a->publishedAt > b->publishedAt;
    });
    Json items = Json::array();
    int unread = 0;
    for (const Message* message : sorted) {
        unread += message->read ? 0 : 1;
        items.push_back({{"id", message->id},
                         {"title", message->title},
                         {"body", message->body},
                         {"publishedAt", isoTime(message->publishedAt)},
                         {"read", message->read}});
    }
    return Json{{"items", items}, {"unread", unread}};
}

void Store::readMessage(const Caller& caller, const std::optional<std::string>& id) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireCaller(caller);
        // Without an id, every message of the account is marked read; with an unknown id, notFound
        // is thrown and nothing changes.
        if (!id) {
            for (Message& message : account.messages) {
                message.read = true;
            }
        } else {
            auto message = std::find_if(account.messages.begin(), account.messages.end(),
                                        [&](const Message& m) { return m.id == *id; });
            if (message == account.messages.end()) {
                throw notFound("No message " + *id + ".");
            }
            message->read = true;
        }
    }
    persist();
}

std::string Store::createWebTicket(const Caller& caller) {
    std::lock_guard lock(_mutex);
    requireCaller(caller);
    // A one-use ticket valid for 120 seconds that the browser can redeem for a web session; only
    // its hash is stored.
    const std::string ticket = randomHex(24);
    _tickets[sha256Hex(ticket)] = WebTicket{caller.accountId, nowMs() + kWebTicketTtlMs};
    return ticket;
}

std::optional<std::string> Store::redeemWebTicket(const std::string& ticket) {
    std::lock_guard lock(_mutex);
    auto found = _tickets.find(sha256Hex(ticket));
    if (found == _tickets.end()) {
        return std::nullopt;
    }
    const WebTicket redeemed = found->second;
    // The ticket is erased before its expiry and account are checked, so each ticket can be tried
    // once whatever the outcome. A good ticket yields a day-long web session token, also stored by
    // hash.
    _tickets.erase(found);
    const int64_t now = nowMs();
    if (now >= redeemed.expiresAt || !findById(redeemed.accountId)) {
        return std::nullopt;
    }
    const std::string sessionToken = randomHex(32);
    _webSessions[sha256Hex(sessionToken)] = WebTicket{redeemed.accountId, now + kWebSessionTtlMs};
    return sessionToken;
}

std::optional<std::string> Store::webSessionEmail(const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    auto found = _webSessions.find(sha256Hex(sessionToken));
    // An expired web session is refused but stays in the map.
    if (found == _webSessions.end() || nowMs() >= found->second.expiresAt) {
        return std::nullopt;
    }
    const Account* account = findById(found->second.accountId);
    return account ? std::optional(account->email) : std::nullopt;
}

bool Store::unifiedLogin() {
    std::lock_guard lock(_mutex);
    return _unifiedLogin;
}

void Store::setUnifiedLogin(bool offered) {
    std::lock_guard lock(_mutex);
    _unifiedLogin = offered;
}

// ---- test hooks ----

std::vector<SentCode> Store::outbox(const std::string& address) {
    std::lock_guard lock(_mutex);
    // Returns every code sent to the address, oldest first; this file never removes outbox
    // entries.
    const std::string key = normalizedEmail(address);
    std::vector<SentCode> sent;
    std::copy_if(_outbox.begin(), _outbox.end(), std::back_inserter(sent),
                 [&](const SentCode& code) { return code.to == key; });
    return sent;
}

void Store::setPlan(const std::string& email, PlanState state, const JsonBody& overrides) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        // Starts from the standard plan for the state, then applies overrides. planName and
        // expiresAt replace their values when given, autoRenewProvider replaces the provider
        // whenever the key is present (falling back to empty text), and deviceLimit is set on the
        // account.
        Plan plan = Plan::forState(state, nowMs());
        plan.name = overrides.optionalText("planName").value_or(plan.name);
        plan.expiresAt = overrides.optionalText("expiresAt").value_or(plan.expiresAt);
        if (overrides.json().contains("autoRenewProvider")) {
            plan.autoRenewProvider = overrides.optionalText("autoRenewProvider").value_or("");
        }
        if (auto limit = overrides.optionalInteger("deviceLimit")) {
            account.deviceLimit = static_cast<int>(*limit);
        }
        account.plan = plan;
    }
    persist();
}

void Store::revokeDevice(const std::string& email, const std::string& deviceId) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        // Accepts either the record id or the client's deviceId, as findDevice does.
        Device* device = findDevice(account, deviceId);
        if (!device) {
            throw notFound("No device " + deviceId + " on the account " + email + ".");
        }
        revokeDeviceLocked(*device);
    }
    persist();
}

void Store::expireAccessTokens(const std::string& email) {
    std::lock_guard lock(_mutex);
    const std::string id = requireEmail(email).id;
    // Setting each access token's expiry 1 ms in the past makes checkAccessToken report it expired
    // while refresh tokens stay valid. The change is not persisted.
    const int64_t past = nowMs() - 1;
    for (auto& [sessionId, session] : _sessions) {
        if (session.accountId == id) {
            session.accessExpires = past;
        }
    }
}

void Store::expireCodes(const std::string& email) {
    std::lock_guard lock(_mutex);
    const std::string key = normalizedEmail(email);
    // Every pending code of the address, whatever its purpose, fails as expired on its next use.
    const int64_t past = nowMs() - 1;
    for (PendingCode& pending : _codes) {
        if (pending.email == key) {
            pending.expiresAt = past;
        }
    }
}

std::string Store::addMessage(const std::string& email, const std::string& title,
                              const std::string& body, bool read, int64_t publishedAt) {
    std::string id = "m_" + randomHex(8);
    {
        std::lock_guard lock(_mutex);
        // publishedAt is stored as given and decides the newest-first order in messages.
        requireEmail(email).messages.push_back(Message{id, title, body, publishedAt, read});
    }
    persist();
    return id;
}

void Store::setUsage(const std::string& email, int64_t uploadBytes, int64_t downloadBytes) {
    {
        std::lock_guard lock(_mutex);
        Account& account = requireEmail(email);
        account.uploadBytes = uploadBytes;
        account.downloadBytes = downloadBytes;
    }
    persist();
}

// ---- persistence ----

std::string Store::snapshot() const {
    // Only accounts and sessions are saved. The indexes are rebuilt by load; used refresh tokens,
    // codes, tickets, web sessions, the outbox and the unified-login flag exist only in memory.
    nlohmann::json sessions = nlohmann::json::array();
    for (const auto& [id, session] : _sessions) {
        sessions.push_back(session);
    }
    return nlohmann::json{{"version", 1}, {"accounts", _accounts}, {"sessions", sessions}}.dump(2);
}

void Store::persist() {
    if (_settings.dataFile.empty()) {
        return;
    }
    // One writer at a time, each with the newest state, so the file never goes back in time.
    std::lock_guard writer(_persistMutex);
    std::string text;
    {
        // The snapshot is taken under _mutex, but the disk write happens after it is released, so
        // requests are not held up by file I/O.
        std::lock_guard lock(_mutex);
        text = snapshot();
    }
    writeFileAtomically(_settings.dataFile, text);
}

void Store::load() {
    // Replaces accounts and sessions with the file's content and rebuilds both token indexes from
    // the saved hashes. With no data file configured, or no file on disk, the store is left as it
    // is, and a file that does not parse throws before the store is touched.
    if (_settings.dataFile.empty() || !std::filesystem::exists(_settings.dataFile)) {
        return;
    }
    std::ifstream in(_settings.dataFile, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto json = nlohmann::json::parse(buffer.str());
    std::lock_guard lock(_mutex);
    _accounts = json.at("accounts").get<std::vector<Account>>();
    _sessions.clear();
    _accessIndex.clear();
    _refreshIndex.clear();
    _usedRefresh.clear();
    for (const Session& session : json.at("sessions").get<std::vector<Session>>()) {
        _accessIndex[session.accessHash] = session.id;
        _refreshIndex[session.refreshHash] = session.id;
        _sessions[session.id] = session;
    }
}

}  // namespace kenvor::devservice
