/*
 * Talks to the proxy core's HTTP control API on loopback and turns its JSON replies into the
 * selector's choice and running totals of proxied traffic. Every request goes through _send, which
 * attaches the bearer secret, enforces a time limit and throws TransportError when no HTTP status
 * came back. ready, selection and selectNode turn every exception into false or absent, while
 * proxiedTotals lets exceptions reach its caller. ProxiedTrafficMeter keeps per-connection
 * counters between polls, so the totals keep growing after connections close. After dispose, every
 * new request fails at once.
 */
#include "app/tunnel/clash_api_client.h"

#include <QCoroNetworkReply>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QUrl>

#include "app/core/api_client.h"
#include "app/tunnel/nodes.h"

namespace kenvor {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kReadyLimit = seconds(2);
constexpr milliseconds kRequestLimit = seconds(3);
constexpr int kOk = 200;
constexpr char kDirectTag[] = "direct";

// The body as a JSON object; DecodeError for anything else.
Json objectBody(const QByteArray& body) {
    // Parsing with exceptions turned off yields a discarded value for malformed text, so bad JSON
    // and a non-object both end in the same DecodeError.
    Json decoded = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
    if (decoded.is_discarded() || !decoded.is_object()) {
        throw DecodeError("", "expected a JSON object");
    }
    return decoded;
}

// The "/proxies" reply read as the "proxy" selector's choice; throws
// DecodeError for a value of the wrong kind.
std::optional<ProxySelection> selectionOf(const Json& reply) {
    const Json* proxies = objectMember(reply, "proxies");
    const Json* group =
        proxies == nullptr ? nullptr : objectMember(*proxies, kProxySelectorTag.data());
    if (group == nullptr) {
        return std::nullopt;
    }
    ProxySelection selection;
    // A selector without a text "now" is read as the automatic node. That member's own "now", if
    // it has one, becomes resolved: for example, now "auto" whose entry has now "nodeA" gives
    // selected "auto" and resolved "nodeA".
    selection.selected = JsonReader(*group).string("now", kAutoNodeTag);
    const std::string memberName = selection.selected.toStdString();
    if (const Json* selected = member(*proxies, memberName.c_str())) {
        if (!selected->is_object()) {
            throw DecodeError(".proxies." + memberName, "expected object");
        }
        if (const std::optional<std::string> now = textMember(*selected, "now")) {
            selection.resolved = QString::fromStdString(*now);
        }
    }
    return selection;
}

// The "/connections" reply read as connections; throws DecodeError for a
// value of the wrong kind.
QList<ClashConnection> connectionsOf(const Json& reply) {
    QList<ClashConnection> connections;
    const Json* list = member(reply, "connections");
    if (list == nullptr) {
        return connections;
    }
    if (!list->is_array()) {
        throw DecodeError(".connections", "expected array");
    }
    // Entries that are not objects are skipped. A DecodeError from an object entry is rethrown
    // with its index prefixed, such as ".connections[3]", so the error names the exact entry.
    for (std::size_t index = 0; index < list->size(); ++index) {
        const Json& entry = (*list)[index];
        if (!entry.is_object()) {
            continue;
        }
        try {
            if (std::optional<ClashConnection> connection = ClashConnection::fromJson(entry)) {
                connections.append(std::move(*connection));
            }
        } catch (const DecodeError& error) {
            throw error.within(".connections[" + std::to_string(index) + "]");
        }
    }
    return connections;
}

}  // namespace

QString ClashApiEndpoint::base() const {
    return QStringLiteral("http://%1:%2").arg(host).arg(port);
}

std::optional<ClashConnection> ClashConnection::fromJson(const Json& value) {
    const JsonReader reader(value);
    const QString id = reader.string("id");
    if (id.isEmpty()) {
        return std::nullopt;
    }
    QString first;
    // Only the first text entry of "chains" decides the route. A connection with no chains, or
    // whose first chain is "direct" in any letter case, counts as not proxied.
    if (const Json* chains = reader.find("chains"); chains != nullptr && chains->is_array()) {
        for (const Json& chain : *chains) {
            if (chain.is_string()) {
                first = textOf(chain);
                break;
            }
        }
    }
    ClashConnection connection;
    connection.id = id;
    connection.upload = reader.number("upload", 0);
    connection.download = reader.number("download", 0);
    connection.proxied = !first.isEmpty() && first.toLower() != QLatin1String(kDirectTag);
    return connection;
}

