#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kenvor::proxy {

// Removes the comments of a configuration text: "//" or "#" up to the end of
// the line (the line feed stays), and blocks between "/*" and "*/". Nothing
// inside a string in double or single quotes is taken for a comment.
std::string stripJsonComments(std::string_view text);

// A 1-based row and the number of bytes before `offset` on that row.
struct TextPosition {
    std::size_t row;
    std::size_t column;
};

// The position of `offset` in `text`: the row is 1 plus the line feeds among
// the first `offset` bytes, the column the bytes after the last of them. An
// offset past the end counts as the end.
TextPosition positionAt(std::string_view text, std::size_t offset);

// How deeply arrays and objects may nest in a text parseJsonc decodes: far
// beyond any configuration or rule set, far below what would strain the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Decodes a configuration text that may carry comments. A syntax error throws
// DecodeError with the parser's message followed by ": row R, column C", where
// the offset at which the parser stopped (counted in the text without its
// comments) is located in `text` as given. A text nested more than
// kMaxJsonDepth levels deep throws DecodeError naming where, without parsing.
nlohmann::ordered_json parseJsonc(std::string_view text);

}  // namespace kenvor::proxy
