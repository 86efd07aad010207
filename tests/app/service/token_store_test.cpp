/*
 * Tests the token store over an in-memory secret slot, the file fallback of the credential store
 * backend, and the device identifier kept in preferences. The store writes the pair as compact
 * JSON text. It loads the pair back only when the required members are present and well typed.
 * Save and clear take effect in call order even when their tasks are awaited later, and a failed
 * write throws TokenStoreError without blocking the operations that follow. The device tests point
 * QSettings at a fresh temporary folder, so each one starts without an identifier.
 */
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>

#include "app/core/prefs.h"
#include "app/services/token_store.h"
#include "memory_secret_backend.h"
#include "wait.h"

namespace kenvor {
namespace {

using test::MemorySecretBackend;
using test::SecretSlot;

// The slot is shared with the backend, so tests can read or plant the stored text and switch on
// failWrites directly.
struct StoreFixture : ::testing::Test {
    std::shared_ptr<SecretSlot> slot = std::make_shared<SecretSlot>();
    TokenStore store{std::make_unique<MemorySecretBackend>(slot)};
};

using TokenStoreTest = StoreFixture;

// The four members are written as accessToken, refreshToken, tokenType and expiresIn, in that
// order. After clear, the slot holds no value and load yields none.
TEST_F(TokenStoreTest, SavesThePairAsJsonText) {
    test::wait(store.save(Tokens{"a1", "r1", "Bearer", 900}));
    EXPECT_EQ(slot->text,
              R"({"accessToken":"a1","refreshToken":"r1","tokenType":"Bearer","expiresIn":900})");
    EXPECT_EQ(test::wait(store.load()), (Tokens{"a1", "r1", "Bearer", 900}));

    test::wait(store.clear());
    EXPECT_FALSE(slot->text.has_value());
    EXPECT_FALSE(test::wait(store.load()).has_value());
}

// A missing tokenType or expiresIn loads as "Bearer" and 0. Text that is not JSON, an array, an
// object without refreshToken, or a string expiresIn each load as none.
TEST_F(TokenStoreTest, LoadsWhatItCanAndLeavesTheRest) {
    const struct {
        const char* stored;
        std::optional<Tokens> loaded;
    } cases[] = {
        {R"({"accessToken": "a", "refreshToken": "r"})", Tokens{"a", "r", "Bearer", 0}},
        {"not json", std::nullopt},
        {R"(["a", "r"])", std::nullopt},
        {R"({"accessToken": "a"})", std::nullopt},
        {R"({"accessToken": "a", "refreshToken": "r", "expiresIn": "soon"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        slot->text = QString::fromUtf8(c.stored);
        EXPECT_EQ(test::wait(store.load()), c.loaded);
        // A failed load never rewrites or erases what is stored.
        EXPECT_EQ(slot->text, QString::fromUtf8(c.stored));  // an unreadable value stays
    }
}

// Both tasks exist before either is awaited, so the later call decides the outcome. Save then
// clear leaves nothing; clear then save leaves a2/r2. The two-member Tokens equals the loaded
// value, so the default type and expiry survive the round trip.
TEST_F(TokenStoreTest, OperationsApplyInCallOrder) {
    auto save = store.save(Tokens{"a", "r"});
    auto clear = store.clear();
    test::wait(save);
    test::wait(clear);
    EXPECT_FALSE(slot->text.has_value());

    auto clearFirst = store.clear();
    auto saveLast = store.save(Tokens{"a2", "r2"});
    test::wait(clearFirst);
    test::wait(saveLast);
    EXPECT_EQ(test::wait(store.load()), (Tokens{"a2", "r2"}));
}

// Both save and clear throw while writes fail.
TEST_F(TokenStoreTest, WriteFailuresReachTheCaller) {
    slot->failWrites = true;
    EXPECT_THROW(test::wait(store.save(Tokens{"a", "r"})), TokenStoreError);
    EXPECT_THROW(test::wait(store.clear()), TokenStoreError);
    // The queue moves on after a failure.
    slot->failWrites = false;
    test::wait(store.save(Tokens{"a", "r"}));
    EXPECT_TRUE(slot->text.has_value());
}

// Without a session bus no credential store answers: the pair goes to an
// owner-only file in the application-support directory.
TEST(CredentialStoreBackend, FallsBackToAnOwnerOnlyFile) {
    // The fallback file lies under the writable AppLocalDataLocation.
    const QString path = CredentialStoreBackend::fallbackFilePath();
    EXPECT_TRUE(
        path.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)));
    CredentialStoreBackend backend;
    EXPECT_FALSE(test::wait(backend.read()).has_value());

