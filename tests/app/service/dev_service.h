#pragma once

#include <gtest/gtest.h>

#include <QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <memory>

#include "app/core/api_client.h"
#include "app/core/config.h"
#include "app/models/json_reader.h"
#include "app/services/api.h"
#include "app/services/token_store.h"
#include "memory_secret_backend.h"
#include "tests/support/devservice_process.h"
#include "wait.h"

namespace kenvor::test {

// The account most tests sign in with.
inline const QString kEmail = QStringLiteral("rider@example.test");
inline const QString kPassword = QStringLiteral("secret123");

// Each test gets its own reference service on an ephemeral port, the client
// pointed at it, its own preferences and a device identifier.
class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_preferences.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _preferences.path());
        initDeviceId();
        _service = std::make_unique<DevServiceProcess>(serviceArguments());
        AppConfig::setWebOrigin(QString::fromStdString(_service->origin()));
    }

    // The options the reference service starts with.
    virtual std::vector<std::string> serviceArguments() const { return {}; }
    const DevServiceProcess& service() const { return *_service; }

    // A request to the service's test hooks; the decoded reply.
    Json hook(const QByteArray& method, const QString& path, const Json& body = Json()) {
        return wait(_hook(method, path, body));
    }

    void createAccount(const QString& email, const QString& password,
                       const QString& plan = QStringLiteral("active")) {
        hook("POST", "/dev/accounts",
             {{"email", email.toStdString()},
              {"password", password.toStdString()},
              {"plan", plan.toStdString()}});
    }
    void expireTokens(const QString& email) {
        hook("POST", "/dev/expire-tokens", {{"email", email.toStdString()}});
    }
    // The next `count` requests to `path` get this reply instead of the real one.
    void fault(const QString& path, int status, const std::string& body, int count = 1) {
        hook("POST", "/dev/faults",
             {{"path", path.toStdString()}, {"status", status}, {"body", body}, {"count", count}});
    }
    // Requests to `path` lose their connection without a reply. The HTTP client
    // sends a request again once when a kept-alive connection closes early, so
    // a few requests in a row are dropped; clearFaults() ends it.
    void dropConnection(const QString& path) {
        hook("POST", "/dev/faults", {{"path", path.toStdString()}, {"drop", true}, {"count", 3}});
    }
    void clearFaults() { hook("DELETE", "/dev/faults"); }
    // The last e-mail code sent to `address` for `purpose`.
    QString lastCode(const QString& address, const std::string& purpose) {
        const Json outbox = hook("GET", "/dev/outbox?to=" + QUrl::toPercentEncoding(address));
        for (auto it = outbox["messages"].rbegin(); it != outbox["messages"].rend(); ++it) {
            if ((*it)["purpose"] == purpose) {
                return QString::fromStdString((*it)["code"].get<std::string>());
            }
        }
        ADD_FAILURE() << "no " << purpose << " code for " << address.toStdString();
        return {};
    }
    int requestCount(const QString& path) {
        return hook("GET", "/dev/requests?path=" + QUrl::toPercentEncoding(path))["count"]
            .get<int>();
    }
    void resetRequestCounts() { hook("DELETE", "/dev/requests"); }

    std::shared_ptr<SecretSlot> slot = std::make_shared<SecretSlot>();

    std::unique_ptr<SecretBackend> secrets() { return std::make_unique<MemorySecretBackend>(slot); }

private:
    QCoro::Task<Json> _hook(QByteArray method, QString path, Json body) {
        QNetworkRequest request(QUrl(AppConfig::webOrigin() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray payload =
            body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        std::unique_ptr<QNetworkReply> reply(_http.sendCustomRequest(request, method, payload));
        co_await reply.get();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray text = reply->readAll();
        if (status < 200 || status > 299) {
            throw std::runtime_error("hook " + path.toStdString() + " answered " +
                                     std::to_string(status) + ": " + text.toStdString());
        }
        Json decoded;
        if (!text.isEmpty()) {
            decoded = Json::parse(text.toStdString());
        }
        co_return decoded;
    }

    QTemporaryDir _preferences;
    std::unique_ptr<DevServiceProcess> _service;
    QNetworkAccessManager _http;
};

// A transport and its endpoints over the in-memory token slot, and the
// account kEmail at the service.
class ApiServiceTest : public DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        client = std::make_unique<ApiClient>(std::make_unique<TokenStore>(secrets()));
        api = std::make_unique<Api>(*client);
        createAccount(kEmail, kPassword);
    }

    void signIn() {
        wait(api->login(kEmail, kPassword));
        ASSERT_TRUE(client->tokens().has_value());
    }

    std::unique_ptr<ApiClient> client;
    std::unique_ptr<Api> api;
};

}  // namespace kenvor::test
