#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/models/json_reader.h"
#include "app/models/models.h"

namespace kenvor {

// An error reply of the service.
class ApiError : public std::exception {
public:
    ApiError(QString code, QString message);

    const QString& code() const { return _code; }        // "unknown" when the reply had none
    const QString& message() const { return _message; }  // shown to the user
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _code;
    QString _message;
    std::string _what;
};

// No reply came from the service (network down, name lookup failure, refused,
// dropped connection, closed client).
class TransportError : public std::runtime_error {
public:
    TransportError(QNetworkReply::NetworkError error, const QString& text);

    QNetworkReply::NetworkError error() const { return _error; }

private:
    QNetworkReply::NetworkError _error;
};

// Reading or writing the place that keeps the token pair failed.
class TokenStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the transport keeps the token pair between runs. Operations apply in
// the order they are called; failures raise TokenStoreError.
class TokenPersistence {
public:
    virtual ~TokenPersistence() = default;
    virtual QCoro::Task<std::optional<Tokens>> load() = 0;
    virtual QCoro::Task<> save(Tokens tokens) = 0;
    virtual QCoro::Task<> clear() = 0;
};

// The one transport to the service's JSON API: addresses, bearer token, reply
// decoding, a single shared token refresh on 401 and the end of a signed-in
// period when the tokens can no longer be refreshed.
class ApiClient : public QObject {
    Q_OBJECT

public:
    using Query = QMap<QString, QString>;

    explicit ApiClient(std::unique_ptr<TokenPersistence> store, QObject* parent = nullptr);
    ~ApiClient() override;

    // Each returns the decoded JSON of the reply, or none for an empty reply
    // or a success whose body is not JSON. Throws ApiError for an error reply
    // and TransportError when no reply came.
    QCoro::Task<std::optional<Json>> getJson(QString path, bool auth = false, Query query = {});
    QCoro::Task<std::optional<Json>> postJson(QString path, bool auth = false,
                                              std::optional<Json> body = std::nullopt);
    // Always authenticated.
    QCoro::Task<std::optional<Json>> deleteJson(QString path);

    // Stores or forgets the token pair (persisted only while persistTokens is
    // on; otherwise the store is cleared), then calls onTokensChanged.
    // Throws TokenStoreError when the store fails.
    QCoro::Task<> setTokens(std::optional<Tokens> tokens);
    // Reads the stored pair into tokens() without calling onTokensChanged.
    QCoro::Task<> loadPersisted();
    // Closes the HTTP client: calls in flight and later calls fail with
    // TransportError.
    void dispose();

    const std::optional<Tokens>& tokens() const { return _tokens; }

    // Whether setTokens keeps the pair across restarts (the remember-me choice).
    bool persistTokens() const { return _persistTokens; }
    void setPersistTokens(bool persist) { _persistTokens = persist; }

    std::function<void(const std::optional<Tokens>&)> onTokensChanged;
    // Called when the transport ends the signed-in period, at most once per
    // period, with the service's reason: the error code of the reply that ended
    // it ("device_revoked", "invalid_refresh_token", ...), empty when it had none.
    std::function<void(const QString& reason)> onSessionExpired;

private:
    enum class RefreshOutcome { ok, transient, dead };

    struct Reply {
        int status = 0;
        QByteArray body;
        QString sentAccessToken;  // the bearer token the request carried, if any
    };

    QCoro::Task<Reply> _raw(QByteArray method, QString path, bool auth, std::optional<Json> body,
                            Query query);
    QCoro::Task<std::optional<Json>> _send(QByteArray method, QString path, bool auth,
                                           std::optional<Json> body, Query query,
                                           bool isRetry = false);
    std::optional<Json> _parse(const Reply& reply) const;
    QCoro::Task<RefreshOutcome> _tryRefresh();
    QCoro::Task<RefreshOutcome> _refreshAndLand();
    QCoro::Task<RefreshOutcome> _doRefresh();
    QCoro::Task<> _endSession(QString reason);
    // Sends one request and waits for its reply; throws TransportError when
    // none comes.
    QCoro::Task<Reply> _exchange(QByteArray method, QNetworkRequest request, QByteArray body);

    std::unique_ptr<TokenPersistence> _store;
    QNetworkAccessManager* _http;
    bool _disposed = false;
    std::optional<Tokens> _tokens;
    bool _persistTokens = true;
    std::shared_ptr<QCoro::Task<RefreshOutcome>> _refreshInFlight;
    bool _ended = false;
    // The error code of the last refresh the service rejected.
    QString _refreshRejection;
};

}  // namespace kenvor
