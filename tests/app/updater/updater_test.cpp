/*
 * Tests the updater against a development service: version comparison, installer naming, allowed
 * download addresses, release checks, verified downloads into private temporary folders, refusal
 * to start unverified files, and the dialog and check-button models built on it. UpdaterTest
 * publishes releases through the service's dev hook. SetUp points TMPDIR at a temporary folder
 * owned by the test, and TearDown restores it. The Updater it builds never runs anything: its
 * launcher only appends paths to `launched`, and its running version comes from a lambda that
 * reads `runningVersion` when called. A test may therefore change that member before calling
 * check. A file must come from download before runInstaller accepts it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/i18n.h"
#include "app/core/updater.h"
#include "dev_service.h"
#include "tests/app/wait_until.h"

namespace kenvor::test {
namespace {

// The same platform name in two forms: as a QString to compare with AppVersionInfo fields, and as
// a std::string for Json fields sent to the service.
const QString kThisPlatform = QString::fromLatin1(Updater::kPlatform);
const std::string kPlatform = Updater::kPlatform;

// The text expected from Updater::failureText and the dialog, which is the "update.failed"
// template in the active locale with the error filled in.
QString failed(const QString& error) {
    return renderText(QStringLiteral("update.failed"), LocaleController::active(),
                      {{QStringLiteral("error"), error}});
}

QByteArray fileDigest(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// The installer sits in a folder of its own in the temporary folder, which
// only the owner can enter.
void expectInPrivateFolder(const QString& file) {
    // The installer's parent folder must sit directly in the temporary path, one level deep, with
    // mode 0700, owned by the current uid, and must be a real directory rather than a link.
    const QFileInfo folder(QFileInfo(file).absolutePath());
    // Both sides go through QFileInfo so that a temporary path given in another spelling still
    // compares equal.
    EXPECT_EQ(folder.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(folder.isDir());
    EXPECT_FALSE(folder.isSymLink());
    EXPECT_EQ(folder.ownerId(), ::getuid());
    EXPECT_EQ(folder.permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                        QFileDevice::WriteUser | QFileDevice::ExeUser);
}

class UpdaterTest : public ApiServiceTest {
protected:
    // A release at the service; without "downloadUrl" the service serves an
    // installer for it.
    AppVersionInfo publish(Json fields) {
        // Releases default to this platform, so only the tests that name another platform publish
        // one the updater must skip.
        if (!fields.contains("platform")) {
            fields["platform"] = kPlatform;
        }
        // The dev hook answers with the release as stored, including the download address and
        // digest it filled in, and tests later compare against those.
        return AppVersionInfo::fromJson(hook("POST", "/dev/releases", fields));
    }

    void SetUp() override {
        ApiServiceTest::SetUp();
        // Installers land in a temporary folder of this test's own: tests run
        // in parallel and download installers of the same name.
        ASSERT_TRUE(_temporary.isValid());
        // The previous value is kept so TearDown can restore it. QDir::tempPath follows TMPDIR on
        // Unix, so both the updater's downloads and this test's tempPath checks land in
        // _temporary.
        if (qEnvironmentVariableIsSet("TMPDIR")) {
            _previousTemporary = qgetenv("TMPDIR");
        }
        qputenv("TMPDIR", QFile::encodeName(_temporary.path()));
        // Built only after TMPDIR changes, so every path the updater derives from the temporary
        // folder points inside this test's folder.
        updater = std::make_unique<Updater>(
            releasesOf(*api), [this](const QString& file) { launched.append(file); },
            [this] { return runningVersion; });
    }

    QString runningVersion = QStringLiteral("1.0.0");
    // What the updater started, in order; nothing runs for real.
    QStringList launched;
    std::unique_ptr<Updater> updater;

private:
    // If TMPDIR was unset before SetUp, it is removed again rather than left pointing at a folder
    // that is about to be deleted.
    void TearDown() override {
        if (_previousTemporary) {
            qputenv("TMPDIR", *_previousTemporary);
        } else {
            qunsetenv("TMPDIR");
        }
    }

    QTemporaryDir _temporary;
    std::optional<QByteArray> _previousTemporary;
};

// `sign` is the expected sign of compareVersions(a, b), and the test also checks the reverse order
// against its negation.
struct VersionCase {
    const char* a;
    const char* b;
    int sign;
};

TEST(UpdaterVersions, ComparesNumberByNumber) {
    // Examples from this table: a "v"/"V" prefix and surrounding spaces are ignored; missing parts
    // count as zero ("" equals "0.0"); "-beta" and "+5" suffixes do not change the order, but
    // "rc2" still beats "rc1"; "1.10" beats "1.9" by number rather than by text; and a
    // twenty-digit part still ranks above 1.
    const VersionCase cases[] = {
        {"v1.2", "1.2.0", 0},    {"1.10", "1.9", 1},       {"1.2.0-beta", "1.2.0", 0},
        {"1.2.0+5", "1.2.0", 0}, {"1.2", "1.2.1", -1},     {" V2 ", "1.99.99", 1},
        {"1.x3", "1.3", 0},      {"", "0.0", 0},           {"1.2.3-rc2", "1.2.3-rc1", 1},
        {"vv1", "1", 0},         {"2026.1", "2025.12", 1}, {"99999999999999999999", "1", 1},
    };
    for (const VersionCase& c : cases) {
        const int result = Updater::compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
        // The result is reduced to -1, 0 or 1 because compareVersions may return any magnitude.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
        const int reverse =
            Updater::compareVersions(QString::fromUtf8(c.b), QString::fromUtf8(c.a));
        EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(UpdaterFileName, KeepsOnlyNamesThatStayInTheFolder) {
    // The name is the last path segment, percent-decoded, with the query ignored. A segment that
    // decodes to a separator, is only dots, is a Windows device name (CON, nul.exe, COM1), holds a
    // drive colon, ends in a dot, or is empty falls back to a name built from the version.
    const struct {
        const char* address;
        const char* name;
    } cases[] = {
        {"https://updates.kenvor.test/dl/setup.exe?x=1&y=../z", "setup.exe"},
        {"https://updates.kenvor.test/dl/Kenvor%20Setup.exe", "Kenvor Setup.exe"},
        {"https://updates.kenvor.test/dl/..%2Fx.exe", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/a%2Fb", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/a%5Cb.exe", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/..", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/%2E%2E", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/CON", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/nul.exe", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/COM1", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/C%3Ax.exe", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/setup.exe.", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test/dl/", "kenvor-update-2.0.1.exe"},
        {"https://updates.kenvor.test", "kenvor-update-2.0.1.exe"},
        {"", "kenvor-update-2.0.1.exe"},
    };
    for (const auto& c : cases) {
        AppVersionInfo release;
        release.version = QStringLiteral("2.0.1");
        release.downloadUrl = QString::fromUtf8(c.address);
        EXPECT_EQ(Updater::installerFileName(release), QString::fromUtf8(c.name)) << c.address;
    }
    // A hostile version cannot lead the fallback name out of the folder either.
    AppVersionInfo release;
    // In the fallback each '/' of the version becomes '_', so "../../evil" still gives one plain
    // file name.
    release.version = QStringLiteral("../../evil");
    EXPECT_EQ(Updater::installerFileName(release), QStringLiteral("kenvor-update-.._.._evil.exe"));
}

TEST(UpdaterAddress, AcceptsHttpsAndLoopbackHttpOnly) {
    EXPECT_TRUE(
        Updater::isAllowedDownloadAddress(QStringLiteral("https://updates.kenvor.test/a.exe")));
    EXPECT_TRUE(Updater::isAllowedDownloadAddress(QStringLiteral("http://127.0.0.1:8080/a.exe")));
    EXPECT_TRUE(Updater::isAllowedDownloadAddress(QStringLiteral("http://127.8.0.2/a.exe")));
    for (const char* address : {"http://updates.kenvor.test/a.exe", "http://localhost:8080/a.exe",
                                "ftp://127.0.0.1/a.exe", "file:///tmp/a.exe", "/tmp/a.exe",
                                "https:///a.exe", "", "HTTP://10.0.0.1/a.exe"}) {
        EXPECT_FALSE(Updater::isAllowedDownloadAddress(QString::fromUtf8(address))) << address;
    }
}

// The newest release is chosen by number, so 1.10.0 beats 1.2.0. The other platform's 9.0.0 is
// skipped, and 1.10.0 is offered because it is newer than the running 1.9.9.
TEST_F(UpdaterTest, CheckOffersTheNewestReleaseForThisPlatform) {
    publish({{"version", "1.2.0"}});
    publish({{"version", "1.10.0"}, {"notes", "faster"}});
    publish({{"version", "9.0.0"}, {"platform", kPlatform == "windows" ? "macos" : "windows"}});
    runningVersion = QStringLiteral("1.9.9");
    const std::optional<AppVersionInfo> offered = wait(updater->check());
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->version, QStringLiteral("1.10.0"));
    EXPECT_EQ(offered->notes, QStringLiteral("faster"));
    EXPECT_EQ(offered->platform, kThisPlatform);
}

TEST_F(UpdaterTest, CheckOffersNothingWhenNotNewer) {
    publish({{"version", "1.2.0"}});
    // Running versions that are equal ("1.2.0+5", "v1.2"), newer, or empty give no offer. The
    // empty one is refused even though compareVersions ranks "" below 1.2.0.
    for (const char* running : {"1.2.0+5", "v1.2", "1.2.1", "2", ""}) {
        runningVersion = QString::fromUtf8(running);
        EXPECT_FALSE(wait(updater->check()).has_value()) << running;
    }
}

TEST_F(UpdaterTest, CheckOffersNothingWhenTheNewestHasNoAddress) {
    publish({{"version", "1.5.0"}});
    // The newest release has an empty address, and check offers nothing instead of falling back to
    // the older 1.5.0.
    publish({{"version", "2.0.0"}, {"downloadUrl", ""}});
    EXPECT_FALSE(wait(updater->check()).has_value());
}

TEST_F(UpdaterTest, CheckOffersNothingWithoutReleasesOrService) {
    // A release for another platform only, a 500 error, a body that is not a list and a dropped
    // connection all end as "no update" rather than an exception. After clearFaults the same check
    // offers 5.0.0.
    publish({{"version", "5.0.0"}, {"platform", "ios"}});
    EXPECT_FALSE(wait(updater->check()).has_value());
    publish({{"version", "5.0.0"}});
    fault(QStringLiteral("/api/v1/app/versions"), 500, R"({"code":"boom","message":"down"})");
    EXPECT_FALSE(wait(updater->check()).has_value());
    fault(QStringLiteral("/api/v1/app/versions"), 200, R"({"not":"a list"})");
    EXPECT_FALSE(wait(updater->check()).has_value());
    dropConnection(QStringLiteral("/api/v1/app/versions"));
    EXPECT_FALSE(wait(updater->check()).has_value());
    clearFaults();
    EXPECT_TRUE(wait(updater->check()).has_value());
}

TEST_F(UpdaterTest, DownloadReportsProgressAndStartsOnlyTheVerifiedInstaller) {
    // Three MiB, so the download reports progress more than once. Progress must never go down,
    // must start strictly between 0 and 1, and must end at exactly 1.
    const AppVersionInfo release = publish({{"version", "1.1.0"}, {"fileSize", 3 * 1024 * 1024}});
    QList<double> progress;
    const QString file =
        wait(updater->download(release, [&](double fraction) { progress.append(fraction); }));

    expectInPrivateFolder(file);
    EXPECT_EQ(QFileInfo(file).fileName(),
              QUrl(release.downloadUrl).path().section(QLatin1Char('/'), -1));
    EXPECT_EQ(QFileInfo(file).size(), release.fileSize);
    EXPECT_EQ(fileDigest(file), release.fileSha256.toLatin1());
    ASSERT_GE(progress.size(), 2);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GT(progress.first(), 0.0);
    EXPECT_LT(progress.first(), 1.0);
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);

    // download alone never launches anything. Only the explicit runInstaller call appends to
    // `launched`.
    EXPECT_TRUE(launched.isEmpty());
    updater->runInstaller(file);
    EXPECT_EQ(launched, QStringList{file});
}

TEST_F(UpdaterTest, RunInstallerRefusesFilesThatWereNotVerified) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}});
    const QString file = wait(updater->download(release));
    // Replaced in the shared temporary folder after the check.
    QFile replaced(file);
    ASSERT_TRUE(replaced.open(QIODevice::WriteOnly | QIODevice::Truncate));
    replaced.write("#!/bin/sh\necho swapped\n");
    replaced.close();
    for (const QString& path :
         {file, QDir(QDir::tempPath()).filePath(QStringLiteral("other.exe"))}) {
        // Failures are recorded with ADD_FAILURE rather than FAIL so the loop still tries the
        // second path.
        try {
            updater->runInstaller(path);
            ADD_FAILURE() << "started " << path.toStdString();
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.text(), QStringLiteral("installer not verified"));
        }
    }
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdaterTest, DigestInUpperCaseMatches) {
    const AppVersionInfo served = publish({{"version", "1.1.0"}});
    // Reuses the served file and address with the digest in capitals, so a match here shows the
    // digest comparison ignores case.
    const AppVersionInfo release =
        publish({{"version", "1.1.1"},
                 {"downloadUrl", served.downloadUrl.toStdString()},
                 {"fileSha256", served.fileSha256.toUpper().toStdString()}});
    const QString file = wait(updater->download(release));
    EXPECT_EQ(fileDigest(file), served.fileSha256.toLatin1());
}

TEST_F(UpdaterTest, DigestMismatchDeletesTheFile) {
    // Sixty-four 'a' characters have the shape of a SHA-256 digest but never match the served
    // file.
    const AppVersionInfo release =
        publish({{"version", "1.1.0"}, {"fileSha256", std::string(64, 'a')}});
    try {
        wait(updater->download(release));
        FAIL() << "a mismatching installer was accepted";
    } catch (const UpdateException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("sha256 mismatch"));
        EXPECT_EQ(Updater::failureText(e), failed(QStringLiteral("sha256 mismatch")));
    }
    // Neither the file nor its folder stays.
    EXPECT_EQ(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList());
}

// Another user of the shared temporary folder plants a link, or a file of
// their own, where an installer of this name would have gone: the download
// neither follows nor overwrites it, and each download gets a folder of its own.
TEST_F(UpdaterTest, DownloadLeavesPlantedFilesAlone) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}});
    // The planted path is the installer's name directly in the temporary folder, where a download
    // without a private folder would write.
    const QString planted = QDir(QDir::tempPath()).filePath(Updater::installerFileName(release));
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString victim = elsewhere.filePath("victim");
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("precious\n");
    }
    ASSERT_TRUE(QFile::link(victim, planted));

    const QString first = wait(updater->download(release));
    expectInPrivateFolder(first);
    EXPECT_NE(first, planted);
    EXPECT_EQ(fileDigest(first), release.fileSha256.toLatin1());
    // The link still points at the victim and the victim's contents are unchanged, so the download
    // neither followed nor replaced the link.
    EXPECT_EQ(QFileInfo(planted).symLinkTarget(), victim);
    QFile kept(victim);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "precious\n");

    // The link is swapped for a regular file at the same name. The second download must still
    // choose a new folder, different from the first, and leave the planted bytes alone.
    ASSERT_TRUE(QFile::remove(planted));
    {
        QFile file(planted);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho planted\n");
    }
    const QString second = wait(updater->download(release));
    expectInPrivateFolder(second);
    EXPECT_NE(QFileInfo(second).absolutePath(), QFileInfo(first).absolutePath());
    EXPECT_EQ(fileDigest(second), release.fileSha256.toLatin1());
    EXPECT_EQ(
        fileDigest(planted),
        QCryptographicHash::hash("#!/bin/sh\necho planted\n", QCryptographicHash::Sha256).toHex());
    // The file from the second download is still accepted, because the planted file never replaced
    // it.
    updater->runInstaller(second);
    EXPECT_EQ(launched, QStringList{second});
}

TEST_F(UpdaterTest, RefusesReleasesThatCannotBeVerifiedBeforeAnyRequest) {
    const AppVersionInfo served = publish({{"version", "1.1.0"}});
    const QString path = QUrl(served.downloadUrl).path();
    QUrl localhost(served.downloadUrl);
    localhost.setHost(QStringLiteral("localhost"));
    QUrl ftp(served.downloadUrl);
    ftp.setScheme(QStringLiteral("ftp"));
    const struct {
        QString address;
        QString digest;
        QString error;
    } cases[] = {
        {served.downloadUrl, QString(), QStringLiteral("sha256 missing")},
        {served.downloadUrl, QStringLiteral("  "), QStringLiteral("sha256 missing")},
        {localhost.toString(), served.fileSha256, QStringLiteral("download address is not https")},
        {ftp.toString(), served.fileSha256, QStringLiteral("download address is not https")},
        {QStringLiteral("file:///etc/hostname"), served.fileSha256,
         QStringLiteral("download address is not https")},
    };
    // Counts are reset after publish so that the final zero proves each refusal happened before
    // any request for the installer path.
    resetRequestCounts();
    for (const auto& c : cases) {
        AppVersionInfo release = served;
        release.downloadUrl = c.address;
        release.fileSha256 = c.digest;
        try {
            wait(updater->download(release));
            ADD_FAILURE() << "downloaded " << c.address.toStdString();
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.text(), c.error) << c.address.toStdString();
        }
    }
    EXPECT_EQ(requestCount(path), 0);
}

TEST_F(UpdaterTest, DownloadFailuresAreReported) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}});
    const QString path = QUrl(release.downloadUrl).path();
    // Each status is faulted in turn and must surface as "HTTP <status>".
    for (int status : {404, 503}) {
        fault(path, status, "nope");
        try {
            wait(updater->download(release));
            ADD_FAILURE() << "status " << status << " was accepted";
        } catch (const UpdateException& e) {
            EXPECT_EQ(e.text(), QStringLiteral("HTTP ") + QString::number(status));
        }
    }
    dropConnection(path);
    // A dropped connection surfaces as TransportError, not as UpdateException.
    EXPECT_THROW(wait(updater->download(release)), TransportError);
    clearFaults();

    AppVersionInfo missing = release;
    // An address the service does not know gives the service's own 404, with no fault set.
    missing.downloadUrl = release.downloadUrl + QStringLiteral("-gone");
    try {
        wait(updater->download(missing));
        ADD_FAILURE() << "a missing installer was accepted";
    } catch (const UpdateException& e) {
        EXPECT_EQ(e.text(), QStringLiteral("HTTP 404"));
    }
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdaterTest, DialogDownloadsStartsTheInstallerAndQuits) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}, {"fileSize", 1024 * 1024}});
    // Before start the label is "update.now", progress is -1 because nothing has been reported
    // yet, and the buttons are enabled.
    UpdateDialogModel dialog(*updater, release, QStringLiteral("1.0.0"));
    bool quit = false;
    dialog.quitApplication = [&] { quit = true; };
    QList<double> progress;
    // Progress is sampled only while the dialog reports downloading, so values from later state
    // changes are not recorded.
    QObject::connect(&dialog, &UpdateDialogModel::changed, [&] {
        if (dialog.downloading()) {
            progress.append(dialog.progress());
        }
    });
    EXPECT_EQ(dialog.primaryLabel(), trg(QStringLiteral("update.now")));
    EXPECT_EQ(dialog.progress(), -1.0);
    EXPECT_TRUE(dialog.buttonsEnabled());

    dialog.start();
    // start changes the state at once: the buttons are disabled and the label shows 0 percent
    // before any data arrives.
    EXPECT_FALSE(dialog.buttonsEnabled());
    EXPECT_EQ(dialog.primaryLabel(),
              trg(QStringLiteral("update.downloading"), {{QStringLiteral("percent"), 0}}));
    // quitApplication is called only after the installer has been launched, so by then the dialog
    // reports installing with no error.
    ASSERT_TRUE(waitUntil([&] { return quit; }));
    EXPECT_TRUE(dialog.installing());
    EXPECT_EQ(dialog.primaryLabel(), trg(QStringLiteral("update.installing")));
    EXPECT_FALSE(dialog.buttonsEnabled());
    EXPECT_TRUE(dialog.errorText().isEmpty());
    ASSERT_EQ(launched.size(), 1);
    EXPECT_EQ(QFileInfo(launched.first()).fileName(),
              QUrl(release.downloadUrl).path().section(QLatin1Char('/'), -1));
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
}

TEST_F(UpdaterTest, DialogShowsTheFailureAndAllowsARetry) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}});
    const QString path = QUrl(release.downloadUrl).path();
    UpdateDialogModel dialog(*updater, release, QStringLiteral("1.0.0"));
    bool quit = false;
    dialog.quitApplication = [&] { quit = true; };
    // An empty-bodied 500 must appear as the wrapped "HTTP 500" text, and the buttons must be
    // enabled again.
    fault(path, 500, "");
    dialog.start();
    ASSERT_TRUE(waitUntil([&] { return !dialog.errorText().isEmpty(); }));
    EXPECT_EQ(dialog.errorText(), failed(QStringLiteral("HTTP 500")));
    EXPECT_TRUE(dialog.buttonsEnabled());
    EXPECT_FALSE(dialog.downloading());
    EXPECT_FALSE(dialog.installing());
    EXPECT_TRUE(launched.isEmpty());

    // Calling start again clears the previous error at once, before the new download finishes.
    dialog.start();
    EXPECT_TRUE(dialog.errorText().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return quit; }));
    EXPECT_EQ(launched.size(), 1);
}

TEST_F(UpdaterTest, DialogReportsAnInstallerThatCannotStart) {
    const AppVersionInfo release = publish({{"version", "1.1.0"}});
    // The launcher throws, so the installer cannot start. The dialog must show that error through
    // the failure template, and it must not quit or stay in the installing state.
    Updater refusing(
        releasesOf(*api),
        [](const QString&) { throw UpdateException(QStringLiteral("no permission")); },
        [] { return QStringLiteral("1.0.0"); });
    UpdateDialogModel dialog(refusing, release, QStringLiteral("1.0.0"));
    bool quit = false;
    dialog.quitApplication = [&] { quit = true; };
    dialog.start();
    ASSERT_TRUE(waitUntil([&] { return !dialog.errorText().isEmpty(); }));
    EXPECT_EQ(dialog.errorText(), failed(QStringLiteral("no permission")));
    EXPECT_FALSE(dialog.installing());
    EXPECT_TRUE(dialog.buttonsEnabled());
    EXPECT_FALSE(quit);
}

TEST_F(UpdaterTest, CheckButtonSaysUpToDateOrOpensTheDialog) {
    UpdateCheckModel button(*updater);
    QStringList upToDate;
    QList<UpdateDialogModel*> available;
    QObject::connect(&button, &UpdateCheckModel::upToDate,
                     [&](const QString& text) { upToDate.append(text); });
    QObject::connect(&button, &UpdateCheckModel::updateAvailable,
                     [&](UpdateDialogModel* dialog) { available.append(dialog); });
    // check switches to the checking state at once, with its label; it reports on the signals only
    // after the result arrives.
    EXPECT_EQ(button.label(), trg(QStringLiteral("update.check")));
    button.check();
    EXPECT_TRUE(button.checking());
    EXPECT_EQ(button.label(), trg(QStringLiteral("update.checking")));
    ASSERT_TRUE(waitUntil([&] { return !button.checking(); }));
    ASSERT_EQ(upToDate.size(), 1);
    EXPECT_EQ(upToDate.first(), trg(QStringLiteral("update.upToDate")));

    // forceUpdate on the release reaches the dialog as forced(). currentVersion comes from
    // runningVersion, which is still "1.0.0".
    publish({{"version", "3.0.0"}, {"forceUpdate", true}});
    button.check();
    ASSERT_TRUE(waitUntil([&] { return !button.checking(); }));
    ASSERT_EQ(available.size(), 1);
    UpdateDialogModel* dialog = available.first();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->latestVersion(), QStringLiteral("3.0.0"));
    EXPECT_EQ(dialog->currentVersion(), QStringLiteral("1.0.0"));
    EXPECT_TRUE(dialog->forced());
}

}  // namespace
}  // namespace kenvor::test