void ProxiedTrafficMeter::update(const QList<ClashConnection>& connections) {
    QSet<QString> seen;
    for (const ClashConnection& connection : connections) {
        if (!connection.proxied) {
            continue;
        }
        seen.insert(connection.id);
        // A connection seen for the first time counts from zero, so its whole current upload and
        // download is added. For example, a connection last seen at 1000 bytes up and now at 1500
        // adds 500.
        const auto [lastUp, lastDown] = _last.value(connection.id, {0, 0});
        // A counter that went backwards adds nothing.
        _upTotal += std::max<qint64>(connection.upload - lastUp, 0);
        _downTotal += std::max<qint64>(connection.download - lastDown, 0);
        _last.insert(connection.id, {connection.upload, connection.download});
    }
    // Dropping ids absent from this poll keeps the map limited to open connections; the bytes
    // already counted for them stay in the totals.
    _last.removeIf([&seen](const auto& entry) { return !seen.contains(entry.key()); });
}

ClashApiClient::ClashApiClient(ClashApiEndpoint endpoint)
    : _endpoint(std::move(endpoint)), _http(std::make_unique<QNetworkAccessManager>()) {
    // The control API is on the loopback interface: never ask a proxy for it.
    _http->setProxy(QNetworkProxy::NoProxy);
}

ClashApiClient::~ClashApiClient() = default;

QCoro::Task<bool> ClashApiClient::ready() {
    // The strong reference lives for the whole coroutine, which keeps the client alive across the
    // awaited request even if its owners release it meanwhile.
    const auto self = weak_from_this().lock();
    try {
        const _Reply reply = co_await _send("GET", QStringLiteral("/version"), kReadyLimit);
        co_return reply.status == kOk;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<std::optional<ProxySelection>> ClashApiClient::selection() {
    const auto self = weak_from_this().lock();
    try {
        const _Reply reply = co_await _send("GET", QStringLiteral("/proxies"), kRequestLimit);
        if (reply.status != kOk) {
            co_return std::nullopt;
        }
        co_return selectionOf(objectBody(reply.body));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ClashApiClient::selectNode(QString name) {
    const auto self = weak_from_this().lock();
    std::optional<Json> body = Json::object();
    (*body)["name"] = name.toStdString();
    const QString path = QStringLiteral("/proxies/") + kProxySelectorTag;
    try {
        const _Reply reply = co_await _send("PUT", path, kRequestLimit, std::move(body));
        // Any status from 200 to 299 counts here, while the GET requests accept only 200.
        co_return reply.status >= 200 && reply.status <= 299;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<std::optional<std::pair<qint64, qint64>>> ClashApiClient::proxiedTotals() {
    const auto self = weak_from_this().lock();
    // This call sits outside any try block, so a timeout, a transport failure or a DecodeError
    // from the body reaches the caller. The meter changes only after the whole reply has been
    // parsed.
    const _Reply reply = co_await _send("GET", QStringLiteral("/connections"), kRequestLimit);
    if (reply.status != kOk) {
        co_return std::nullopt;
    }
    _meter.update(connectionsOf(objectBody(reply.body)));
    co_return std::pair{_meter.upTotal(), _meter.downTotal()};
}

void ClashApiClient::dispose() {
    // Aborted requests resume their callers, which may release the last owner.
    const auto self = weak_from_this().lock();
    _closed = true;
    // Replies in flight are children of the access manager, so aborting each one lets its waiting
    // _send resume and throw. _closed is already set, so no new request can start.
    for (QNetworkReply* reply : _http->findChildren<QNetworkReply*>()) {
        reply->abort();
    }
    _http->clearConnectionCache();
}

QCoro::Task<ClashApiClient::_Reply> ClashApiClient::_send(QByteArray method, QString path,
                                                          milliseconds limit,
                                                          std::optional<Json> body) {
    if (_closed) {
        throw TransportError(QNetworkReply::OperationCanceledError,
                             QStringLiteral("the control API client is closed"));
    }
    QNetworkRequest request(QUrl(_endpoint.base() + path));
    request.setRawHeader("Authorization", "Bearer " + _endpoint.secret.toUtf8());
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/json"));
        payload = QByteArray::fromStdString(body->dump());
    }
    QNetworkReply* reply =
        method == "GET" ? _http->get(request) : _http->sendCustomRequest(request, method, payload);
    // deleteLater runs on every exit from the coroutine, including the throws below, and leaves
    // the actual deletion to the event loop.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    auto waiter = qCoro(reply);
    const bool finished = co_await waiter.waitForFinished(limit);
    if (!finished) {
        reply->abort();
        throw TransportError(
            QNetworkReply::TimeoutError,
            QStringLiteral("the control API did not answer within %1 ms").arg(limit.count()));
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An invalid status means the exchange failed below HTTP, for example a refused connection or
    // an aborted reply. Any real status, even an error status, is returned for the caller to
    // judge.
    if (!status.isValid()) {
        throw TransportError(reply->error(), reply->errorString());
    }
    co_return _Reply{status.toInt(), reply->readAll()};
}

}  // namespace kenvor
