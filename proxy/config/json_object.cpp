/*
 * Typed reading of configuration JSON: JsonObject wraps one object and hands out its members as
 * texts, flags, bounded integers, durations, lists or nested JsonObjects, throwing DecodeError
 * with the member's dotted path when a value has the wrong kind or range. Each accessor goes
 * through raw, which records the key as read; finish then warns about each member never asked for,
 * into a warnings vector that an object shares with all its children. parseDuration turns duration
 * strings into milliseconds, and jsonKind and describeJsonValue word the error messages. A
 * JsonObject keeps a pointer to its value, which must outlive it.
 */
#include "proxy/config/json_object.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "proxy/box.h"

namespace kenvor::proxy {

namespace {

// Static, so the pointer a JsonObject keeps to it for a null or absent object stays valid.
const Json kEmptyObject = Json::object();

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // A bare "0" is the only number accepted without a unit.
    if (text == "0") {
        return std::chrono::milliseconds(0);
    }
    // Beyond this the total does not fit the milliseconds of a duration.
    constexpr double kLimitMs = 0x1p63;
    double totalMs = 0;
    std::size_t i = 0;
    // Each pass reads one number and its unit: "1h30m" adds 3,600,000 and 1,800,000 for 5,400,000
    // ms, and "1.5s" gives 1500.
    while (i < text.size()) {
        std::size_t start = i;
        while (i < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
            ++i;
        }
        double number = 0;
        const auto [end, status] =
            std::from_chars(text.data() + start, text.data() + i, number, std::chars_format::fixed);
        // Rejects a term with no digits ("ms", or one starting with a sign, which is never
        // consumed) and one the parse did not use up, such as "1.2.3s".
        if (start == i || status != std::errc() || end != text.data() + i) {
            return std::nullopt;
        }
        std::size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) {
            ++i;
        }
        std::string unit = text.substr(unitStart, i - unitStart);
        double scale;
        if (unit == "ns") {
            scale = 1e-6;
        } else if (unit == "us" || unit == "µs") {
            scale = 1e-3;
        } else if (unit == "ms") {
            scale = 1;
        } else if (unit == "s") {
            scale = 1000;
        } else if (unit == "m") {
            scale = 60'000;
        } else if (unit == "h") {
            scale = 3'600'000;
        } else if (unit == "d") {
            scale = 86'400'000;
        } else {
            // An empty unit also lands here, so "5" alone is refused.
            return std::nullopt;
        }
        totalMs += number * scale;
        // Checked after every term, which keeps the final cast to a 64-bit integer defined.
        if (!(totalMs < kLimitMs)) {
            return std::nullopt;
        }
    }
    // Fractions of a millisecond are truncated toward zero: "1500us" gives 1 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(totalMs));
}

std::string jsonKind(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "object";
        case Json::value_t::array:
            return "array";
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        // Signed, unsigned and floating numbers all come here, as do any remaining value types.
        default:
            return "number";
    }
}

JsonObject::JsonObject(const Json& value, std::string path, std::vector<std::string>& warnings)
    : _value(&value), _path(std::move(path)), _warnings(&warnings) {
    // A null value reads as an empty object, so null may stand for an omitted section.
    if (value.is_null()) {
        _value = &kEmptyObject;
    } else if (!value.is_object()) {
        throw DecodeError((_path.empty() ? std::string("document") : _path) +
                          ": json: cannot unmarshal " + jsonKind(value) + " into object");
    }
}

// Paths are dotted: key "port" under path "inbounds[0]" becomes "inbounds[0].port"; at the root
// the key stands alone.
std::string JsonObject::pathOf(const std::string& key) const {
    return _path.empty() ? key : _path + "." + key;
}

bool JsonObject::has(const std::string& key) const {
    auto it = _value->find(key);
    // Unlike raw, this does not mark the key as read.
    return it != _value->end() && !it->is_null();
}

void JsonObject::fail(const std::string& key, const std::string& message) const {
    throw DecodeError(pathOf(key) + ": " + message);
}

