#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "app/models/json_reader.h"

namespace kenvor {

// Where the proxy core's control API listens and the secret it expects.
struct ClashApiEndpoint {
    QString host;
    int port = 0;
    QString secret;

    // "http://host:port", without a trailing slash.
    QString base() const;
};

// Which member the "proxy" selector uses, and, when that member is itself a
// group, which member that group uses now.
struct ProxySelection {
    QString selected;
    std::optional<QString> resolved;
};

// One open connection as the control API reports it.
struct ClashConnection {
    QString id;
    qint64 upload = 0;
    qint64 download = 0;
    bool proxied = false;  // leaves through an outbound other than "direct"

    // Absent for an entry without an id; throws DecodeError for a value of the
    // wrong kind.
    static std::optional<ClashConnection> fromJson(const Json& value);
};

// Bytes that proxied connections sent and received since the meter was made.
class ProxiedTrafficMeter {
public:
    void update(const QList<ClashConnection>& connections);

    qint64 upTotal() const { return _upTotal; }
    qint64 downTotal() const { return _downTotal; }

private:
    QHash<QString, std::pair<qint64, qint64>> _last;
    qint64 _upTotal = 0;
    qint64 _downTotal = 0;
};

// The proxy core's control API. Callers hold the client through a shared_ptr
// and keep a copy across each awaited call, so a backend that releases it
// meanwhile does not pull it away under a running request.
class ClashApiClient : public std::enable_shared_from_this<ClashApiClient> {
public:
    explicit ClashApiClient(ClashApiEndpoint endpoint);
    ~ClashApiClient();

    const ClashApiEndpoint& endpoint() const { return _endpoint; }

    // True when the version resource answers 200 within 2 seconds.
    QCoro::Task<bool> ready();
    // The "proxy" selector's choice, or absent on any failure (3 s).
    QCoro::Task<std::optional<ProxySelection>> selection();
    // Makes the "proxy" selector use `name`; true for a 2xx answer (3 s).
    QCoro::Task<bool> selectNode(QString name);
    // The proxied (upload, download) totals after updating the meter; absent for
    // a status other than 200. Raises on a timeout, a transport error or a
    // malformed reply (3 s).
    QCoro::Task<std::optional<std::pair<qint64, qint64>>> proxiedTotals();

    // Closes the HTTP client; requests in flight fail.
    void dispose();

private:
    struct _Reply {
        int status = 0;
        QByteArray body;
    };

    // One request within `limit`; throws TransportError when no answer came in
    // time, the exchange failed or the client is closed.
    // `body` goes out as JSON.
    QCoro::Task<_Reply> _send(QByteArray method, QString path, std::chrono::milliseconds limit,
                              std::optional<Json> body = std::nullopt);

    ClashApiEndpoint _endpoint;
    std::unique_ptr<QNetworkAccessManager> _http;
    ProxiedTrafficMeter _meter;
    bool _closed = false;
};

}  // namespace kenvor
