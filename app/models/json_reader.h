#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kenvor {

using Json = nlohmann::ordered_json;

// A value from the service that does not have the shape the client needs. The
// message names where the value sits, e.g. "$.items[2].title: expected string".
class DecodeError : public std::runtime_error {
public:
    // `path` is relative to the decoded value: "" for the value itself,
    // ".title", "[2].title", ...
    DecodeError(std::string path, std::string problem);

    const std::string& path() const { return _path; }
    const std::string& problem() const { return _problem; }

    // The same error as seen from the enclosing value; `step` is ".key" or "[index]".
    DecodeError within(const std::string& step) const;

private:
    std::string _path;
    std::string _problem;
};

// Reads the members of one JSON object with the decoding rules of the service's
// records: a default applies when a key is absent or null, a present value of
// the wrong type is a DecodeError naming the key.
class JsonReader {
public:
    // Throws DecodeError when `value` is not an object.
    explicit JsonReader(const Json& value);

    QString requiredString(const char* key) const;
    std::optional<QString> optionalString(const char* key) const;
    QString string(const char* key, const QString& fallback = {}) const;
    bool boolean(const char* key, bool fallback) const;
    qint64 integer(const char* key, qint64 fallback) const;
    std::optional<qint64> optionalInteger(const char* key) const;
    // Any JSON number, truncated towards zero.
    qint64 number(const char* key, qint64 fallback) const;
    std::optional<qint64> optionalNumber(const char* key) const;
    // An absent-or-list value whose every item is a text.
    QStringList stringList(const char* key) const;

    // A required member object decoded by T::fromJson.
    template <typename T>
    T object(const char* key) const {
        const Json* value = find(key);
        if (value == nullptr) {
            throw DecodeError(step(key), "missing");
        }
        return nested<T>(key, *value);
    }

    // A member object decoded by T::fromJson; an empty object when absent.
    template <typename T>
    T objectOrEmpty(const char* key) const {
        const Json* value = find(key);
        return nested<T>(key, value == nullptr ? Json::object() : *value);
    }

    // A member array of objects decoded by T::fromJson; empty when absent.
    template <typename T>
    QList<T> list(const char* key) const;

    // The member's value; nullptr when it is absent or null.
    const Json* find(const char* key) const;

private:
    static std::string step(const char* key) { return std::string(".") + key; }

    // The member's value (nullptr when absent or null); a DecodeError saying
    // `expected` when `accepts` refuses it.
    const Json* typed(const char* key, bool (Json::*accepts)() const noexcept,
                      const char* expected) const;

    template <typename T>
    static T nested(const char* key, const Json& value) {
        try {
            return T::fromJson(value);
        } catch (const DecodeError& error) {
            throw error.within(step(key));
        }
    }

    const Json& _object;
};

// Lenient look-ups into documents that the client reads or edits without
// insisting on their shape: a member that is absent, null or of another kind
// reads as absent (nullptr), and nothing throws.

// The member `key` when `value` is an object holding it with a non-null value.
const Json* member(const Json& value, const char* key);
Json* member(Json& value, const char* key);
// The member when it is an object.
const Json* objectMember(const Json& value, const char* key);
Json* objectMember(Json& value, const char* key);
// The member when it is a list.
const Json* listMember(const Json& value, const char* key);
Json* listMember(Json& value, const char* key);
// The member when it is a text.
std::optional<std::string> textMember(const Json& value, const char* key);
// `value` is an object whose member `key` is the text `text`.
bool memberEquals(const Json& value, const char* key, std::string_view text);
// `list` is a list holding the text `text`.
bool listHoldsText(const Json& list, std::string_view text);
// A copy of the list under `key`, empty when absent or null; nothing when the
// member is of another kind.
std::optional<Json> listOrEmpty(const Json& value, const char* key);
// The object under `key` of the object `value`, made a new empty one when it
// is absent or of another kind.
Json& objectMemberOrNew(Json& value, const char* key);
// A JSON text as a QString; the value must be a text.
QString textOf(const Json& text);

// A JSON array of objects decoded element by element with T::fromJson, in order.
template <typename T>
QList<T> decodeList(const Json& value) {
    if (!value.is_array()) {
        throw DecodeError("", "expected array");
    }
    QList<T> items;
    items.reserve(static_cast<qsizetype>(value.size()));
    for (std::size_t index = 0; index < value.size(); ++index) {
        try {
            items.append(T::fromJson(value[index]));
        } catch (const DecodeError& error) {
            throw error.within("[" + std::to_string(index) + "]");
        }
    }
    return items;
}

template <typename T>
QList<T> JsonReader::list(const char* key) const {
    const Json* value = find(key);
    if (value == nullptr) {
        return {};
    }
    try {
        return decodeList<T>(*value);
    } catch (const DecodeError& error) {
        throw error.within(step(key));
    }
}

}  // namespace kenvor
