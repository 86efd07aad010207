#include "app/services/token_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QCoroFuture>
#include <QCoroSignal>
#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#endif
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QSysInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <functional>

#include "app/core/file_write.h"
#include "app/core/prefs.h"

namespace kenvor {

namespace {

const QString kCredentialService = QStringLiteral("Kenvor");
const QString kTokensKey = QStringLiteral("kenvor.tokens");

std::optional<QString> processDeviceId;

#if defined(Q_OS_LINUX)
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// Whether the Secret Service has the collection new secrets go to: one that
// can be started on a bus where no keyring was ever made has nowhere to keep
// them, which is no store at all.
bool secretServiceHasDefaultCollection(const QDBusConnection& bus) {
    QDBusMessage readAlias = QDBusMessage::createMethodCall(
        kSecretService, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("ReadAlias"));
    readAlias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> alias = bus.call(readAlias);
    if (!alias.isValid() || alias.value().path() == QStringLiteral("/")) {
        return false;
    }
    QDBusMessage label = QDBusMessage::createMethodCall(
        kSecretService, alias.value().path(), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    label << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Label");
    return bus.call(label).type() == QDBusMessage::ReplyMessage;
}

// Whether the session bus has a service that keeps secrets, running or
// started on demand: KWallet, or the Secret Service (gnome-keyring,
// KeePassXC, ...) with a collection to keep them in.
bool sessionBusKeepsSecrets() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusConnectionInterface* names = bus.interface();
    const QDBusReply<QStringList> startable = names->call(QStringLiteral("ListActivatableNames"));
    auto available = [&](const QString& keeper) {
        return names->isServiceRegistered(keeper).value() ||
               (startable.isValid() && startable.value().contains(keeper));
    };
    const QStringList wallets = {QStringLiteral("org.kde.kwalletd6"),
                                 QStringLiteral("org.kde.kwalletd5"),
                                 QStringLiteral("org.kde.kwalletd")};
    return std::any_of(wallets.begin(), wallets.end(), available) ||
           (available(kSecretService) && secretServiceHasDefaultCollection(bus));
}
#endif

// Whether a job failed because no credential store answers at all (no
// session bus, nothing on it that keeps secrets, an unsupported platform),
// as opposed to a store that is there and failed or refused. Only then does
// the owner-only file stand in. The keychain library reports a missing bus
// or service with the same code as any other failure, so on Linux the bus
// is asked. Runs on the keychain thread.
bool credentialStoreAbsent(QKeychain::Error error) {
    if (error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented) {
        return true;
    }
#if defined(Q_OS_LINUX)
    return error == QKeychain::OtherError && !sessionBusKeepsSecrets();
#else
    return false;
#endif
}

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString reason;
    QString text;         // what a read found
    bool absent = false;  // no credential store answers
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
        JobResult result{job->error(), job->errorString(), {}, false};
        result.absent = result.error != QKeychain::NoError && credentialStoreAbsent(result.error);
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

void writeFallbackFile(const QString& text) {
    const QString path = CredentialStoreBackend::fallbackFilePath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        throw TokenStoreError("cannot create the folder of " + path.toStdString());
    }
    try {
        replaceOwnerOnlyFile(path, text.toUtf8());
    } catch (const std::runtime_error& error) {
        throw TokenStoreError(error.what());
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

// One source at a time: where a credential store answers it holds the pair
// and the file is not used (one left from a time without a store is moved
// into the store, and removed after every write there); where none answers
// the file is the only store. A store that answers but fails raises the
// failure instead of turning to the file, where the pair would later be
// shadowed by the store's older entry or shadow a newer one.
QCoro::Task<std::optional<QString>> CredentialStoreBackend::read() {
    // Named: g++ 12 destroys temporaries among a co_awaited call's arguments twice.
    const JobFactory makeJob = [] { return new QKeychain::ReadPasswordJob(kCredentialService); };
    const JobResult result = co_await runJob(makeJob);
    if (result.absent) {
        co_return readFallbackFile();
    }
    if (result.error != QKeychain::NoError && result.error != QKeychain::EntryNotFound) {
        throw credentialStoreError("read", result.reason);
    }
    // A file beside a working store was written after the store's entry:
    // every write to the store removes it.
    const std::optional<QString> leftOver = readFallbackFile();
    if (!leftOver) {
        co_return result.error == QKeychain::NoError ? std::optional<QString>(result.text)
                                                     : std::nullopt;
    }
    try {
        co_await write(*leftOver);
    } catch (const TokenStoreError&) {
        // Moved on a later read; until then the file still holds the newest pair.
    }
    co_return leftOver;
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
    } else if (result.absent) {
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
        !result.absent) {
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
