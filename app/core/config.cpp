/*
 * Builds service addresses from one web origin held in a function-local static. It starts from the
 * build-time origin and can be replaced only in development builds; both paths strip trailing
 * slashes.
 */
#include "app/core/config.h"

namespace kenvor {

namespace {

QString withoutTrailingSlash(QString origin) {
    while (origin.endsWith(QLatin1Char('/'))) {
        origin.chop(1);
    }
    return origin;
}

QString& currentOrigin() {
    static QString origin = withoutTrailingSlash(QStringLiteral(KENVOR_WEB_ORIGIN));
    return origin;
}

QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

}  // namespace

QString AppConfig::webOrigin() {
    return currentOrigin();
}

#ifdef KENVOR_DEV_OPTIONS
void AppConfig::setWebOrigin(const QString& origin) {
    currentOrigin() = withoutTrailingSlash(origin);
}
#endif

QUrl AppConfig::api(const QString& path, const QMap<QString, QString>& query) {
    QUrl url(webOrigin() + QLatin1String(kApiPrefix) + path);
    if (!query.isEmpty()) {
        QStringList pairs;
        for (auto it = query.cbegin(); it != query.cend(); ++it) {
            // Keys and values are percent-encoded, and QMap iterates in key order, so {b: "1", a:
            // "x y"} gives "a=x%20y&b=1".
            pairs.append(encoded(it.key()) + QLatin1Char('=') + encoded(it.value()));
        }
        // The text is already encoded, so strict mode keeps it as given.
        url.setQuery(pairs.join(QLatin1Char('&')), QUrl::StrictMode);
    }
    return url;
}

QString AppConfig::handoffUrl(const QString& ticket) {
    return webOrigin() + QStringLiteral("/auth/handoff?ticket=") + encoded(ticket) +
           QStringLiteral("&next=") + encoded(QStringLiteral("/console/purchase"));
}

}  // namespace kenvor
