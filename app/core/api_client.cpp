/*
 * Sends JSON requests to the API as QCoro coroutines and keeps the session's token pair. getJson,
 * postJson and deleteJson go through _send, which builds the request in _raw and performs it in
 * _exchange. On a 401 to an authenticated request, _send either refreshes once and retries or ends
 * the session, and _parse turns the reply into JSON or throws ApiError. _refreshInFlight lets
 * concurrent 401s await a single refresh. setTokens saves or clears the pair in the store and
 * reports it through onTokensChanged.
 */
#include "app/core/api_client.h"

#include <QCoroNetworkReply>
#include <QNetworkRequest>

#include "app/core/config.h"
#include "app/core/i18n.h"

namespace kenvor {

namespace {

constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNoContent = 204;

bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

QNetworkRequest jsonRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

QByteArray jsonText(const Json& value) {
    return QByteArray::fromStdString(value.dump());
}

// A text member of an error reply's JSON object.
std::optional<QString> errorMember(const Json& decoded, const char* name) {
    const std::optional<std::string> text = textMember(decoded, name);
    return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}

Json decodeBody(const QByteArray& body) {
    // The last argument false makes invalid text yield a discarded value instead of throwing.
    return Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
}

// The "code" of an error reply; empty when it has none.
QString errorCode(const QByteArray& body) {
    return errorMember(decodeBody(body), "code").value_or(QString());
}

}  // namespace

ApiError::ApiError(QString code, QString message)
    : _code(std::move(code)), _message(std::move(message)), _what(_message.toStdString()) {}

TransportError::TransportError(QNetworkReply::NetworkError error, const QString& text)
    : std::runtime_error(text.toStdString()), _error(error) {}

ApiClient::ApiClient(std::unique_ptr<TokenPersistence> store, QObject* parent)
    : QObject(parent), _store(std::move(store)), _http(new QNetworkAccessManager(this)) {}

ApiClient::~ApiClient() = default;

QCoro::Task<std::optional<Json>> ApiClient::getJson(QString path, bool auth, Query query) {
    co_return co_await _send("GET", std::move(path), auth, std::nullopt, std::move(query));
}

QCoro::Task<std::optional<Json>> ApiClient::postJson(QString path, bool auth,
                                                     std::optional<Json> body) {
    co_return co_await _send("POST", std::move(path), auth, std::move(body), {});
}

QCoro::Task<std::optional<Json>> ApiClient::deleteJson(QString path) {
    co_return co_await _send("DELETE", std::move(path), true, std::nullopt, {});
}

QCoro::Task<> ApiClient::setTokens(std::optional<Tokens> tokens) {
    // A new pair clears _ended, so a later expiry is reported again. The store is cleared when
    // there is no pair or persistence is off.
    _tokens = tokens;
    if (tokens) {
        _ended = false;
    }
    if (!tokens || !_persistTokens) {
        co_await _store->clear();
    } else {
        co_await _store->save(*tokens);
    }
    if (onTokensChanged) {
        onTokensChanged(_tokens);
    }
}

QCoro::Task<> ApiClient::loadPersisted() {
    // This replaces the pair without calling onTokensChanged.
    _tokens = co_await _store->load();
}

void ApiClient::dispose() {
    _disposed = true;
    // Each pending reply is aborted, so the coroutines awaiting them resume, and later exchanges
    // throw.
    for (QNetworkReply* reply : _http->findChildren<QNetworkReply*>()) {
        reply->abort();
    }
}

QCoro::Task<ApiClient::Reply> ApiClient::_exchange(QByteArray method, QNetworkRequest request,
                                                   QByteArray body) {
    if (_disposed) {
        throw TransportError(QNetworkReply::OperationCanceledError,
                             QStringLiteral("the HTTP client is closed"));
    }
    // Any method other than GET and DELETE is sent as a POST with the body.
    QNetworkReply* reply = method == "GET"      ? _http->get(request)
                           : method == "DELETE" ? _http->deleteResource(request)
                                                : _http->post(request, body);
    // The reply is scheduled for deletion on every exit from the coroutine, including the throw
    // below.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(
        reply, [](QNetworkReply* r) { r->deleteLater(); });
    co_await reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status means no response arrived. HTTP error statuses such as 404 are not thrown
    // here; they reach _parse.
    if (!status.isValid()) {
        throw TransportError(reply->error(), reply->errorString());
    }
    co_return Reply{status.toInt(), reply->readAll(), {}};
}

QCoro::Task<ApiClient::Reply> ApiClient::_raw(QByteArray method, QString path, bool auth,
                                              std::optional<Json> body, Query query) {
    QNetworkRequest request = jsonRequest(AppConfig::api(path, query));
    QString sentAccessToken;
    if (auth && _tokens) {
        sentAccessToken = _tokens->accessToken;
        // The sent token is kept so _send can tell whether the pair changed while this request was
        // on its way.
        request.setRawHeader("Authorization", "Bearer " + sentAccessToken.toUtf8());
    }
    // Built apart: g++ 12 destroys a conditional's temporary twice inside co_await.
    QByteArray payload;
    if (body) {
        payload = jsonText(*body);
    }
    Reply reply = co_await _exchange(method, request, payload);
    reply.sentAccessToken = sentAccessToken;
    co_return reply;
}

