#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/models/selector_tags.h"

namespace kenvor {

// Every preference of the client, declared once:
//   PREF(type, getter, setter, key, value when absent, sensitive)
// An optional type is absent until set; setting it to none removes the key.
// A sensitive value never reaches a log.
#define KENVOR_PREFERENCES(PREF)                                                                   \
    PREF(QString, locale, setLocale, "kenvor.locale", QString(), false)                            \
    PREF(std::optional<QString>, closeAction, setCloseAction, "kenvor.closeAction", std::nullopt,  \
         false)                                                                                    \
    PREF(QString, deviceId, setDeviceId, "kn_device_id", QString(), true)                          \
    PREF(QStringList, favNodes, setFavNodes, "kenvor.favNodes", QStringList(), false)              \
    PREF(QString, preferredNode, setPreferredNode, "kenvor.preferredNode", kAutoNodeTag, false)    \
    PREF(QString, routingMode, setRoutingMode, "kenvor.routingMode", QStringLiteral("app"), false) \
    PREF(std::optional<QStringList>, routeCategories, setRouteCategories,                          \
         "kenvor.routeCategories", std::nullopt, false)                                            \
    PREF(bool, bypassLan, setBypassLan, "kenvor.bypassLan", true, false)                           \
    PREF(bool, connectOnLaunch, setConnectOnLaunch, "kenvor.connectOnLaunch", false, false)        \
    PREF(std::optional<QString>, customDns, setCustomDns, "kenvor.customDns", std::nullopt, false)

// The preferences store, read and written through the typed members the list
// above declares. A key that is absent, or holds a value of another type,
// reads as its declared value. Each setter writes through to disk, logs the
// change ("[prefs] key ← value") and answers whether the write took.
class Prefs {
public:
    Prefs();

#define KENVOR_DECLARE_PREF(type, getter, setter, key, fallback, sensitive) \
    type getter() const;                                                    \
    bool setter(const type& value);
    KENVOR_PREFERENCES(KENVOR_DECLARE_PREF)
#undef KENVOR_DECLARE_PREF

private:
    template <typename T>
    T _read(const char* key, const T& fallback) const;
    template <typename T>
    bool _write(const char* key, const T& value, bool sensitive);

    mutable QSettings _settings;
};

}  // namespace kenvor
