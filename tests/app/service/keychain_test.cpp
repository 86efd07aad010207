#include <gtest/gtest.h>

#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "app/services/token_store.h"
#include "wait.h"

// Runs on a private session bus with gnome-keyring answering (see
// run_with_keyring.sh): the pair lives in the credential store, not in a file.

namespace kenvor {
namespace {

using test::wait;

void writeFile(const QString& path, const QByteArray& text) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

TEST(CredentialStore, KeepsThePairInTheKeyring) {
    const QString fallback = CredentialStoreBackend::fallbackFilePath();
    TokenStore store(std::make_unique<CredentialStoreBackend>());
    wait(store.clear());
    EXPECT_FALSE(wait(store.load()).has_value());

    wait(store.save(Tokens{"access-1", "refresh-1", "Bearer", 900}));
    EXPECT_FALSE(QFile::exists(fallback));
    // Another store, as after a restart, reads it back.
    TokenStore restarted(std::make_unique<CredentialStoreBackend>());
    EXPECT_EQ(wait(restarted.load()), (Tokens{"access-1", "refresh-1", "Bearer", 900}));

    wait(restarted.clear());
    EXPECT_FALSE(wait(store.load()).has_value());
}

TEST(CredentialStore, TakesOverAPairKeptInTheFallbackFile) {
    const QString fallback = CredentialStoreBackend::fallbackFilePath();
    CredentialStoreBackend backend;
    wait(backend.remove());
    writeFile(fallback, R"({"accessToken":"a","refreshToken":"r"})");

    // Saved while no credential store answered: still found.
    EXPECT_EQ(wait(backend.read()), R"({"accessToken":"a","refreshToken":"r"})");
    // The next write goes to the keyring and leaves no file behind.
    wait(backend.write("moved"));
    EXPECT_FALSE(QFile::exists(fallback));
    EXPECT_EQ(wait(backend.read()), "moved");

    // Removing clears both places.
    writeFile(fallback, "stale");
    wait(backend.remove());
    EXPECT_FALSE(QFile::exists(fallback));
    EXPECT_FALSE(wait(backend.read()).has_value());
}

const Tokens kFirst{"access-1", "refresh-1", "Bearer", 900};
const Tokens kRefreshed{"access-2", "refresh-2", "Bearer", 900};

QByteArray jsonOf(const Tokens& tokens) {
    return QByteArray::fromStdString(tokens.toJson().dump());
}

// Whichever way the newer pair arrived, it is the one read back, also after
// a restart, and it then lives in the keyring alone.
TEST(CredentialStore, ARefreshedPairIsTheOneReadBack) {
    const QString fallback = CredentialStoreBackend::fallbackFilePath();
    const struct {
        const char* name;
        // Stores the refreshed pair after `store` saved the first one.
        std::function<void(TokenStore& store)> refresh;
    } cases[] = {
        {"saved to the keyring", [](TokenStore& store) { wait(store.save(kRefreshed)); }},
        // Saved to the file while no credential store answered (a session
        // without a bus), after the keyring's entry.
        {"saved to the file while no store answered",
         [&](TokenStore&) { writeFile(fallback, jsonOf(kRefreshed)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenStore store(std::make_unique<CredentialStoreBackend>());
        wait(store.clear());
        wait(store.save(kFirst));
        c.refresh(store);

        EXPECT_EQ(wait(store.load()), kRefreshed);
        EXPECT_FALSE(QFile::exists(fallback));
        TokenStore restarted(std::make_unique<CredentialStoreBackend>());
        EXPECT_EQ(wait(restarted.load()), kRefreshed);
        wait(restarted.clear());
    }
}

const QString kSecretService = QStringLiteral("org.freedesktop.secrets");

// The collection that new secrets go to.
QDBusObjectPath defaultCollection() {
    QDBusInterface service(kSecretService, QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusReply<QDBusObjectPath> path =
        service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
    EXPECT_TRUE(path.isValid()) << path.error().message().toStdString();
    return path.value();
}

// Locks it; with no display to ask for the password, it stays locked.
void lockDefaultCollection() {
    QDBusInterface service(kSecretService, QStringLiteral("/org/freedesktop/secrets"),
                           QStringLiteral("org.freedesktop.Secret.Service"));
    const QDBusMessage reply = service.call(
        QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath>{defaultCollection()}));
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

// Deletes it: the keyring answers, but has nowhere to keep a new secret.
void deleteDefaultCollection() {
    QDBusInterface collection(kSecretService, defaultCollection().path(),
                              QStringLiteral("org.freedesktop.Secret.Collection"));
    const QDBusMessage reply = collection.call(QStringLiteral("Delete"));
    ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
}

// A keyring that answers but refuses is a failure to report: the pair does
// not go to the file instead, where the keyring's older entry would later be
// read in its place. A keyring without a collection to keep secrets in is no
// store: the file takes the pair, and nothing older can shadow it. Runs in a
// session of its own: it leaves the keyring unusable.
TEST(RefusingCredentialStore, ALockedKeyringRaisesAndOneWithoutACollectionIsNoStore) {
    const QString fallback = CredentialStoreBackend::fallbackFilePath();
    TokenStore store(std::make_unique<CredentialStoreBackend>());
    wait(store.save(kFirst));

    lockDefaultCollection();
    EXPECT_THROW(wait(store.save(kRefreshed)), TokenStoreError);
    EXPECT_FALSE(QFile::exists(fallback));

    deleteDefaultCollection();
    wait(store.save(kRefreshed));
    EXPECT_TRUE(QFile::exists(fallback));
    EXPECT_EQ(wait(TokenStore(std::make_unique<CredentialStoreBackend>()).load()), kRefreshed);
}

}  // namespace
}  // namespace kenvor
