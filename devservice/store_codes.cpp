// E-mail codes: sending one, redeeming it once, and the outbox the test hooks read.

#include "devservice/store_internal.h"

#include "devservice/crypto.h"
#include "devservice/service_errors.h"
#include "devservice/text_rules.h"

#include <algorithm>

namespace kenvor::devservice {
namespace {

// Cap on wrong guesses per pending code: the fifth wrong try erases the code, so a sixth guess
// finds no code at all and gets the same wrongCode.
constexpr int kMaxCodeAttempts = 5;

}  // namespace

// The address and purpose are checked before _mutex is taken, so a malformed request fails without
// touching shared state.
void Store::sendCode(const std::string& target, const std::string& purpose) {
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
    // Any earlier code for the same address and purpose is dropped, so at most one pending code
    // exists per pair and only the newest can be redeemed; consumeCode's find_if relies on this.
    std::erase_if(_codes, [&](const PendingCode& pending) {
        return pending.email == address && pending.purpose == purpose;
    });
    const int64_t now = nowMs();
    const std::string code = randomDigits(6);
    // The pending code starts with zero failed attempts and lives for codeTtlMs, while the outbox
    // copy records the send time instead of the expiry.
    _codes.push_back(PendingCode{address, purpose, code, now + _settings.codeTtlMs, 0});
    _outbox.push_back(SentCode{address, purpose, code, now});
}

// Takes no lock itself; registerAccount, resetPassword and changePassword call it with _mutex
// held. No code, an expired code and a wrong code all throw the same wrongCode, and a match erases
// the code so it can be redeemed only once.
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
    // Only the submitted text is trimmed; the stored code is the six digits randomDigits produced.
    if (trimmed(code) != it->code) {
        // A six-digit code is only safe with few guesses.
        if (++it->failedAttempts >= kMaxCodeAttempts) {
            _codes.erase(it);
        }
        throw wrongCode();
    }
    _codes.erase(it);
}

// Copies every sent code for the normalized address, in the order they were sent.
std::vector<SentCode> Store::outbox(const std::string& address) {
    std::lock_guard lock(_mutex);
    const std::string key = normalizedEmail(address);
    std::vector<SentCode> sent;
    std::copy_if(_outbox.begin(), _outbox.end(), std::back_inserter(sent),
                 [&](const SentCode& code) { return code.to == key; });
    return sent;
}

// Backdates each pending code of the address to one millisecond ago, so the next consumeCode takes
// the expired branch, erases it and throws wrongCode.
void Store::expireCodes(const std::string& email) {
    std::lock_guard lock(_mutex);
    const std::string key = normalizedEmail(email);
    const int64_t past = nowMs() - 1;
    for (PendingCode& pending : _codes) {
        if (pending.email == key) {
            pending.expiresAt = past;
        }
    }
}

}  // namespace kenvor::devservice
