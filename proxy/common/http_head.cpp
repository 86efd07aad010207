/*
 * Reads and parses HTTP/1 message heads. readHttpHead grows a byte buffer from a Stream until it
 * finds the blank line that ends the head. readResponseHead parses that head and erases it from
 * the buffer, leaving any body bytes already read at the front. parseRequestHead and
 * parseResponseHead split the start line and hand the rest to parseFields, which keeps header
 * fields trimmed and in order; lookup and removal ignore case.
 */
#include "proxy/common/http_head.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "proxy/common/errors.h"
#include "proxy/common/text.h"

namespace kenvor::proxy {

namespace {

// Whether every line of `text` ends in CRLF and no CR or LF stands alone: a
// bare LF ends a line for some parsers and not for others, so a head with
// one would mean one thing to us and another to the server it goes to.
bool onlyCrlfLineEnds(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            return false;
        }
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            return false;
        }
    }
    return true;
}

// Splits the lines after the start line into fields; false when one is
// malformed. Folded lines (obs-fold) and whitespace before the colon are
// refused, as RFC 9112 §5 asks of a proxy.
bool parseFields(std::string_view text, HttpHead& head) {
    while (!text.empty()) {
        auto end = text.find("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
        // The head ends in CRLF CRLF, so the empty line after the last field ends the loop.
        if (line.empty()) {
            break;
        }
        auto colon = line.find(':');
        // A colon at 0 means an empty name, and a leading space or tab marks a folded line.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t' ||
            line[colon - 1] == ' ' || line[colon - 1] == '\t') {
            return false;
        }
        // Repeated names are kept as separate fields in their order.
        head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                  std::string(trim(line.substr(colon + 1))));
    }
    return true;
}

std::pair<std::string_view, std::string_view> splitFirstLine(std::string_view text) {
    auto end = text.find("\r\n");
    if (end == std::string_view::npos) {
        // Without a CRLF the whole text is the start line and there are no fields.
        return {text, {}};
    }
    return {text.substr(0, end), text.substr(end + 2)};
}

}  // namespace

// Returns the first matching field; an absent header and an empty value both give "".
std::string HttpHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoreCase(key, name)) {
            return value;
        }
    }
    return {};
}

void HttpHead::removeHeader(std::string_view name) {
    // Removes every field with that name, not just the first.
    std::erase_if(headers, [&](const auto& field) { return equalsIgnoreCase(field.first, name); });
}

awaitable<std::size_t> readHttpHead(Stream& stream, std::vector<std::uint8_t>& buffer,
                                    std::size_t limit) {
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    std::size_t searched = 0;
    while (true) {
        // Starts where the last search stopped, so bytes already checked are not scanned again.
        auto found = std::search(buffer.begin() + static_cast<std::ptrdiff_t>(searched),
                                 buffer.end(), std::begin(kEnd), std::end(kEnd));
        if (found != buffer.end()) {
            // The length includes the four terminator bytes; bytes read past them stay in
            // `buffer`.
            co_return static_cast<std::size_t>(found - buffer.begin()) + 4;
        }
        // Backing up three bytes catches a terminator split across reads: after 100 bytes with no
        // match, the next search starts at 97.
        searched = buffer.size() >= 3 ? buffer.size() - 3 : 0;
        // Checked before each read, so the buffer can reach `limit` plus one read of up to 4096
        // bytes.
        if (buffer.size() >= limit) {
            throw NetError("http: header too long", make_error_code(errc::message_size));
        }
        std::size_t old = buffer.size();
        buffer.resize(old + 4096);
        std::size_t n = co_await stream.readSome(std::span(buffer).subspan(old));
        // Shrinks back to the bytes actually read.
        buffer.resize(old + n);
        // The stream closed before the head ended.
        if (n == 0) {
            throw NetError("http: unexpected EOF", asio::error::eof);
        }
    }
}

awaitable<HttpHead> readResponseHead(Stream& stream, std::vector<std::uint8_t>& buffer) {
    std::size_t length = co_await readHttpHead(stream, buffer);
    auto head =
        parseResponseHead(std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
    if (!head) {
        throw NetError("http: malformed response", make_error_code(errc::protocol_error));
    }
    // Leaves only bytes after the head, such as the start of a body.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    co_return std::move(*head);
}

std::optional<HttpHead> parseRequestHead(std::string_view text) {
    if (!onlyCrlfLineEnds(text)) {
        return std::nullopt;
    }
    auto [line, rest] = splitFirstLine(text);
    auto firstSpace = line.find(' ');
    auto lastSpace = line.rfind(' ');
    // Needs two distinct spaces; the first and last split the line, so "GET /a b HTTP/1.1" has
    // target "/a b".
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        return std::nullopt;
    }
    HttpHead head;
    head.method = std::string(line.substr(0, firstSpace));
    head.target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    head.version = std::string(line.substr(lastSpace + 1));
    // Only HTTP/1.x is accepted, and method, target and every field must be well formed.
    if (!head.version.starts_with("HTTP/1.") || head.method.empty() || head.target.empty() ||
        !parseFields(rest, head)) {
        return std::nullopt;
    }
    return head;
}

std::optional<HttpHead> parseResponseHead(std::string_view text) {
    auto [line, rest] = splitFirstLine(text);
    auto firstSpace = line.find(' ');
    if (firstSpace == std::string_view::npos || !line.starts_with("HTTP/1.")) {
        return std::nullopt;
    }
    HttpHead head;
    head.version = std::string(line.substr(0, firstSpace));
    // Three characters after the first space: "HTTP/1.1 200 OK" gives status 200.
    std::string_view statusText = line.substr(firstSpace + 1, 3);
    auto [end, ec] =
        std::from_chars(statusText.data(), statusText.data() + statusText.size(), head.status);
    // A line cut short, such as "HTTP/1.1 20", gives fewer than three status characters and is
    // refused.
    if (ec != std::errc() || statusText.size() != 3) {
        return std::nullopt;
    }
    // The reason starts after the status and one more space, "OK" in the example above.
    if (line.size() > firstSpace + 5) {
        head.reason = std::string(line.substr(firstSpace + 5));
    }
    if (!parseFields(rest, head)) {
        return std::nullopt;
    }
    return head;
}

}  // namespace kenvor::proxy