QCoro::Task<std::optional<Json>> ApiClient::_send(QByteArray method, QString path, bool auth,
                                                  std::optional<Json> body, Query query,
                                                  bool isRetry) {
    const Reply reply = co_await _raw(method, path, auth, body, query);
    // A 401 to an unauthenticated request skips all of this, and _parse throws it as ApiError.
    if (reply.status == kUnauthorized && auth) {
        // A second 401 after a retry, or a 401 with no pair held, ends the session with the
        // reply's code.
        if (isRetry || !_tokens) {
            // Named: g++ 12 destroys a temporary argument of a coroutine twice.
            const QString reason = errorCode(reply.body);
            co_await _endSession(reason);
        } else {
            // A pair renewed while this request was on its way needs no second refresh.
            RefreshOutcome outcome = RefreshOutcome::ok;
            if (_tokens->accessToken == reply.sentAccessToken) {
                outcome = co_await _tryRefresh();
            }
            if (outcome == RefreshOutcome::ok) {
                // isRetry true makes a second 401 end the session instead of refreshing again.
                co_return co_await _send(method, path, auth, body, query, true);
            }
            // A transient outcome keeps the session, and _parse then throws the original 401.
            if (outcome == RefreshOutcome::dead) {
                // The refresh's answer says more than the request's 401.
                const QString reason =
                    _refreshRejection.isEmpty() ? errorCode(reply.body) : _refreshRejection;
                co_await _endSession(reason);
            }
        }
    }
    co_return _parse(reply);
}

std::optional<Json> ApiClient::_parse(const Reply& reply) const {
    // A 204, or an empty body with any 2xx status, yields nullopt; so does a 2xx body that is not
    // JSON.
    if (reply.status == kNoContent || (reply.body.isEmpty() && isSuccess(reply.status))) {
        return std::nullopt;
    }
    Json decoded = decodeBody(reply.body);
    const bool isJson = !reply.body.isEmpty() && !decoded.is_discarded();
    if (isSuccess(reply.status)) {
        return isJson ? std::optional<Json>(std::move(decoded)) : std::nullopt;
    }
    // Error replies lacking a code or message get "unknown" and the translated
    // "api.requestFailed".
    const QString code = errorMember(decoded, "code").value_or(QStringLiteral("unknown"));
    const QString message = errorMember(decoded, "message").value_or(trg("api.requestFailed"));
    throw ApiError(code, message);
}

QCoro::Task<ApiClient::RefreshOutcome> ApiClient::_tryRefresh() {
    if (!_refreshInFlight) {
        // _refreshAndLand clears _refreshInFlight when the refresh ends, so the next 401 after
        // that starts a new one.
        auto flight = std::make_shared<QCoro::Task<RefreshOutcome>>(_refreshAndLand());
        // A refresh that ended at once is not shared: there is nothing to wait for.
        if (!flight->isReady()) {
            _refreshInFlight = flight;
        }
        co_return co_await *flight;
    }
    // The shared_ptr is copied so the task outlives _refreshAndLand's reset while it is still
    // awaited.
    const auto flight = _refreshInFlight;
    co_return co_await *flight;
}

QCoro::Task<ApiClient::RefreshOutcome> ApiClient::_refreshAndLand() {
    const RefreshOutcome outcome = co_await _doRefresh();
    _refreshInFlight.reset();
    co_return outcome;
}

QCoro::Task<ApiClient::RefreshOutcome> ApiClient::_doRefresh() {
    // Clearing first keeps a code from an earlier refresh from being reported for this one.
    _refreshRejection.clear();
    if (!_tokens || _tokens->refreshToken.isEmpty()) {
        co_return RefreshOutcome::dead;
    }
    Json body = Json::object();
    body["refreshToken"] = _tokens->refreshToken.toStdString();
    Reply reply;
    try {
        reply = co_await _exchange("POST", jsonRequest(AppConfig::api("/auth/refresh")),
                                   jsonText(body));
    } catch (const TransportError&) {
        // A network failure is transient, so the pair is kept.
        co_return RefreshOutcome::transient;
    }
    if (!isSuccess(reply.status)) {
        const bool rejected = reply.status == kUnauthorized || reply.status == kForbidden;
        if (rejected) {
            _refreshRejection = errorCode(reply.body);
        }
        // Only 401 and 403 kill the session; other failures, such as a 500, are transient.
        co_return rejected ? RefreshOutcome::dead : RefreshOutcome::transient;
    }
    try {
        // This parse throws on invalid text, and a throw from Tokens::fromJson or setTokens also
        // ends as dead.
        const Json decoded = Json::parse(reply.body.toStdString());
        co_await setTokens(Tokens::fromJson(decoded));
    } catch (const std::exception&) {
        co_return RefreshOutcome::dead;
    }
    co_return RefreshOutcome::ok;
}

QCoro::Task<> ApiClient::_endSession(QString reason) {
    // The pair is cleared on every call, but onSessionExpired fires only for the first end since a
    // pair was last set.
    const bool endedBefore = std::exchange(_ended, true);
    co_await setTokens(std::nullopt);
    if (!endedBefore && onSessionExpired) {
        onSessionExpired(reason);
    }
}

}  // namespace kenvor
