// Signed-in periods: issuing, rotating and ending token pairs, and checking access tokens.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

#include <vector>

namespace kenvor::devservice {

// Caller holds _mutex. signInDevice may throw device_limit before any session exists.
Json Store::issueSession(Account& account, const DeviceInfo& device, const std::string& ip) {
    const int64_t now = nowMs();
    const std::string deviceRecordId = signInDevice(account, device, ip, now).id;
    // Sessions taken away from this device before are forgotten once it signs in again.
    removeSessionsWhere([&](const Session& session) {
        return session.deviceRecordId == deviceRecordId && session.deviceRevoked;
    });

    const std::string id = "s_" + randomHex(8);
    // operator[] creates the entry; its token fields stay empty until renewTokens fills them.
    Session& session = _sessions[id];
    session.id = id;
    session.accountId = account.id;
    session.deviceRecordId = deviceRecordId;
    return Json{{"user", userJson(account)}, {"tokens", renewTokens(session, now)}};
}

// The old hashes leave both indexes first, so the previous tokens stop working at once. Only
// SHA-256 digests are kept; the plain tokens exist only in the returned JSON.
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
    // The access TTL goes out in seconds: 900000 ms becomes 900.
    return tokensJson(accessToken, refreshToken, _settings.accessTokenTtlMs / 1000);
}

// Removes the session, both of its index entries and any rotated-out refresh hashes pointing at
// it; an unknown id is ignored.
void Store::removeSession(const std::string& sessionId) {
    auto it = _sessions.find(sessionId);
    if (it == _sessions.end()) {
        return;
    }
    _accessIndex.erase(it->second.accessHash);
    _refreshIndex.erase(it->second.refreshHash);
    std::erase_if(_usedRefresh, [&](const auto& entry) { return entry.second == sessionId; });
    _sessions.erase(it);
}

// Ids are gathered first because removeSession erases from _sessions, which would break an
// iteration still running over it.
void Store::removeSessionsWhere(const std::function<bool(const Session&)>& match) {
    std::vector<std::string> ids;
    for (const auto& [id, session] : _sessions) {
        if (match(session)) {
            ids.push_back(id);
        }
    }
    for (const std::string& id : ids) {
        removeSession(id);
    }
}

// keepSessionId spares the caller's session on a password change; resetPassword passes an empty
// id, which matches no "s_" id, so every session ends.
void Store::removeAccountSessions(const std::string& accountId, const std::string& keepSessionId) {
    removeSessionsWhere([&](const Session& session) {
        return session.accountId == accountId && session.id != keepSessionId;
    });
}

Json Store::refresh(const std::string& refreshToken, const std::string& ip) {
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
        // A revoked device is reported before the account and expiry checks, and its session is
        // kept for issueSession to remove on the next sign-in.
        Session& session = _sessions.at(found->second);
        Account* account = findById(session.accountId);
        if (session.deviceRevoked) {
            throw deviceRevoked();
        }
        // A missing account or a refresh token past its end removes the session, so the same token
        // afterwards gets the generic rejection.
        if (!account || now >= session.refreshExpires) {
            removeSession(session.id);
            throw refreshRejected("The sign-in has expired. Please sign in again.");
        }
        // The outgoing refresh hash is remembered before rotation, so presenting it again ends the
        // session as handled above.
        _usedRefresh[session.refreshHash] = session.id;
        reply = renewTokens(session, now);
        markDeviceSeen(*account, session.deviceRecordId, ip, now);
    }
    persist();
    return reply;
}

// The refresh token ends its session only when it belongs to the caller's account; the caller's
// own session ends in every case. removeSession ignores unknown ids, so both calls may name the
// same session.
void Store::logout(const Caller& caller, const std::string& refreshToken) {
    {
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

// A default TokenCheck answers an empty or unknown token or a removed account; otherwise
// deviceRevoked comes before expiry, so a revoked device sees that reason even after its access
// token lapsed.
TokenCheck Store::checkAccessToken(const std::string& token) {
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

// ok is false only in the expired plan state, so none and grace still answer ok; expiresAt reports
// the refresh end, not the access end.
Json Store::sessionCheck(const Caller& caller, const std::string& ip) {
    std::lock_guard lock(_mutex);
    Account& account = requireCaller(caller);
    const Session& session = _sessions.at(caller.sessionId);
    markDeviceSeen(account, session.deviceRecordId, ip, nowMs());
    const bool expired = account.plan.state == PlanState::expired;
    return Json{{"ok", !expired},
                {"reason", expired ? Json("expired") : Json(nullptr)},
                {"expiresAt", isoTime(session.refreshExpires)}};
}

// Backdates access expiry of every session of the account to one millisecond ago, so
// checkAccessToken answers expired while refresh still works.
void Store::expireAccessTokens(const std::string& email) {
    std::lock_guard lock(_mutex);
    const std::string id = requireEmail(email).id;
    const int64_t past = nowMs() - 1;
    for (auto& [sessionId, session] : _sessions) {
        if (session.accountId == id) {
            session.accessExpires = past;
        }
    }
}

}  // namespace kenvor::devservice
