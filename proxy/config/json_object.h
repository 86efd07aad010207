#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kenvor::proxy {

using Json = nlohmann::ordered_json;

// Parses a duration such as "300ms", "5m", "1h30m" or "1d".
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text);

// Reads the members of one JSON object of the configuration, naming the JSON
// path of a value of the wrong type in the DecodeError it throws, and
// remembering which keys were read so that the rest can be reported as unknown.
class JsonObject {
public:
    JsonObject(const Json& value, std::string path, std::vector<std::string>& warnings);

    const std::string& path() const { return _path; }
    std::string pathOf(const std::string& key) const;
    bool has(const std::string& key) const;
    // The raw value (marked as read), or nullptr when absent or null.
    const Json* raw(const std::string& key);

    std::string text(const std::string& key, const std::string& fallback = "");
    bool flag(const std::string& key, bool fallback = false);
    std::int64_t integer(const std::string& key, std::int64_t fallback, std::int64_t min,
                         std::int64_t max);
    std::uint16_t port(const std::string& key) {
        return static_cast<std::uint16_t>(integer(key, 0, 0, 65535));
    }
    // A list of texts; a single text counts as a list of one.
    std::vector<std::string> textList(const std::string& key);
    std::chrono::milliseconds duration(const std::string& key, std::chrono::milliseconds fallback);
    // Another object of the same document, reporting to the same warnings.
    JsonObject child(const Json& value, std::string path) const {
        return JsonObject(value, std::move(path), *_warnings);
    }
    // A nested object (empty when absent).
    JsonObject object(const std::string& key);
    // The elements of a list, each with its path.
    std::vector<std::pair<const Json*, std::string>> list(const std::string& key);

    // Warns about every key that was never read.
    void finish();

    [[noreturn]] void fail(const std::string& key, const std::string& message) const;

private:
    const Json* _value;
    std::string _path;
    std::vector<std::string>* _warnings;
    std::set<std::string> _read;
};

// "cannot unmarshal string into number" style description of a JSON value kind.
std::string jsonKind(const Json& value);

// A value as an error message may show it: a number, true, false or null as
// written, a short text in quotes, anything else by its kind only ("a long
// string", "an object", "a list"), so that a message never grows with the
// value nor walks into its nesting.
std::string describeJsonValue(const Json& value);

}  // namespace kenvor::proxy
