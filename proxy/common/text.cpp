/*
 * Text helpers shared across the proxy: base64 through OpenSSL's EVP block functions, escaping of
 * outside bytes for log lines, ASCII-style case folding and trimming, and splitting http and https
 * URLs into scheme, host, port and target. escapeForLog relies on the private UTF-8 checker to
 * decide, at each byte of 0x80 or above, whether a whole sequence is copied or that byte is
 * escaped. parseUrl hands the authority to parseHostPort for host and port. The functions keep no
 * state between calls.
 */
#include "proxy/common/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "proxy/common/address.h"

namespace kenvor::proxy {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (no
// overlong forms, surrogates or code points past U+10FFFF), or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    // `text` must be nonempty, since byte(0) is read unconditionally; escapeForLog passes a suffix
    // starting at an index below the size.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are not accepted as lead bytes because they could only begin overlong two-byte
    // forms of ASCII.
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // The second byte's range does the remaining checks: after E0 it must be A0..BF (else
        // overlong), after ED 80..9F (else a surrogate), so ED A0 80 returns 0.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        // After F0 the second byte must be 90..BF (else overlong), after F4 80..8F so the code
        // point stays at or below U+10FFFF; F5 and up fail as lead bytes.
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size test short-circuits before byte(1), so a sequence cut off at the end of `text`
    // returns 0 instead of reading past it.
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string base64Encode(std::string_view data) {
    // Room for 4 characters per full or partial group of 3 input bytes; 5 bytes give 4*((5+2)/3) =
    // 8.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    // Only whole 4-character groups decode, so "QQ=" is refused here.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock keeps the padding bytes as zeros. Base64 pads with at
    // most two '='; more (as in "====") is not base64.
    std::size_t padding = 0;
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    if (padding > 2) {
        return std::nullopt;
    }
    // For example "QQ==" decodes to 3 bytes, the last 2 being padding zeros, leaving 1 byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    };
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escape(c);
        } else if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text.substr(i));
            // C1 controls (U+0080 to U+009F) are as invisible as C0 ones.
            bool c1Control =
                length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
            // Only the first byte of a bad or C1 sequence is escaped here; the loop then checks
            // the next byte alone, which as a continuation byte is escaped too, so C2 85 becomes
            // \xc2\x85.
            if (length == 0 || c1Control) {
                escape(c);
            } else {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return out;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    // Each char goes through unsigned char so bytes above 0x7F reach std::tolower as nonnegative
    // values.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // The size check comes first, so strings of different lengths are rejected without making
    // lowercase copies.
    return a.size() == b.size() && toLower(a) == toLower(b);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    // A trailing carriage return is dropped as well, so a line split on '\n' from CRLF text loses
    // its '\r'; a leading '\r' is kept.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<Url> parseUrl(const std::string& text) {
    auto schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) {
        return std::nullopt;
    }
    Url url;
    url.scheme = toLower(text.substr(0, schemeEnd));
    std::uint16_t defaultPort;
    if (url.scheme == "http") {
        defaultPort = 80;
    } else if (url.scheme == "https") {
        defaultPort = 443;
    } else {
        return std::nullopt;
    }
    std::string rest = text.substr(schemeEnd + 3);
    auto pathStart = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, pathStart);
    url.target = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
    url.target = url.target.substr(0, url.target.find('#'));
    if (url.target.empty() || url.target[0] != '/') {
        url.target = "/" + url.target;
    }
    // Everything up to the last '@' of the authority is dropped and never stored in the Url.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    auto hostPort = parseHostPort(authority, defaultPort);
    if (!hostPort) {
        return std::nullopt;
    }
    url.host = hostPort->host();
    url.port = hostPort->port;
    return url;
}

std::string urlUnescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after '%'; a '%' in either of the last two positions is
        // copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            unsigned value = 0;
            auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            // Both characters must be hex digits; for "%4g" the '%' is copied literally and the
            // following characters are handled as plain text.
            if (ec == std::errc() && end == text.data() + i + 3) {
                out.push_back(static_cast<char>(value));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace kenvor::proxy
