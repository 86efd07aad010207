#pragma once

// What the Store's source files (store_*.cpp) share; not part of its interface.

#include "devservice/store.h"

#include <cstdint>
#include <string>

namespace kenvor::devservice {

constexpr int64_t kDayMs = 24 * 3600 * 1000LL;

// 400 "invalid_email" unless the address has the form the client requires too.
void checkEmailAddress(const std::string& address);

// The reply objects of the records (store_json.cpp).
Json userJson(const Account& account);
Json entitlementJson(const Account& account);
Json usageJson(const Account& account);
Json deviceJson(const Device& device, bool signedIn);
Json messageJson(const Message& message);
Json tokensJson(const std::string& accessToken, const std::string& refreshToken,
                int64_t expiresInSeconds);

}  // namespace kenvor::devservice
