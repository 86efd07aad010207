/*
 * Implements the typed preferences store over QSettings in the native format and user scope. Every
 * getter that KENVOR_PREFERENCES expands calls _read, which decodes the stored QVariant as the
 * declared type (the element type for an optional preference) and falls back to the declared value
 * when decoding yields none. Every setter calls _write, which stores or removes the key, syncs at
 * once, checks the status and logs one line, with the value hidden for sensitive keys. Decoding is
 * strict: a value of an unexpected type reads as absent and is not converted.
 */
#include "app/core/prefs.h"

#include <QDebug>

namespace kenvor {

namespace {

// The stored value as T, or none when it is absent or of another type.
template <typename T>
std::optional<T> decode(const QSettings& settings, const QString& key);

// Only an actual string counts: a number stored under a text key reads as absent, so the getter
// returns its fallback.
template <>
std::optional<QString> decode(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (!value.isValid() || value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

template <>
std::optional<bool> decode(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    // The native format stores booleans as the texts "true" and "false".
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == u"true") {
            return true;
        }
        if (value.toString() == u"false") {
            return false;
        }
    }
    return std::nullopt;
}

// A key that is present but holds some other type, such as a number, gives none, so the getter
// returns its fallback.
template <>
std::optional<QStringList> decode(const QSettings& settings, const QString& key) {
    const QVariant value = settings.value(key);
    if (!value.isValid()) {
        // The native format writes an empty list as "@Invalid()", which reads
        // back as no value although the key is there.
        return settings.contains(key) ? std::optional<QStringList>(QStringList()) : std::nullopt;
    }
    switch (value.typeId()) {
        case QMetaType::QStringList:
            return value.toStringList();
        // A list of one element comes back as plain text from the native format.
        case QMetaType::QString:
            return QStringList{value.toString()};
        case QMetaType::QVariantList:
            return value.toStringList();
        default:
            return std::nullopt;
    }
}

// Maps std::optional<T> to T so that _read decodes the element type, while plain types pass
// unchanged: std::optional<QStringList> decodes as QStringList.
template <typename T>
struct Unwrapped {
    using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

QString logText(const QString& value) {
    return value;
}
QString logText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}
QString logText(const QStringList& value) {
    return u'[' + value.join(QStringLiteral(", ")) + u']';
}

// An empty optional logs as "(removed)", matching the removal that store performs for it.
template <typename T>
QString logText(const std::optional<T>& value) {
    return value ? logText(*value) : QStringLiteral("(removed)");
}

template <typename T>
void store(QSettings& settings, const QString& key, const T& value) {
    settings.setValue(key, value);
}

// Chosen over the generic store for optional preferences. None removes the key, so the next read
// sees absence and returns std::nullopt rather than a stored empty value.
template <typename T>
void store(QSettings& settings, const QString& key, const std::optional<T>& value) {
    if (value) {
        settings.setValue(key, *value);
    } else {
        settings.remove(key);
    }
}

}  // namespace

Prefs::Prefs() : _settings(QSettings::NativeFormat, QSettings::UserScope, "Kenvor", "Kenvor") {}

template <typename T>
T Prefs::_read(const char* key, const T& fallback) const {
    const auto stored = decode<typename Unwrapped<T>::type>(_settings, QLatin1String(key));
    // T(*stored) wraps the decoded element back into an optional when T is one. For example, a
    // routeCategories value stored as the plain text "a" reads as std::optional{QStringList{"a"}}.
    return stored ? T(*stored) : fallback;
}

template <typename T>
bool Prefs::_write(const char* key, const T& value, bool sensitive) {
    store(_settings, QLatin1String(key), value);
    // Syncing before reading the status makes a failed write to disk show up here, so the setter
    // can report it.
    _settings.sync();
    const bool stored = _settings.status() == QSettings::NoError;
    QString line = QStringLiteral("[prefs] %1 ← %2")
                       .arg(QLatin1String(key),
                            sensitive ? QStringLiteral("(hidden)") : logText(value));
    if (!stored) {
        line += QStringLiteral(" (not saved)");
    }
    qDebug().noquote() << line;
    return stored;
}

// Expands each PREF row into the getter and setter that the header declares, passing the key,
// fallback and sensitivity through to _read and _write.
#define KENVOR_DEFINE_PREF(type, getter, setter, key, fallback, sensitive) \
    type Prefs::getter() const {                                           \
        return _read<type>(key, fallback);                                 \
    }                                                                      \
    bool Prefs::setter(const type& value) {                                \
        return _write(key, value, sensitive);                              \
    }
KENVOR_PREFERENCES(KENVOR_DEFINE_PREF)
#undef KENVOR_DEFINE_PREF

}  // namespace kenvor
