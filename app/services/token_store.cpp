#include "app/services/token_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>
#include <filesystem>

#include "app/core/prefs.h"

namespace kenvor {

namespace {

const QString kCredentialService = QStringLiteral("Kenvor");
const QString kTokensKey = QStringLiteral("kenvor.tokens");

std::optional<QString> processDeviceId;

// Errors that mean no credential store answers (no session bus, no secret
// service, an unsupported platform), as opposed to a store that refused.
bool credentialStoreUnavailable(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::OtherError;
}

// Runs a keychain job to its end; the job is deleted afterwards.
QCoro::Task<std::pair<QKeychain::Error, QString>> runJob(QKeychain::Job* job, QString* textOut) {
    job->setAutoDelete(false);
    job->setKey(kTokensKey);
    const auto cleanup = qScopeGuard([job] { job->deleteLater(); });
    // Start only once the wait below listens: a job may finish at once.
    QTimer::singleShot(0, job, [job] { job->start(); });
    co_await qCoro(job, &QKeychain::Job::finished);
    if (textOut != nullptr && job->error() == QKeychain::NoError) {
        *textOut = static_cast<QKeychain::ReadPasswordJob*>(job)->textData();
    }
    co_return std::pair{job->error(), job->errorString()};
}

std::optional<QString> readFallbackFile() {
    QFile file(CredentialStoreBackend::fallbackFilePath());
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw TokenStoreError("cannot read " + file.fileName().toStdString() + ": " +
                              file.errorString().toStdString());
    }
    return QString::fromUtf8(file.readAll());
}

// Replaces the file in one step with a new one that only the owner can read.
void writeFallbackFile(const QString& text) {
    const QString path = CredentialStoreBackend::fallbackFilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw TokenStoreError("cannot create the folder of " + path.toStdString());
    }
    const QString temporary = path + QStringLiteral(".tmp");
    QFile::remove(temporary);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(text.toUtf8()) < 0 || !file.flush()) {
        const std::string reason = file.errorString().toStdString();
        file.close();
        QFile::remove(temporary);
        throw TokenStoreError("cannot write " + temporary.toStdString() + ": " + reason);
    }
    file.close();
    std::error_code error;
    std::filesystem::rename(std::filesystem::path(temporary.toStdU16String()),
                            std::filesystem::path(path.toStdU16String()), error);
    if (error) {
        QFile::remove(temporary);
        throw TokenStoreError("cannot replace " + path.toStdString() + ": " + error.message());
    }
}

void removeFallbackFile() {
    QFile file(CredentialStoreBackend::fallbackFilePath());
    if (file.exists() && !file.remove()) {
        throw TokenStoreError("cannot remove " + file.fileName().toStdString() + ": " +
                              file.errorString().toStdString());
    }
}

TokenStoreError credentialStoreError(const char* action, const QString& reason) {
    return TokenStoreError(std::string("credential store: cannot ") + action + ": " +
                           reason.toStdString());
}

}  // namespace

QString CredentialStoreBackend::fallbackFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/kenvor.tokens");
}

QCoro::Task<std::optional<QString>> CredentialStoreBackend::read() {
    QString text;
    const auto [error, reason] =
        co_await runJob(new QKeychain::ReadPasswordJob(kCredentialService), &text);
    if (error == QKeychain::NoError) {
        co_return text;
    }
    // A pair saved while no credential store answered lives in the file.
    if (error == QKeychain::EntryNotFound || credentialStoreUnavailable(error)) {
        co_return readFallbackFile();
    }
    throw credentialStoreError("read", reason);
}

QCoro::Task<> CredentialStoreBackend::write(QString text) {
    auto* job = new QKeychain::WritePasswordJob(kCredentialService);
    job->setTextData(text);
    const auto [error, reason] = co_await runJob(job, nullptr);
    if (error == QKeychain::NoError) {
        removeFallbackFile();
    } else if (credentialStoreUnavailable(error)) {
        writeFallbackFile(text);
    } else {
        throw credentialStoreError("write", reason);
    }
}

QCoro::Task<> CredentialStoreBackend::remove() {
    const auto [error, reason] =
        co_await runJob(new QKeychain::DeletePasswordJob(kCredentialService), nullptr);
    removeFallbackFile();
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound &&
        !credentialStoreUnavailable(error)) {
        throw credentialStoreError("remove", reason);
    }
}

QCoro::Task<> TurnQueue::acquire() {
    const quint64 ticket = _issued++;
    while (ticket != _served) {
        co_await qCoro(this, &TurnQueue::advanced);
    }
}

void TurnQueue::release() {
    ++_served;
    emit advanced();
}

TokenStore::TokenStore(std::unique_ptr<SecretBackend> backend) : _backend(std::move(backend)) {}

QCoro::Task<std::optional<Tokens>> TokenStore::load() {
    co_await _turns.acquire();
    const auto releaseTurn = qScopeGuard([this] { _turns.release(); });
    try {
        const std::optional<QString> text = co_await _backend->read();
        if (!text) {
            co_return std::nullopt;
        }
        const Json json = Json::parse(text->toStdString(), nullptr, false);
        if (json.is_discarded()) {
            co_return std::nullopt;
        }
        co_return Tokens::fromJson(json);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<> TokenStore::save(Tokens tokens) {
    co_await _turns.acquire();
    const auto releaseTurn = qScopeGuard([this] { _turns.release(); });
    co_await _backend->write(QString::fromStdString(tokens.toJson().dump()));
}

QCoro::Task<> TokenStore::clear() {
    co_await _turns.acquire();
    const auto releaseTurn = qScopeGuard([this] { _turns.release(); });
    co_await _backend->remove();
}

void initClientIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Kenvor"));
    QCoreApplication::setApplicationName(QStringLiteral("Kenvor"));
    initDeviceId();
}

void initDeviceId() {
    try {
        Prefs prefs;
        QString stored = prefs.deviceId();
        if (stored.isEmpty()) {
            QString generated;
            for (int i = 0; i < 16; ++i) {
                const auto byte = QRandomGenerator::system()->bounded(256);
                generated += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
            }
            if (!prefs.setDeviceId(generated)) {
                processDeviceId.reset();
                return;
            }
            stored = generated;
        }
        processDeviceId = stored;
    } catch (const std::exception&) {
        processDeviceId.reset();
    }
}

std::optional<QString> deviceId() {
    return processDeviceId;
}

Json currentDevice() {
    Json device = Json::object();
    device["name"] = QSysInfo::machineHostName().toStdString();
    device["platform"] = "windows";
    if (processDeviceId) {
        device["deviceId"] = processDeviceId->toStdString();
    }
    return device;
}

}  // namespace kenvor
