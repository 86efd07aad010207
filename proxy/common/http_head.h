#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/common/stream.h"

namespace kenvor::proxy {

// The start line and header fields of an HTTP/1.x request or response.
struct HttpHead {
    std::string method;  // requests
    std::string target;  // requests
    std::string version;
    int status = 0;      // responses
    std::string reason;  // responses
    std::vector<std::pair<std::string, std::string>> headers;

    // The first field named `name` (any case), or "".
    std::string header(std::string_view name) const;
    void removeHeader(std::string_view name);
};

// Reads from `stream` into `buffer` (which may already hold bytes) until the
// blank line that ends a head. Returns the head's length; the bytes after it
// stay in `buffer`. Throws NetError when the stream ends first or the head is
// longer than `limit`.
awaitable<std::size_t> readHttpHead(Stream& stream, std::vector<std::uint8_t>& buffer,
                                    std::size_t limit = 64 * 1024);

// Reads a response head from `stream`; `buffer` keeps the bytes after it.
// Throws NetError for a malformed head.
awaitable<HttpHead> readResponseHead(Stream& stream, std::vector<std::uint8_t>& buffer);

// Parse a head (with its final blank line); nullopt when malformed: a field
// folded over lines or with space before its colon, and in a request any line
// end other than CRLF.
std::optional<HttpHead> parseRequestHead(std::string_view text);
std::optional<HttpHead> parseResponseHead(std::string_view text);

}  // namespace kenvor::proxy
