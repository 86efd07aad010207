#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/core/api_client.h"
#include "app/models/models.h"

namespace kenvor {

// Where the token pair's JSON text is kept between runs: one secret text that
// can be read, replaced and removed. Failures raise TokenStoreError.
class SecretBackend {
public:
    virtual ~SecretBackend() = default;
    virtual QCoro::Task<std::optional<QString>> read() = 0;
    virtual QCoro::Task<> write(QString text) = 0;
    virtual QCoro::Task<> remove() = 0;
};

// The OS credential store (service "Kenvor", key "kenvor.tokens"). Only
// where no credential store answers (no session bus, nothing on it that
// keeps secrets), an owner-only file "kenvor.tokens" in the
// application-support directory takes its place; a store that answers but
// fails raises TokenStoreError. A file left from a time without a store is
// moved into the store when one answers.
class CredentialStoreBackend : public SecretBackend {
public:
    QCoro::Task<std::optional<QString>> read() override;
    QCoro::Task<> write(QString text) override;
    QCoro::Task<> remove() override;

    // The file used where no credential store answers.
    static QString fallbackFilePath();
};

// Admits asynchronous operations one at a time, in the order they asked.
class TurnQueue : public QObject {
    Q_OBJECT

public:
    QCoro::Task<> acquire();
    void release();

signals:
    void advanced();

private:
    quint64 _issued = 0;
    quint64 _served = 0;
};

// Keeps the token pair across restarts in a secret backend. Operations apply
// in the order they are called, so a later clear is never overtaken by an
// earlier save.
class TokenStore : public TokenPersistence {
public:
    explicit TokenStore(std::unique_ptr<SecretBackend> backend);

    // The stored pair, or none when there is none or it cannot be decoded
    // (the unreadable value stays until the next save or clear).
    QCoro::Task<std::optional<Tokens>> load() override;
    QCoro::Task<> save(Tokens tokens) override;
    QCoro::Task<> clear() override;

private:
    std::unique_ptr<SecretBackend> _backend;
    TurnQueue _turns;
};

// The identity every front end of the client shares for the user: the names
// that place the preferences and the token file, and the device identifier
// (initDeviceId). Call once, right after the application object exists.
void initClientIdentity();

// Loads or creates this installation's device identifier ("kn_device_id",
// 32 lowercase hex digits). Never fails: on a preferences failure the
// identifier stays unset.
void initDeviceId();

// The identifier loaded by initDeviceId, or none.
std::optional<QString> deviceId();

// {"name": host name, "platform": "windows", "deviceId"} — "deviceId" only
// when there is one.
Json currentDevice();

}  // namespace kenvor
