#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

namespace kenvor {

// The key-value preferences store: text, boolean and list-of-text values under
// the keys the rest of the client names. A missing key reads as absent.
class Prefs {
public:
    Prefs();

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;

    void setString(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setStringList(const QString& key, const QStringList& value);
    void remove(const QString& key);

    // Writes pending changes to disk and reports whether that worked.
    bool sync();

private:
    mutable QSettings _settings;
};

}  // namespace kenvor
