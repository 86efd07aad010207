#include "proxy/config/jsonc.h"

#include <algorithm>

#include "proxy/box.h"

namespace kenvor::proxy {

std::string stripJsonComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // Copy the whole string; a backslash keeps the next byte in it.
            std::size_t end = i + 1;
            while (end < n && text[end] != c) {
                end += text[end] == '\\' ? 2 : 1;
            }
            end = std::min(end + 1, n);
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '#' || (c == '/' && i + 1 < n && text[i + 1] == '/')) {
            const std::size_t lineEnd = text.find('\n', i);
            i = lineEnd == std::string_view::npos ? n : lineEnd;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t close = text.find("*/", i + 2);
            i = close == std::string_view::npos ? n : close + 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

TextPosition positionAt(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const auto lineFeeds = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t lastLineFeed = before.rfind('\n');
    const std::size_t column =
        lastLineFeed == std::string_view::npos ? before.size() : before.size() - lastLineFeed - 1;
    return {1 + lineFeeds, column};
}

namespace {

// nlohmann's text reads "[json.exception.parse_error.101] parse error at line
// L, column C: <message>"; its line and column count in the text without
// comments, so only the message is kept.
std::string syntaxMessage(const nlohmann::json::parse_error& error) {
    const std::string_view what = error.what();
    const std::size_t columnAt = what.find(", column ");
    const std::size_t messageAt =
        columnAt == std::string_view::npos ? what.find("] ") : what.find(": ", columnAt);
    if (messageAt == std::string_view::npos) {
        return std::string(what);
    }
    return std::string(what.substr(messageAt + 2));
}

// The offset of the first "[" or "{" that opens more than `limit` nested
// values, or npos. Brackets inside strings do not count.
std::size_t tooDeepAt(std::string_view json, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

std::string atPosition(std::string_view text, std::size_t offset) {
    const TextPosition at = positionAt(text, offset);
    return ": row " + std::to_string(at.row) + ", column " + std::to_string(at.column);
}

}  // namespace

nlohmann::ordered_json parseJsonc(std::string_view text) {
    const std::string json = stripJsonComments(text);
    // Refused before parsing: working on a value nested without bound would
    // recurse as deep as its nesting and could overflow the stack.
    const std::size_t tooDeep = tooDeepAt(json, kMaxJsonDepth);
    if (tooDeep != std::string_view::npos) {
        throw DecodeError("values nested more than " + std::to_string(kMaxJsonDepth) +
                          " levels deep" + atPosition(text, tooDeep));
    }
    try {
        return nlohmann::ordered_json::parse(json);
    } catch (const nlohmann::json::parse_error& error) {
        throw DecodeError(syntaxMessage(error) + atPosition(text, error.byte));
    } catch (const nlohmann::json::out_of_range&) {
        // The parser's text would quote the number, however long it is.
        throw DecodeError("a number too large to decode");
    }
}

}  // namespace kenvor::proxy
