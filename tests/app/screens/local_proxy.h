#pragma once

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace kenvor::test {

// The port of the "mixed" inbound in the configuration the client wrote last;
// 0 when there is none.
inline int localProxyPort() {
    QFile file(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
               QStringLiteral("/config.json"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QJsonArray inbounds = QJsonDocument::fromJson(file.readAll())
                                    .object()
                                    .value(QStringLiteral("inbounds"))
                                    .toArray();
    for (const QJsonValue inbound : inbounds) {
        if (inbound.toObject().value(QStringLiteral("type")).toString() == QStringLiteral("mixed"))
            return inbound.toObject().value(QStringLiteral("listen_port")).toInt();
    }
    return 0;
}

// curl's arguments for a GET of the reference service's demo site by its
// name through the client's local proxy, as a browser set to the proxy does.
inline QStringList demoSiteThroughProxy(int servicePort, const QString& path) {
    return {QStringLiteral("-sf"),
            QStringLiteral("--max-time"),
            QStringLiteral("40"),
            QStringLiteral("-x"),
            QStringLiteral("socks5h://127.0.0.1:%1").arg(localProxyPort()),
            QStringLiteral("http://media.kenvor.test:%1%2").arg(servicePort).arg(path)};
}

}  // namespace kenvor::test
