#pragma once

#include <string>
#include <string_view>

namespace kenvor::devservice {

// `bytes` random bytes from OpenSSL's secure generator, as lowercase hex.
std::string randomHex(size_t bytes);

// A text of `count` random decimal digits (uniform, no modulo bias).
std::string randomDigits(size_t count);

std::string sha256Hex(std::string_view data);

// A stored password: "pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX".
std::string hashPassword(const std::string& password, int iterations);
bool verifyPassword(const std::string& password, const std::string& stored);

}  // namespace kenvor::devservice
