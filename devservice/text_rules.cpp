/*
 * Text checks and time helpers: trimming and lower-casing, e-mail and password checks that measure
 * length in UTF-8 code points, and wall-clock milliseconds with an ISO-8601 UTC rendering. Both
 * checks go through codePoints, which decodes without ever rejecting input, so odd bytes still
 * count toward a length.
 */
#include "devservice/text_rules.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>
#include <vector>

namespace kenvor::devservice {
namespace {

// Code points of UTF-8 text; a malformed byte counts as one code point of its own.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // A lead byte 110xxxxx opens 2 bytes, 1110xxxx 3 and 11110xxx 4; any other byte stands
        // alone.
        int length = byte < 0x80           ? 1
                     : (byte >> 5) == 0x6  ? 2
                     : (byte >> 4) == 0xe  ? 3
                     : (byte >> 3) == 0x1e ? 4
                                           : 1;
        // A sequence cut off by the end of the text falls back to its lead byte alone.
        if (i + length > text.size()) {
            length = 1;
        }
        // The lead byte keeps only its payload bits. For "é" (0xC3 0xA9): 0xC3 & 0x1F = 0x03, then
        // (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = length == 1 ? byte : byte & (0xff >> (length + 1));
        for (int k = 1; k < length; ++k) {
            cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

}  // namespace

const char* const kPasswordRuleMessage =
    "Password must be at least 8 characters with letters and digits";

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    // Text of nothing but whitespace trims to an empty string.
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::string lowercased(std::string text) {
    // Each byte goes through unsigned char before std::tolower, which keeps bytes above 0x7F out
    // of negative values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string normalizedEmail(const std::string& address) {
    return lowercased(trimmed(address));
}

bool isValidEmail(const std::string& text) {
    static const std::regex pattern(R"(^[^@\s]+@[^@\s]+\.[^@\s]{2,}$)");
    std::string address = trimmed(text);
    // Length is counted in code points of the trimmed address, so the limit is 254 characters
    // rather than bytes.
    return codePoints(address).size() < 255 && std::regex_match(address, pattern);
}

bool followsPasswordRule(const std::string& password) {
    auto points = codePoints(password);
    bool letter = false;
    bool digit = false;
    for (char32_t cp : points) {
        // Any line break, including U+2028 and U+2029, fails the password whatever else it holds.
        if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) {
            return false;
        }
        letter = letter || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
        digit = digit || (cp >= '0' && cp <= '9');
    }
    // Only ASCII letters satisfy the letter rule. The length counts code points, so "pässwor1" is
    // 8 long.
    return points.size() >= 8 && letter && digit;
}

int64_t nowMs() {
    // Milliseconds since the Unix epoch by the system clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(int64_t ms) {
    // Milliseconds are truncated to whole seconds, so 1999 and 1000 give the same text.
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    // Renders in UTC via POSIX gmtime_r.
    gmtime_r(&seconds, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

}  // namespace kenvor::devservice
