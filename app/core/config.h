#pragma once

#include <QMap>
#include <QString>
#include <QUrl>

namespace kenvor {

// Where the service lives: its web origin (set when the client is built) and
// the addresses built on it.
class AppConfig {
public:
    AppConfig() = delete;

    // The service's web origin, without a trailing slash.
    static QString webOrigin();

#ifdef KENVOR_DEV_OPTIONS
    // Points the client at another service (--service-origin, tests). Only in
    // builds with development options.
    static void setWebOrigin(const QString& origin);
#endif

    static constexpr const char* kApiPrefix = "/api/v1";

    // The address of an API call; `path` begins with "/". A non-empty `query`
    // replaces the address's query.
    static QUrl api(const QString& path, const QMap<QString, QString>& query = {});

    // The browser hand-off page that opens the purchase page signed in.
    static QString handoffUrl(const QString& ticket);

    // Pages opened in the browser.
    static QString purchaseUrl() {
        return webOrigin() + QStringLiteral("/console/purchase");
    }
    static QString termsUrl() {
        return webOrigin() + QStringLiteral("/legal/terms");
    }
    static QString privacyUrl() {
        return webOrigin() + QStringLiteral("/legal/privacy");
    }
    static QString helpUrl() {
        return webOrigin() + QStringLiteral("/help");
    }
};

}  // namespace kenvor