const Json* JsonObject::raw(const std::string& key) {
    // The key counts as read even when absent or null, so finish never warns about it.
    _read.insert(key);
    auto it = _value->find(key);
    if (it == _value->end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string describeJsonValue(const Json& value) {
    constexpr std::size_t kQuotedBytes = 64;
    switch (value.type()) {
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Texts over 64 bytes are not quoted, so the message length does not depend on them.
            return text.size() <= kQuotedBytes ? "\"" + text + "\"" : "a long string";
        }
        default:
            return value.dump();
    }
}

std::string JsonObject::text(const std::string& key, const std::string& fallback) {
    const Json* value = raw(key);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_string()) {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into string");
    }
    return value->get<std::string>();
}

bool JsonObject::flag(const std::string& key, bool fallback) {
    const Json* value = raw(key);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_boolean()) {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into bool");
    }
    return value->get<bool>();
}

std::int64_t JsonObject::integer(const std::string& key, std::int64_t fallback, std::int64_t min,
                                 std::int64_t max) {
    const Json* value = raw(key);
    if (value == nullptr) {
        return fallback;
    }
    auto outOfRange = [&] {
        fail(key, "value " + describeJsonValue(*value) + " out of range " + std::to_string(min) +
                      " to " + std::to_string(max));
    };
    std::int64_t number = 0;
    if (value->is_number_unsigned()) {
        // Compared as unsigned before the cast, since values above the int64 maximum would wrap
        // negative; 18446744073709551615 with max 65535 is reported out of range.
        if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) {
            outOfRange();
        }
        number = static_cast<std::int64_t>(value->get<std::uint64_t>());
    } else if (value->is_number_integer()) {
        number = value->get<std::int64_t>();
    } else if (value->is_number_float()) {
        const double real = value->get<double>();
        // A float with an integral value such as 3.0 is accepted as 3; 3.5 is refused.
        if (real != std::trunc(real)) {
            fail(key, "json: cannot unmarshal number into integer");
        }
        // Checked before the conversion, which is undefined outside the 64-bit range.
        if (!(real >= -0x1p63 && real < 0x1p63)) {
            outOfRange();
        }
        number = static_cast<std::int64_t>(real);
    } else {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into integer");
    }
    // All three number kinds meet the caller's bounds here.
    if (number < min || number > max) {
        outOfRange();
    }
    return number;
}

std::vector<std::string> JsonObject::textList(const std::string& key) {
    const Json* value = raw(key);
    std::vector<std::string> out;
    if (value == nullptr) {
        return out;
    }
    if (value->is_string()) {
        out.push_back(value->get<std::string>());
        return out;
    }
    if (!value->is_array()) {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into list of strings");
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
        const Json& item = (*value)[i];
        if (!item.is_string()) {
            // An element's error names it by index, as in "servers[2]".
            fail(key + "[" + std::to_string(i) + "]",
                 "json: cannot unmarshal " + jsonKind(item) + " into string");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::chrono::milliseconds JsonObject::duration(const std::string& key,
                                               std::chrono::milliseconds fallback) {
    const Json* value = raw(key);
    if (value == nullptr) {
        return fallback;
    }
    if (!value->is_string()) {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into duration");
    }
    auto parsed = parseDuration(value->get<std::string>());
    if (!parsed) {
        fail(key, "invalid duration: " + value->get<std::string>());
    }
    return *parsed;
}

JsonObject JsonObject::object(const std::string& key) {
    const Json* value = raw(key);
    // An absent or null member yields an empty object that still carries the member's path.
    return JsonObject(value == nullptr ? kEmptyObject : *value, pathOf(key), *_warnings);
}

std::vector<std::pair<const Json*, std::string>> JsonObject::list(const std::string& key) {
    const Json* value = raw(key);
    std::vector<std::pair<const Json*, std::string>> out;
    if (value == nullptr) {
        return out;
    }
    if (!value->is_array()) {
        fail(key, "json: cannot unmarshal " + jsonKind(*value) + " into list");
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
        // Each element is paired with the member's path plus its index, so the caller can build
        // child objects that report exact paths.
        out.emplace_back(&(*value)[i], pathOf(key) + "[" + std::to_string(i) + "]");
    }
    return out;
}

void JsonObject::finish() {
    // Keys are visited in document order because Json is ordered_json; each unread one adds
    // "unknown field <path> ignored".
    for (const auto& [key, value] : _value->items()) {
        if (!_read.contains(key)) {
            _warnings->push_back("unknown field " + pathOf(key) + " ignored");
        }
    }
}

}  // namespace kenvor::proxy
