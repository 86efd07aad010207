// One-time web tickets and the browser sessions they are redeemed for.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/text_rules.h"

namespace kenvor::devservice {
namespace {

// Tickets expire two minutes after they are made.
constexpr int64_t kWebTicketTtlMs = 120 * 1000;
// Sessions last one day from redemption.
constexpr int64_t kWebSessionTtlMs = kDayMs;

}  // namespace

std::string Store::createWebTicket(const Caller& caller) {
    std::lock_guard lock(_mutex);
    requireCaller(caller);
    const std::string ticket = randomHex(24);
    // Only the SHA-256 hex of the ticket is kept as the key, so the map never holds the ticket
    // itself; the caller gets the only copy of the raw ticket.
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
    // The ticket is erased before the expiry and account checks, so it can be presented once at
    // most, even when redemption then fails.
    _tickets.erase(found);
    const int64_t now = nowMs();
    // A ticket whose expiry equals the current millisecond already counts as expired. A ticket
    // whose account no longer exists yields nothing.
    if (now >= redeemed.expiresAt || !findById(redeemed.accountId)) {
        return std::nullopt;
    }
    const std::string sessionToken = randomHex(32);
    // Sessions reuse the WebTicket record and are keyed by the hash of the session token, like
    // tickets.
    _webSessions[sha256Hex(sessionToken)] = WebTicket{redeemed.accountId, now + kWebSessionTtlMs};
    return sessionToken;
}

std::optional<std::string> Store::webSessionEmail(const std::string& sessionToken) {
    std::lock_guard lock(_mutex);
    auto found = _webSessions.find(sha256Hex(sessionToken));
    // An expired session is only refused here and stays in the map.
    if (found == _webSessions.end() || nowMs() >= found->second.expiresAt) {
        return std::nullopt;
    }
    const Account* account = findById(found->second.accountId);
    return account ? std::optional(account->email) : std::nullopt;
}

void Store::removeAccountWebTickets(const std::string& accountId) {
    // Drops every ticket and every session of the account by scanning both maps whole.
    std::erase_if(_tickets, [&](const auto& entry) { return entry.second.accountId == accountId; });
    std::erase_if(_webSessions,
                  [&](const auto& entry) { return entry.second.accountId == accountId; });
}

}  // namespace kenvor::devservice
