#include "app/core/prefs.h"

namespace kenvor {

Prefs::Prefs() : _settings(QSettings::NativeFormat, QSettings::UserScope, "Kenvor", "Kenvor") {}

std::optional<QString> Prefs::getString(const QString& key) const {
    const QVariant value = _settings.value(key);
    if (!value.isValid() || value.typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<bool> Prefs::getBool(const QString& key) const {
    const QVariant value = _settings.value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    // The native format stores booleans as the texts "true" and "false".
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    const QString text = value.toString();
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    return std::nullopt;
}

std::optional<QStringList> Prefs::getStringList(const QString& key) const {
    const QVariant value = _settings.value(key);
    if (!value.isValid()) {
        // The native format writes an empty list as "@Invalid()", which reads
        // back as no value although the key is there.
        return _settings.contains(key) ? std::optional<QStringList>(QStringList()) : std::nullopt;
    }
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList();
    }
    // A list of one element comes back as plain text from the native format.
    if (value.typeId() == QMetaType::QString) {
        return QStringList{value.toString()};
    }
    if (value.typeId() == QMetaType::QVariantList) {
        return value.toStringList();
    }
    return std::nullopt;
}

void Prefs::setString(const QString& key, const QString& value) {
    _settings.setValue(key, value);
}

void Prefs::setBool(const QString& key, bool value) {
    _settings.setValue(key, value);
}

void Prefs::setStringList(const QString& key, const QStringList& value) {
    _settings.setValue(key, value);
}

void Prefs::remove(const QString& key) {
    _settings.remove(key);
}

bool Prefs::sync() {
    _settings.sync();
    return _settings.status() == QSettings::NoError;
}

}  // namespace kenvor