    test::wait(backend.write("secret pair"));
    QFile file(path);
    ASSERT_TRUE(file.exists());
    // Every permission bit other than owner or user read and write must be clear.
    EXPECT_EQ(file.permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                     QFileDevice::ReadUser | QFileDevice::WriteUser),
              QFileDevice::Permissions());
    EXPECT_EQ(test::wait(backend.read()), "secret pair");

    // A replacement is again owner-only, also over a file that was not.
    file.setPermissions(file.permissions() | QFileDevice::ReadOther);
    test::wait(backend.write("second pair"));
    EXPECT_FALSE(QFileInfo(path).permissions() & QFileDevice::ReadOther);
    // A fresh backend reads the file itself, so the second pair is on disk and not only held by
    // the first backend.
    EXPECT_EQ(test::wait(CredentialStoreBackend().read()), "second pair");

    test::wait(backend.remove());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(test::wait(backend.read()).has_value());
    test::wait(backend.remove());  // nothing to remove is fine
}

// Without a credential store the file is the only store: a refreshed pair
// replaces the first, also for the next start.
TEST(CredentialStoreBackend, WithoutAStoreTheFileKeepsTheNewestPair) {
    // A second save replaces the first pair. A new store over a new backend then loads the newest
    // pair from the file, and clear deletes the file.
    TokenStore store(std::make_unique<CredentialStoreBackend>());
    test::wait(store.save(Tokens{"access-1", "refresh-1", "Bearer", 900}));
    test::wait(store.save(Tokens{"access-2", "refresh-2", "Bearer", 900}));
    EXPECT_EQ(test::wait(store.load()), (Tokens{"access-2", "refresh-2", "Bearer", 900}));
    TokenStore restarted(std::make_unique<CredentialStoreBackend>());
    EXPECT_EQ(test::wait(restarted.load()), (Tokens{"access-2", "refresh-2", "Bearer", 900}));
    EXPECT_TRUE(QFile::exists(CredentialStoreBackend::fallbackFilePath()));
    test::wait(restarted.clear());
    EXPECT_FALSE(QFile::exists(CredentialStoreBackend::fallbackFilePath()));
}

// Each test gets its own preferences file.
struct DeviceIdTest : ::testing::Test {
    QTemporaryDir folder;
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        // Every QSettings object created by the test now reads and writes inside this folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    }
};

// The identifier is 32 lowercase hex characters and is stored in Prefs. A second initDeviceId
// keeps it rather than creating another. currentDevice lists name, platform and deviceId in that
// order.
TEST_F(DeviceIdTest, IsCreatedOnceAndReused) {
    initDeviceId();
    const std::optional<QString> first = deviceId();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(*first).hasMatch())
        << first->toStdString();
    EXPECT_EQ(Prefs().deviceId(), first);

    initDeviceId();
    EXPECT_EQ(deviceId(), first);

    const Json device = currentDevice();
    EXPECT_EQ(device.dump(), Json({{"name", QSysInfo::machineHostName().toStdString()},
                                   {"platform", "windows"},
                                   {"deviceId", first->toStdString()}})
                                 .dump());
}

// A stored empty string counts as no identifier. A new 32-character one is created and written
// back.
TEST_F(DeviceIdTest, AnEmptyIdentifierIsReplaced) {
    ASSERT_TRUE(Prefs().setDeviceId(""));
    initDeviceId();
    ASSERT_TRUE(deviceId().has_value());
    EXPECT_EQ(deviceId()->size(), 32);
    EXPECT_EQ(Prefs().deviceId(), deviceId());
}

TEST_F(DeviceIdTest, APreferencesFailureLeavesNoIdentifier) {
    // The preferences file cannot be written where a folder stands in its place.
    ASSERT_TRUE(QDir(folder.path()).mkpath("Kenvor/Kenvor.conf"));
    initDeviceId();
    EXPECT_FALSE(deviceId().has_value());
    const Json device = currentDevice();
    // Without an identifier, currentDevice leaves out the deviceId member, so only name and
    // platform remain.
    EXPECT_EQ(device.size(), 2u);
    EXPECT_EQ(device["platform"], "windows");
    EXPECT_EQ(device["name"], QSysInfo::machineHostName().toStdString());
}

}  // namespace
}  // namespace kenvor
