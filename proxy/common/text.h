#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kenvor::proxy {

std::string base64Encode(std::string_view data);
// nullopt when `text` is not standard base64.
std::optional<std::string> base64Decode(std::string_view text);
// `text` with control characters (C0, DEL, C1), backslashes and bytes that
// are not well-formed UTF-8 escaped (a line feed as \n, ESC as \x1b), so
// that bytes from outside cannot forge or garble a log line.
std::string escapeForLog(std::string_view text);
std::string toLower(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);

// A URL split into the parts the proxy core uses.
struct Url {
    std::string scheme;  // lower case
    std::string host;
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
};
// Parses "http://host[:port]/path?query" and "https://..."; nullopt otherwise.
std::optional<Url> parseUrl(const std::string& text);
// Decodes %XX escapes.
std::string urlUnescape(std::string_view text);

}  // namespace kenvor::proxy
