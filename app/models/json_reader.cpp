/*
 * Offers two ways to read service JSON. The free functions built on member() are lenient: an
 * absent or null member, or one of another kind, reads as nothing, and they throw no DecodeError.
 * JsonReader wraps one object under the same absent-or-null rule, but a present value of the wrong
 * kind throws a DecodeError naming its key. As nested decoders rethrow through within(), each
 * level prefixes its step, so the final message locates the value from the outermost record.
 * Numbers pass through truncated(), which clamps them into qint64.
 */
#include "app/models/json_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kenvor {

// The message is "$" plus path, a colon and the problem: path "[2].title" with "expected string"
// gives "$[2].title: expected string".
DecodeError::DecodeError(std::string path, std::string problem)
    : std::runtime_error("$" + path + ": " + problem),
      _path(std::move(path)),
      _problem(std::move(problem)) {}

DecodeError DecodeError::within(const std::string& step) const {
    // Prepends the enclosing step: ".title" seen within "[2]" becomes "[2].title", and the path
    // grows outward one level per rethrow.
    return DecodeError(step + _path, _problem);
}

// A null member counts as absent, and a non-object value yields nullptr instead of an error.
const Json* member(const Json& value, const char* key) {
    if (!value.is_object()) {
        return nullptr;
    }
    const auto it = value.find(key);
    return it == value.end() || it->is_null() ? nullptr : &*it;
}

Json* member(Json& value, const char* key) {
    // The const_cast is sound because `value` itself is non-const here; it lets both overloads
    // share one implementation.
    return const_cast<Json*>(member(std::as_const(value), key));
}

const Json* objectMember(const Json& value, const char* key) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_object() ? found : nullptr;
}

Json* objectMember(Json& value, const char* key) {
    return const_cast<Json*>(objectMember(std::as_const(value), key));
}

const Json* listMember(const Json& value, const char* key) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_array() ? found : nullptr;
}

Json* listMember(Json& value, const char* key) {
    return const_cast<Json*>(listMember(std::as_const(value), key));
}

std::optional<std::string> textMember(const Json& value, const char* key) {
    const Json* found = member(value, key);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool memberEquals(const Json& value, const char* key, std::string_view text) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == text;
}

bool listHoldsText(const Json& list, std::string_view text) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& item) {
               return item.is_string() && item.get_ref<const std::string&>() == text;
           });
}

// There are three outcomes: absent or null gives an empty array, another kind gives nullopt, and a
// list gives a copy.
std::optional<Json> listOrEmpty(const Json& value, const char* key) {
    const Json* found = member(value, key);
    if (found == nullptr) {
        return Json::array();
    }
    if (!found->is_array()) {
        return std::nullopt;
    }
    return *found;
}

Json& objectMemberOrNew(Json& value, const char* key) {
    // operator[] inserts the key when it is absent; a present member that is null or of another
    // kind is replaced by an empty object, and its old contents are lost.
    Json& found = value[key];
    if (!found.is_object()) {
        found = Json::object();
    }
    return found;
}

QString textOf(const Json& text) {
    // get<std::string> throws nlohmann's type_error on a non-text value, so callers check the kind
    // first.
    return QString::fromStdString(text.get<std::string>());
}

namespace {

qint64 truncated(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values above the qint64 range clamp: 18446744073709551615 becomes
        // 9223372036854775807.
        return value.is_number_unsigned()
                   ? static_cast<qint64>(std::min<std::uint64_t>(
                         value.get<std::uint64_t>(), std::numeric_limits<qint64>::max()))
                   : value.get<qint64>();
    }
    // Truncates towards zero: 2.9 gives 2 and -2.9 gives -2.
    const double number = std::trunc(value.get<double>());
    constexpr double kMax = static_cast<double>(std::numeric_limits<qint64>::max());
    constexpr double kMin = static_cast<double>(std::numeric_limits<qint64>::min());
    // The double form of the qint64 maximum rounds up to 2^63, which is outside the range, so
    // values from there up are clamped here before the cast.
    if (number >= kMax) {
        return std::numeric_limits<qint64>::max();
    }
    if (number <= kMin) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(number);
}

}  // namespace

JsonReader::JsonReader(const Json& value) : _object(value) {
    if (!value.is_object()) {
        // An empty path, so the enclosing decoders add each step to it.
        throw DecodeError("", "expected object");
    }
}

const Json* JsonReader::find(const char* key) const {
    return member(_object, key);
}

// `accepts` is a member test such as &Json::is_string; an absent or null value passes as nullptr
// without a check.
const Json* JsonReader::typed(const char* key, bool (Json::*accepts)() const noexcept,
                              const char* expected) const {
    const Json* value = find(key);
    if (value != nullptr && !(value->*accepts)()) {
        throw DecodeError(step(key), expected);
    }
    return value;
}

std::optional<QString> JsonReader::optionalString(const char* key) const {
    const Json* value = typed(key, &Json::is_string, "expected string");
    return value == nullptr ? std::nullopt : std::optional(textOf(*value));
}

QString JsonReader::requiredString(const char* key) const {
    // Checked here because optionalString gives nullopt for both absent and null; after this check
    // the dereference is sound, since a wrong kind has already thrown.
    if (find(key) == nullptr) {
        throw DecodeError(step(key), "missing");
    }
    return *optionalString(key);
}

QString JsonReader::string(const char* key, const QString& fallback) const {
    return optionalString(key).value_or(fallback);
}

bool JsonReader::boolean(const char* key, bool fallback) const {
    const Json* value = typed(key, &Json::is_boolean, "expected boolean");
    return value == nullptr ? fallback : value->get<bool>();
}

std::optional<qint64> JsonReader::optionalInteger(const char* key) const {
    // is_number_integer accepts signed and unsigned values but not floats, so 3.0 fails with
    // "expected integer".
    const Json* value = typed(key, &Json::is_number_integer, "expected integer");
    return value == nullptr ? std::nullopt : std::optional(truncated(*value));
}

qint64 JsonReader::integer(const char* key, qint64 fallback) const {
    return optionalInteger(key).value_or(fallback);
}

std::optional<qint64> JsonReader::optionalNumber(const char* key) const {
    // Accepts floats too, which truncated() cuts towards zero.
    const Json* value = typed(key, &Json::is_number, "expected number");
    return value == nullptr ? std::nullopt : std::optional(truncated(*value));
}

qint64 JsonReader::number(const char* key, qint64 fallback) const {
    return optionalNumber(key).value_or(fallback);
}

QStringList JsonReader::stringList(const char* key) const {
    const Json* value = typed(key, &Json::is_array, "expected array");
    if (value == nullptr) {
        return {};
    }
    QStringList items;
    for (std::size_t index = 0; index < value->size(); ++index) {
        const Json& item = (*value)[index];
        if (!item.is_string()) {
            // The path names the item, such as ".tags[1]", followed by "expected string".
            throw DecodeError(step(key) + "[" + std::to_string(index) + "]", "expected string");
        }
        items.append(textOf(item));
    }
    return items;
}

}  // namespace kenvor
