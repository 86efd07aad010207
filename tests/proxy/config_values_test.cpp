// Values of the configuration document that are out of range, malformed or
// nested without bound: each is a DecodeError naming the field, never a
// fault or undefined behaviour.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "proxy/box.h"
#include "proxy/config/json_object.h"
#include "proxy/config/jsonc.h"
#include "proxy/config/options.h"
#include "tests/proxy/rules/test_support.h"

namespace kenvor::proxy::test {
namespace {

using std::chrono::milliseconds;

TEST(ParseDuration, ReadsSoundTextsAndRefusesTheRest) {
    // Each text is paired with the milliseconds it must give, or nullopt when refused. Units add
    // up: "1h30m" is 3,600,000 + 1,800,000 = 5,400,000, and "1d" is 86,400,000. A bare "0" is read
    // while a bare "5" is refused, and a fraction may lack its leading digit (".5s") but not its
    // digits (".s").
    const std::vector<std::pair<std::string, std::optional<milliseconds>>> cases = {
        {"300ms", milliseconds(300)},
        {"5m", milliseconds(300'000)},
        {"1h30m", milliseconds(5'400'000)},
        {"1.5s", milliseconds(1'500)},
        {".5s", milliseconds(500)},
        {"1d", milliseconds(86'400'000)},
        {"0", milliseconds(0)},
        {".", std::nullopt},
        {".s", std::nullopt},
        {"..5s", std::nullopt},
        {"1.2.3s", std::nullopt},
        {"5", std::nullopt},
        {"5x", std::nullopt},
        {"", std::nullopt},
        {"-5s", std::nullopt},
        // Past what the milliseconds of a duration can count.
        {"200000000000d", std::nullopt},
        {std::string(400, '9') + "h", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // The message is cut to 40 characters so a failure on the 400-digit case stays readable.
        EXPECT_EQ(parseDuration(text), expected) << text.substr(0, 40);
    }
}

// Reading a port through JsonObject must turn every bad number into a DecodeError with the field
// and value, not a wrapped or truncated integer.
TEST(JsonObjectValues, OutOfRangeAndMalformedNumbersAreDecodeErrors) {
    struct Case {
        const char* json;
        std::string error;  // "" when the value is read
    };
    // "1080.0" is read because it is whole, while "1.5" is refused as not an integer. The unsigned
    // 18446744073709551615 is echoed digit for digit, but 9223372036854775808.0 comes back in
    // double notation.
    const Case cases[] = {
        {R"({"listen_port": 1080})", ""},
        {R"({"listen_port": 1080.0})", ""},
        {R"({"listen_port": 1e300})", "listen_port: value 1e+300 out of range 0 to 65535"},
        {R"({"listen_port": -1e300})", "listen_port: value -1e+300 out of range 0 to 65535"},
        {R"({"listen_port": 9223372036854775808.0})",
         "listen_port: value 9.223372036854776e+18 out of range 0 to 65535"},
        {R"({"listen_port": 18446744073709551615})",
         "listen_port: value 18446744073709551615 out of range 0 to 65535"},
        {R"({"listen_port": 65536})", "listen_port: value 65536 out of range 0 to 65535"},
        {R"({"listen_port": -1})", "listen_port: value -1 out of range 0 to 65535"},
        {R"({"listen_port": 1.5})", "listen_port: json: cannot unmarshal number into integer"},
        {R"({"listen_port": "1080"})", "listen_port: json: cannot unmarshal string into integer"},
        {R"({"listen_port": [[[1]]]})", "listen_port: json: cannot unmarshal array into integer"},
    };
    for (const Case& c : cases) {
        const Json value = Json::parse(c.json);
        std::vector<std::string> warnings;
        EXPECT_EQ(decodeErrorOf([&] {
                      // An empty path leaves the error prefixed by the bare field name, unlike the
                      // "inbounds[0]." prefix below.
                      JsonObject object(value, "", warnings);
                      // Runs only when port() returns; on a refused value the throw skips it and
                      // decodeErrorOf reports the message instead.
                      EXPECT_EQ(object.port("listen_port"), 1080);
                  }),
                  c.error)
            << c.json;
    }
}

TEST(JsonObjectValues, MalformedDurationsAreDecodeErrors) {
    // The last text has enough days to overflow the milliseconds count, so it fails as a malformed
    // one does.
    for (const char* text : {".", "..", "1..s", "5parsecs", "99999999999999999999d"}) {
        const Json value = {{"udp_timeout", text}};
        std::vector<std::string> warnings;
        EXPECT_EQ(
            decodeErrorOf([&] {
                // The field is present in each case, so the default of 1 ms is never what decides
                // the result.
                JsonObject(value, "inbounds[0]", warnings).duration("udp_timeout", milliseconds(1));
            }),
            std::string("inbounds[0].udp_timeout: invalid duration: ") + text);
    }
}

TEST(JsonObjectValues, DescribesValuesWithoutWritingOutTheirContent) {
    // A 65-character string is named only as "a long string", while "short" is quoted whole. Lists
    // and objects never show their elements.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(7), "7"},
        {Json(-1.5), "-1.5"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
        {Json("short"), "\"short\""},
        {Json(std::string(65, 'x')), "a long string"},
        {Json::array({1, 2}), "a list"},
        {Json::object({{"a", 1}}), "an object"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(describeJsonValue(value), expected);
    }
}

// The text is refused before parsing when it nests too deeply; brackets
// inside strings do not count.
TEST(ParseJsoncLimits, RefusesNestingPastTheLimitAndNumbersPastDouble) {
    // Builds text nested exactly `levels` deep: that many '[' followed by as many ']'.
    auto nested = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    // Exactly the limit is accepted, and 1000 '[' inside a string value do not count toward it.
    EXPECT_NO_THROW(parseJsonc(nested(kMaxJsonDepth)));
    EXPECT_NO_THROW(parseJsonc(R"({"a": ")" + std::string(1000, '[') + R"("})"));
    // A million levels gives the same row and column as the limit plus one, so the scan stops at
    // the first bracket past the limit. Numbers past the range of a double, such as 1e400 or 1000
    // nines, are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {nested(kMaxJsonDepth + 1), "values nested more than 128 levels deep: row 1, column 128"},
        {nested(1'000'000), "values nested more than 128 levels deep: row 1, column 128"},
        {"{\n  \"a\": " + std::string(200, '{'),
         "values nested more than 128 levels deep: row 2, column 134"},
        {R"({"listen_port": 1e400})", "a number too large to decode"},
        {R"([)" + std::string(1000, '9') + "]", "a number too large to decode"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decodeErrorOf([&] { parseJsonc(text); }), expected) << text.substr(0, 40);
    }
}

// The older "address" form of a DNS server: a port that is not a number or
// past 65535 is a configuration error naming the field, not a fault.
TEST(DnsServerAddress, OlderFormsAreReadOrRefused) {
    // An empty `server` marks an address that must be refused; `port` is then unused.
    struct Case {
        const char* address;
        const char* server;  // "" when refused
        std::uint16_t port;
    };
    const Case cases[] = {
        {"1.2.3.4", "1.2.3.4", 53},    {"tcp://1.2.3.4:5353", "1.2.3.4", 5353},
        {"udp://[::1]:54", "::1", 54}, {"udp://[::1]", "::1", 53},
        {"tcp://1.2.3.4:x", "", 0},    {"udp://1.2.3.4:70000", "", 0},
        {"udp://1.2.3.4:", "", 0},     {"udp://[::1", "", 0},
        {"udp://[::1]x", "", 0},
    };
    for (const Case& c : cases) {
        // One server tagged "s", so every error path is dns.servers[0].address.
        const Json document = {{"dns", {{"servers", {{{"tag", "s"}, {"address", c.address}}}}}}};
        std::optional<Options> options;
        const std::string error = decodeErrorOf([&] { options = decodeOptionsJson(document); });
        if (*c.server == '\0') {
            EXPECT_EQ(error, "dns.servers[0].address: invalid address") << c.address;
            continue;
        }
        // ASSERT stops this case before `options` is dereferenced when decoding failed.
        ASSERT_EQ(error, "") << c.address;
        EXPECT_EQ(options->dns.servers[0].server, c.server) << c.address;
        EXPECT_EQ(options->dns.servers[0].serverPort, c.port) << c.address;
    }
}

}  // namespace
}  // namespace kenvor::proxy::test
