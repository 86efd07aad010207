#include "proxy/config/jsonc.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/box.h"

namespace kenvor::proxy {
namespace {

TEST(StripJsonComments, RemovesCommentsOutsideStrings) {
    struct Case {
        std::string text;
        std::string stripped;
    };
    const Case cases[] = {
        {"{\"a\": 1} // tail", "{\"a\": 1} "},
        {"# line\n{}", "\n{}"},
        {"{/* block\nover lines */\"a\": 1}", "{\"a\": 1}"},
        {"{\"u\": \"http://x/#y\"}", "{\"u\": \"http://x/#y\"}"},
        {"{\"q\": \"a\\\"# still/*in*/\"}", "{\"q\": \"a\\\"# still/*in*/\"}"},
        {"['#not' , \"it's // kept\"] # gone", "['#not' , \"it's // kept\"] "},
        {"1 / 2 */ 3", "1 / 2 */ 3"},
        {"{} /* never closed", "{} "},
        {"\"unterminated # string", "\"unterminated # string"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripJsonComments(c.text), c.stripped) << c.text;
    }
}

TEST(ParseJsonc, CommentsDecodeLikeTheSameTextWithout) {
    const std::string commented = R"(// leading note
{
  # the log section
  "log": {"level": "info"}, /* inline */ "tag": "a#b//c/*d*/",
  "list": [1, /* two */ 2] // trailing
}
)";
    const std::string plain = R"({"log": {"level": "info"}, "tag": "a#b//c/*d*/", "list": [1, 2]})";
    // Comparing with the same data written without comments shows stripping leaves only whitespace
    // behind and never touches string contents.
    EXPECT_EQ(parseJsonc(commented), nlohmann::ordered_json::parse(plain));
    EXPECT_EQ(parseJsonc(commented)["tag"], "a#b//c/*d*/");
}

TEST(ParseJsonc, KeepsKeyOrder) {
    const auto value = parseJsonc(R"({"z": 1, "a": 2, "m": 3})");
    std::string keys;
    // ordered_json walks its keys in insertion order, so "zam" rather than the sorted "amz" proves
    // nothing was reordered.
    for (const auto& [key, unused] : value.items()) {
        keys += key;
    }
    EXPECT_EQ(keys, "zam");
}

// The decoder's stop offset counts bytes of the text without comments and is
// located in the text as given, so comments before the error shift it.
TEST(ParseJsonc, SyntaxErrorEndsWithRowAndColumn) {
    struct Case {
        std::string text;
        std::string position;
    };
    const Case cases[] = {
        {"x", "row 1, column 1"},
        {"{\"a\": 1,}", "row 1, column 9"},
        {"{\n  \"a\": 1,\n}", "row 3, column 1"},
        {"{\n\"a\": 1\n\"b\": 2}", "row 3, column 3"},
        {"{", "row 1, column 1"},
        {"[1,\n 2,\n ]", "row 3, column 2"},
        {"// note\n{\"a\": x}", "row 2, column 0"},
        {"/* 12345 */ {\"a\":\n x}", "row 1, column 9"},
        {"{\"a\": \"#\", # c\n\"b\" 1}", "row 2, column 2"},
    };
    for (const Case& c : cases) {
        try {
            (void)parseJsonc(c.text);
            // Every case is malformed, so a successful decode counts as a failure.
            ADD_FAILURE() << "decoded: " << c.text;
        } catch (const DecodeError& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("syntax error while parsing ")) << message;
            EXPECT_TRUE(message.ends_with(": " + c.position)) << c.text << " -> " << message;
            // The library's own exception id must not show in the message, only the reworded error
            // with its position.
            EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
        }
    }
}

TEST(PositionAt, CountsLineFeedsAndBytesAfterTheLast) {
    // Row is 1 plus the line feeds found before the offset, so a text with no line feed gives row
    // 1 even when the offset lies past its end.
    EXPECT_EQ(positionAt("", 5).row, 1u);
    EXPECT_EQ(positionAt("ab\ncd", 5).row, 2u);
    EXPECT_EQ(positionAt("ab\ncd", 5).column, 2u);
    EXPECT_EQ(positionAt("ab\ncd", 3).column, 0u);
    // Columns count bytes and not characters: the three bytes after the line feed give column 3.
    EXPECT_EQ(positionAt("\xe4\xb8\xad\n\xe4\xb8\xad", 7).column, 3u);
}

}  // namespace
}  // namespace kenvor::proxy
