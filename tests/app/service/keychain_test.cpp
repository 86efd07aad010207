#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

}  // namespace
}  // namespace kenvor
