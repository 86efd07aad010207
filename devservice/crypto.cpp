/*
 * Uses OpenSSL for the service's random tokens, SHA-256 digests and stored passwords. randomBytes
 * supplies randomHex, randomDigits and the salt. derive runs PBKDF2-HMAC-SHA256 for both
 * hashPassword and verifyPassword, which share a "scheme$iterations$salt$hash" format with
 * lowercase hex fields. OpenSSL failures are thrown as std::runtime_error, while a malformed
 * stored string makes verifyPassword return false.
 */
#include "devservice/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <vector>

namespace kenvor::devservice {
namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr std::string_view kScheme = "pbkdf2-sha256";

std::vector<unsigned char> randomBytes(size_t count) {
    std::vector<unsigned char> bytes(count);
    // A count of zero skips RAND_bytes and yields an empty vector.
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        throw std::runtime_error("the secure random generator failed");
    }
    return bytes;
}

std::string toHex(const unsigned char* data, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xa3 becomes "a3".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

// Accepts only the lowercase digits toHex writes. Odd length or any other character fails, and out
// may then hold a partial result.
bool fromHex(std::string_view hex, std::vector<unsigned char>& out) {
    if (hex.size() % 2 != 0) {
        return false;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        int high = nibble(hex[i]);
        int low = nibble(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return true;
}

std::vector<unsigned char> derive(const std::string& password,
                                  const std::vector<unsigned char>& salt, int iterations) {
    std::vector<unsigned char> hash(kHashBytes);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(hash.size()), hash.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return hash;
}

}  // namespace

std::string randomHex(size_t bytes) {
    auto data = randomBytes(bytes);
    return toHex(data.data(), data.size());
}

std::string randomDigits(size_t count) {
    std::string out;
    while (out.size() < count) {
        for (unsigned char byte : randomBytes(count)) {
            // Each pass draws count fresh bytes and discards values 250 to 255, repeating until
            // enough digits are kept. For count 4 and bytes 7, 253, 41, 199, one pass yields "719"
            // and a second pass supplies the last digit.
            if (byte < 250 && out.size() < count) {  // 250 = 25 * 10 keeps digits uniform
                out += static_cast<char>('0' + byte % 10);
            }
        }
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return toHex(digest, sizeof digest);
}

std::string hashPassword(const std::string& password, int iterations) {
    auto salt = randomBytes(kSaltBytes);
    auto hash = derive(password, salt, iterations);
    // The iteration count is stored beside the salt and hash, so verification reruns the same work
    // factor.
    return std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
           toHex(salt.data(), salt.size()) + "$" + toHex(hash.data(), hash.size());
}

bool verifyPassword(const std::string& password, const std::string& stored) {
    // scheme $ iterations $ salt $ hash
    auto first = stored.find('$');
    // With no '$' at all, first is npos and first + 1 wraps to 0. The later searches then also
    // return npos, and the check below rejects the string.
    auto second = stored.find('$', first + 1);
    auto third = stored.find('$', second + 1);
    if (first == std::string::npos || second == std::string::npos || third == std::string::npos ||
        stored.substr(0, first) != kScheme) {
        return false;
    }
    int iterations = 0;
    try {
        // Text that std::stoi cannot parse, or that is out of range, throws and counts as a
        // mismatch.
        iterations = std::stoi(stored.substr(first + 1, second - first - 1));
    } catch (const std::exception&) {
        return false;
    }
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    // A non-positive count is rejected before any derivation. The hash must decode to exactly 32
    // bytes, while the salt may be any even-length lowercase hex, including empty.
    if (iterations <= 0 ||
        !fromHex(std::string_view(stored).substr(second + 1, third - second - 1), salt) ||
        !fromHex(std::string_view(stored).substr(third + 1), expected) ||
        expected.size() != kHashBytes) {
        return false;
    }
    auto actual = derive(password, salt, iterations);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(actual.data(), expected.data(), kHashBytes) == 0;
}

}  // namespace kenvor::devservice
