#include "app/services/token_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <filesystem>
#include <functional>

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

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString reason;
    QString text;  // what a read found
};

// The credential store's jobs run one at a time on a thread of their own:
// the first one loads the store's libraries and asks it over the session
// bus, work that would otherwise hold up the window's first frame. Always
// the same thread, as the keychain library queues its jobs on an object that
// belongs to the thread of the first one. The thread lives as long as the
// process.
QThreadPool& keychainThread() {
    static QThreadPool* const pool = [] {
        auto* threads = new QThreadPool;
        threads->setMaxThreadCount(1);
        threads->setExpiryTimeout(-1);
        return threads;
    }();
    return *pool;
}

// Makes a job on the keychain thread, where it lives and runs.
using JobFactory = std::function<QKeychain::Job*()>;

// Runs the job `makeJob` creates to its end, in an event loop of the
// keychain thread (the store answers through it). `makeJob` is copied before
// the first suspension.
QCoro::Task<JobResult> runJob(const JobFactory& makeJob) {
    QFuture<JobResult> pending = QtConcurrent::run(&keychainThread(), [makeJob] {
        const std::unique_ptr<QKeychain::Job> job(makeJob());
        job->setAutoDelete(false);
        job->setKey(kTokensKey);
        QEventLoop loop;
        bool finished = false;
        QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        job->start();
        // A job may finish within start().
        if (!finished) {
            loop.exec();
        }
        JobResult result{job->error(), job->errorString(), {}};
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get());
            read != nullptr && result.error == QKeychain::NoError) {
            result.text = read->textData();
        }
        return result;
    });
    const JobResult result = co_await pending;
    co_return result;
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
    // Named: g++ 12 destroys temporaries among a co_awaited call's arguments twice.
    const JobFactory makeJob = [] { return new QKeychain::ReadPasswordJob(kCredentialService); };
    const JobResult result = co_await runJob(makeJob);
    if (result.error == QKeychain::NoError) {
        co_return result.text;
    }
    // A pair saved while no credential store answered lives in the file.
    if (result.error == QKeychain::EntryNotFound || credentialStoreUnavailable(result.error)) {
        co_return readFallbackFile();
    }
    throw credentialStoreError("read", result.reason);
}

QCoro::Task<> CredentialStoreBackend::write(QString text) {
    const JobFactory makeJob = [text] {
        auto* job = new QKeychain::WritePasswordJob(kCredentialService);
        job->setTextData(text);
        return job;
    };
    const JobResult result = co_await runJob(makeJob);
    if (result.error == QKeychain::NoError) {
        removeFallbackFile();
    } else if (credentialStoreUnavailable(result.error)) {
        writeFallbackFile(text);
    } else {
        throw credentialStoreError("write", result.reason);
    }
}

QCoro::Task<> CredentialStoreBackend::remove() {
    const JobFactory makeJob = [] { return new QKeychain::DeletePasswordJob(kCredentialService); };
    const JobResult result = co_await runJob(makeJob);
    removeFallbackFile();
    if (result.error != QKeychain::NoError && result.error != QKeychain::EntryNotFound &&
        !credentialStoreUnavailable(result.error)) {
        throw credentialStoreError("remove", result.reason);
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
