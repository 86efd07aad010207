/*
 * Tests the rule-set cache, which resolves the built-ins geosite-cn and geoip-cn and then each
 * remote URL to files in the app's rules folder. It downloads a file that is missing, of 1024
 * bytes or fewer, or older than seven days, and returns an empty list when any file cannot be
 * provided. RuleSetCacheTest runs against the reference service of DevServiceTest and reads its
 * request counts to see what was fetched. RuleServerTest points the web origin at a local
 * RuleServer to script replies, silence, slow bodies and oversized bodies, and to check the order
 * and overlap of requests. Every test starts with an empty rules folder and the default download
 * time limit.
 */
#include "app/core/ruleset_cache.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <filesystem>

#include "rule_server.h"
#include "tests/app/service/dev_service.h"
#include "tests/support/loopback.h"

namespace kenvor::test {
namespace {

using namespace std::chrono_literals;

// The folder where the expected paths place every cached file, under the app's local data
// location.
QString rulesFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/rules");
}

// Native separators are used because these strings are compared with the paths that ensure
// returns, for example with backslashes on Windows.
QString cachedPath(const QString& name) {
    return QDir::toNativeSeparators(rulesFolder() + QLatin1Char('/') + name);
}

// Builds an expected ensure() result as name and path pairs in the given order, so the comparisons
// also check the order.
RuleSetPaths cachedPaths(const QStringList& names) {
    RuleSetPaths paths;
    for (const QString& name : names) {
        paths.append({name, cachedPath(name)});
    }
    return paths;
}

// Gives an empty array when the file cannot be opened, so a missing file never equals a non-empty
// expected body.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads reference bytes from the rule-sets folder under KENVOR_TESTDATA. Tests compare files
// fetched from the reference service against these bytes.
QByteArray fixture(const QString& name) {
    return contents(qEnvironmentVariable("KENVOR_TESTDATA") + QStringLiteral("/rule-sets/") + name);
}

// Writes a cached file last modified `age` ago.
void writeCached(const QString& name, const QByteArray& bytes,
                 std::chrono::hours age = std::chrono::hours(0)) {
    // A failing ASSERT here returns only from this helper. The calling test goes on with a missing
    // or wrong file, so look for the first failure in the output.
    ASSERT_TRUE(QDir().mkpath(rulesFolder()));
    QFile file(cachedPath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    ASSERT_TRUE(file.flush());  // a later write would stamp the file again
    // The age is turned into seconds and subtracted, so 24h * 8 dates the file 691200 seconds
    // back.
    const QDateTime modified =
        QDateTime::currentDateTime().addSecs(-std::chrono::seconds(age).count());
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// Filler body. Its size matters, because the cache treats a file of 1024 bytes or fewer as
// missing.
QByteArray body(int size, char fill = 'r') {
    return QByteArray(size, fill);
}

// The cache of a client pointed at a reference service of its own, in a
// rules folder that starts empty.
class RuleSetCacheTest : public DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        // Removes the rules folder so every test starts with an empty cache.
        QDir(rulesFolder()).removeRecursively();
        // The time limit is set through the class, so a shorter limit from an earlier test would
        // carry over unless it is reset here.
        RuleSetCache::setDownloadTimeLimit(RuleSetCache::kDownloadTimeLimit);
    }

    // A rule URL on whatever web origin is set at the time of the call, which RuleServerTest
    // replaces.
    static QString serviceRule(const QString& name) {
        return AppConfig::webOrigin() + QStringLiteral("/api/v1/rules/") + name;
    }
    // Counts the requests the reference service saw for this rule since the last
    // resetRequestCounts.
    int downloadsOf(const QString& name) {
        return requestCount(QStringLiteral("/api/v1/rules/") + name);
    }

    static RuleSetPaths ensure(const QStringList& urls) { return wait(RuleSetCache::ensure(urls)); }
    // The wait limit stays well above the cache's own limit in these tests (30s against 1s), so a
    // false result comes from the cache giving up.
    static bool download(const QString& url, const QString& file,
                         std::chrono::milliseconds limit = 60s) {
        return wait(RuleSetCache::_download(url, file), limit);
    }
};

// Built-in files served by a RuleServer instead of the reference service.
class RuleServerTest : public RuleSetCacheTest {
protected:
    void SetUp() override {
        RuleSetCacheTest::SetUp();
        // The origin changes before any ensure call, so the built-in downloads go to the local
        // server and not to the reference service.
        AppConfig::setWebOrigin(server.url(QString()));
        server.serve("/api/v1/rules/geosite-cn.srs", 200, body(2000, 's'));
        // Both built-in bodies are 2000 bytes, above the 1024-byte floor, so tests that only check
        // remote URLs still get the built-ins.
        server.serve("/api/v1/rules/geoip-cn.srs", 200, body(2000, 'i'));
    }

    // Listens on a free loopback port from construction, so url() is valid during SetUp.
    RuleServer server;
};

// The name is the last path segment after decoding, without query or fragment, up to 129
// characters. A leading dot, a space, an encoded slash, a control or non-ASCII character, an empty
// segment or an invalid URL gives no name.
TEST(RuleSetFileName, IsTheLastPathSegmentWhenAcceptable) {
    const QString longName = QString(125, QLatin1Char('n')) + QStringLiteral(".srs");  // 129
    const struct {
        QString url;
        std::optional<QString> name;
    } cases[] = {
        {"http://127.0.0.1:9/api/v1/rules/geoip-cn.srs", "geoip-cn.srs"},
        {"http://127.0.0.1:9/a/b/x_y-1.2.SRS", "x_y-1.2.SRS"},
        {"http://127.0.0.1:9/rules/list.srs?v=2&k=x/y", "list.srs"},
        {"http://127.0.0.1:9/rules/list.srs#part", "list.srs"},
        {"http://127.0.0.1:9/rules/%41bc.srs", "Abc.srs"},
        {"http://127.0.0.1:9/rules/" + longName, longName},
        {"http://127.0.0.1:9/rules/n" + longName, std::nullopt},  // 130 characters
        {"http://127.0.0.1:9/rules/.hidden.srs", std::nullopt},
        {"http://127.0.0.1:9/rules/..", std::nullopt},
        {"http://127.0.0.1:9/rules/with space.srs", std::nullopt},
        {"http://127.0.0.1:9/rules/with%20space.srs", std::nullopt},
        {"http://127.0.0.1:9/rules/a%2Fb.srs", std::nullopt},
        {"http://127.0.0.1:9/rules/..%2F..%2Fconfig.json", std::nullopt},
        {"http://127.0.0.1:9/rules/list.srs%0A", std::nullopt},
        {"http://127.0.0.1:9/rules/gr%C3%BCn.srs", std::nullopt},
        {"http://127.0.0.1:9/rules/", std::nullopt},
        {"http://127.0.0.1:9/", std::nullopt},
        {"http://127.0.0.1:9", std::nullopt},
        {"http://[::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(RuleSetCache::_fileName(c.url), c.name);
    }
}

// The built-ins come first in fixed order, then the remote sets in the order given. Each file is
// fetched exactly once.
TEST_F(RuleSetCacheTest, EmptyCacheDownloadsBuiltInsThenEveryRuleSetInOrder) {
    const RuleSetPaths paths =
        ensure({serviceRule("geosite-google.srs"), serviceRule("geoip-ad.srs")});

    EXPECT_EQ(paths, cachedPaths(
                         {"geosite-cn.srs", "geoip-cn.srs", "geosite-google.srs", "geoip-ad.srs"}));
    for (const auto& [name, path] : paths) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(contents(path), fixture(name));
        EXPECT_EQ(downloadsOf(name), 1);
    }
    EXPECT_EQ(QDir(rulesFolder()).entryList(QDir::Files).size(), 4) << "no .part file left";
}

// An empty list still yields both built-ins.
TEST_F(RuleSetCacheTest, NoRemoteRuleSetStillFetchesTheBuiltIns) {
    EXPECT_EQ(ensure({}), cachedPaths({"geosite-cn.srs", "geoip-cn.srs"}));
    EXPECT_EQ(contents(cachedPath("geoip-cn.srs")), fixture("geoip-cn.srs"));
}

TEST_F(RuleSetCacheTest, FreshCacheMakesNoRequest) {
    ensure({serviceRule("geoip-ad.srs")});
    // The first call fills the cache. Resetting the counts means only the second call's requests
    // are counted.
    resetRequestCounts();

    EXPECT_EQ(ensure({serviceRule("geoip-ad.srs")}),
              cachedPaths({"geosite-cn.srs", "geoip-cn.srs", "geoip-ad.srs"}));
    for (const char* name : {"geosite-cn.srs", "geoip-cn.srs", "geoip-ad.srs"}) {
        EXPECT_EQ(downloadsOf(name), 0) << name;
    }
}

// The boundary: 1024 bytes is fetched again and 1025 bytes is kept as it is. writeCached
// truncates, so each case starts from its own size.
TEST_F(RuleSetCacheTest, FileOfExactly1024BytesCountsAsMissing) {
    const struct {
        int size;
        bool downloaded;
    } cases[] = {{1024, true}, {1025, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        resetRequestCounts();
        writeCached("geoip-cn.srs", body(c.size));

        EXPECT_EQ(ensure({}), cachedPaths({"geosite-cn.srs", "geoip-cn.srs"}));
        EXPECT_EQ(downloadsOf("geoip-cn.srs"), c.downloaded ? 1 : 0);
        EXPECT_EQ(contents(cachedPath("geoip-cn.srs")),
                  c.downloaded ? fixture("geoip-cn.srs") : body(c.size));
    }
}

// A 1024-byte file is no fallback. When its download fails with 503, the whole result is empty,
// unlike the large stale file in AgeDecidesTheRefresh.
TEST_F(RuleSetCacheTest, FileOfExactly1024BytesIsNotUsedWhenTheDownloadFails) {
    writeCached("geosite-cn.srs", fixture("geosite-cn.srs"));
    writeCached("geoip-cn.srs", body(1024));
    fault("/api/v1/rules/geoip-cn.srs", 503, "{}");

    EXPECT_TRUE(ensure({}).isEmpty());
}

// A file is refreshed once it is older than seven days. Six days makes no request and eight days
// makes one. A failed refresh keeps the old file and still returns both paths.
TEST_F(RuleSetCacheTest, AgeDecidesTheRefresh) {
    const struct {
        std::chrono::hours age;
        bool refreshFails;
        bool refreshed;
    } cases[] = {
        {24h * 6, false, false},
        {24h * 8, false, true},
        {24h * 8, true, false},  // a stale file is kept when its refresh fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.age.count() << " hours, failing " << c.refreshFails);
        resetRequestCounts();
        writeCached("geosite-cn.srs", fixture("geosite-cn.srs"));
        writeCached("geoip-cn.srs", body(2000), c.age);
        if (c.refreshFails) {
            fault("/api/v1/rules/geoip-cn.srs", 500, "{}");
        }

        EXPECT_EQ(ensure({}), cachedPaths({"geosite-cn.srs", "geoip-cn.srs"}));
        EXPECT_EQ(downloadsOf("geosite-cn.srs"), 0);
        // The request is counted in the failing case too, because the fault still receives it.
        EXPECT_EQ(downloadsOf("geoip-cn.srs"), c.age > 24h * 7 ? 1 : 0);
        EXPECT_EQ(contents(cachedPath("geoip-cn.srs")),
                  c.refreshed ? fixture("geoip-cn.srs") : body(2000));
    }
}

// The first URL uses a port from freePort and cannot be fetched. The whole result is therefore
// empty, yet the other files are still stored.
TEST_F(RuleSetCacheTest, OneFileThatCannotBeProvidedVoidsTheResult) {
    writeCached("geosite-cn.srs", fixture("geosite-cn.srs"));
    writeCached("geoip-cn.srs", fixture("geoip-cn.srs"));
    const QString unreachable =
        QStringLiteral("http://127.0.0.1:%1/rules/geosite-bilibili.srs").arg(freePort());

    EXPECT_TRUE(ensure({unreachable, serviceRule("geoip-ad.srs")}).isEmpty());
    // The others are still fetched and kept for the next attempt.
    EXPECT_EQ(contents(cachedPath("geoip-ad.srs")), fixture("geoip-ad.srs"));
    EXPECT_EQ(contents(cachedPath("geosite-cn.srs")), fixture("geosite-cn.srs"));
    // A source that failed leaves no file under its name.
    EXPECT_FALSE(QFile::exists(cachedPath("geosite-bilibili.srs")));
}

// Failing to fetch a built-in empties the result just as a remote failure does.
TEST_F(RuleSetCacheTest, UnreachableBuiltInSourceVoidsTheResult) {
    AppConfig::setWebOrigin(QStringLiteral("http://127.0.0.1:%1").arg(freePort()));
    EXPECT_TRUE(ensure({}).isEmpty());
}

TEST_F(RuleSetCacheTest, ExaminingErrorIsRaised) {
    ASSERT_TRUE(QDir().mkpath(rulesFolder()));
    // A link to itself cannot be resolved.
    ASSERT_TRUE(QFile::link(cachedPath("geosite-cn.srs"), cachedPath("geosite-cn.srs")));

    // A filesystem error while examining a cached file reaches the caller as a
    // std::filesystem::filesystem_error and does not turn into an empty result.
    EXPECT_THROW(ensure({}), std::filesystem::filesystem_error);
}

TEST_F(RuleSetCacheTest, OnlyHttpAddressesAreDownloaded) {
    QTemporaryDir local;
    ASSERT_TRUE(local.isValid());
    QFile file(local.filePath("local.srs"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(body(4000));
    file.close();

    EXPECT_TRUE(ensure({QUrl::fromLocalFile(file.fileName()).toString()}).isEmpty());
    EXPECT_FALSE(QFile::exists(cachedPath("local.srs")));
}

// Each reply comes 100 ms after its request, so downloads made side by side would push mostAtOnce
// above 1. A value of 1 shows they run one at a time.
TEST_F(RuleServerTest, DownloadsOneAfterAnotherInOrder) {
    server.serve("/x/one.srs", 200, body(1500));
    server.serve("/y/two.srs", 200, body(1500));

    EXPECT_EQ(ensure({server.url("/x/one.srs"), server.url("/y/two.srs")}),
              cachedPaths({"geosite-cn.srs", "geoip-cn.srs", "one.srs", "two.srs"}));
    EXPECT_EQ(server.targets(),
              QList<QByteArray>({"/api/v1/rules/geosite-cn.srs", "/api/v1/rules/geoip-cn.srs",
                                 "/x/one.srs", "/y/two.srs"}));
    EXPECT_EQ(server.mostAtOnce(), 1);
}

// A remote URL whose name equals a built-in's replaces that built-in's source. It is fetched in
// the built-in's place, the name appears once, and the other URLs follow.
TEST_F(RuleServerTest, SameNameReplacesTheBuiltInSourceInPlace) {
    server.serve("/z/last.srs", 200, body(1500, 'l'));
    server.serve("/mirror/geoip-cn.srs", 200, body(1500, 'm'));

    EXPECT_EQ(ensure({server.url("/z/last.srs"), server.url("/mirror/geoip-cn.srs")}),
              cachedPaths({"geosite-cn.srs", "geoip-cn.srs", "last.srs"}));
    EXPECT_EQ(server.targets(), QList<QByteArray>({"/api/v1/rules/geosite-cn.srs",
                                                   "/mirror/geoip-cn.srs", "/z/last.srs"}));
    EXPECT_EQ(contents(cachedPath("geoip-cn.srs")), body(1500, 'm'));
}

// URLs without an acceptable name are skipped without a request: three targets means the two
// built-ins plus good.srs. Unlike a failed download, skipping keeps the result.
TEST_F(RuleServerTest, UrlsWithoutAcceptableNameAreSkipped) {
    server.serve("/ok/good.srs", 200, body(1500));
    for (const QByteArray& target : QList<QByteArray>{"/bad/.hidden.srs", "/bad/with%20space.srs",
                                                      "/bad/" + QByteArray(130, 'n')}) {
        server.serve(target, 200, body(1500));
    }

    EXPECT_EQ(
        ensure({server.url("/bad/.hidden.srs"), server.url("/bad/with%20space.srs"),
                server.url("/bad/" + QString(130, QLatin1Char('n'))), server.url("/ok/good.srs")}),
        cachedPaths({"geosite-cn.srs", "geoip-cn.srs", "good.srs"}));
    EXPECT_EQ(server.targets().size(), 3);
    EXPECT_TRUE(server.targets().contains("/ok/good.srs"));
}

// The query goes to the server unchanged, while the file name comes from the path alone.
TEST_F(RuleServerTest, QueryIsSentButNotPartOfTheName) {
    server.serve("/q/list.srs?v=2", 200, body(1500));

    EXPECT_EQ(ensure({server.url("/q/list.srs?v=2")}),
              cachedPaths({"geosite-cn.srs", "geoip-cn.srs", "list.srs"}));
    EXPECT_EQ(server.targets().last(), "/q/list.srs?v=2");
}

// Only status 200 with at least 1024 bytes counts, so 203 fails. Each case first writes 1100 'o'
// bytes, so a rejected download must leave them untouched.
TEST_F(RuleServerTest, DownloadAcceptsStatus200WithAtLeast1024Bytes) {
    const struct {
        QByteArray target;
        int status;
        int size;
        bool accepted;
    } cases[] = {
        {"/x/1024.srs", 200, 1024, true}, {"/x/1023.srs", 200, 1023, false},
        {"/x/empty.srs", 200, 0, false},  {"/x/404.srs", 404, 4000, false},
        {"/x/500.srs", 500, 4000, false}, {"/x/203.srs", 203, 4000, false},
        {"/x/2048.srs", 200, 2048, true},
    };
    const QString file = cachedPath("target.srs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        server.serve(c.target, c.status, body(c.size, 'n'));
        writeCached("target.srs", body(1100, 'o'));

        EXPECT_EQ(download(server.url(QString::fromLatin1(c.target)), file), c.accepted);
        EXPECT_EQ(contents(file), c.accepted ? body(c.size, 'n') : body(1100, 'o'));
    }
}

// A source that sends more than a rule set can be: the download is given up
// once the body announces or reaches more than the limit, not after reading
// it all, and the cached file stays.
TEST_F(RuleServerTest, DownloadGivesUpOnOversizedBodiesWhileReading) {
    constexpr qint64 limit = RuleSetCache::kMaximumDownloadSize;
    constexpr qint64 slack = 16 * 1024 * 1024;  // what the sockets hold besides
    // mostSent bounds the flood bytes per case. A declared length over the limit is refused before
    // the body, so only what the sockets buffer (slack) goes out. An undeclared body stops at
    // limit + 1. An endless one stops within limit + 16777216 bytes.
    const struct {
        QByteArray target;
        qint64 size;
        qint64 declared;
        bool accepted;
        qint64 mostSent;
    } cases[] = {
        {"/x/limit.srs", limit, limit, true, limit},
        {"/x/limit-undeclared.srs", limit, -1, true, limit},
        {"/x/declared-over.srs", limit + 1, limit + 1, false, slack},
        {"/x/undeclared-over.srs", limit + 1, -1, false, limit + 1},
        {"/x/endless.srs", -1, -1, false, limit + slack},
    };
    const QString file = cachedPath("target.srs");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        server.flood(c.target, c.size, c.declared);
        writeCached("target.srs", body(1100, 'o'));
        const qint64 before = server.flooded();

        EXPECT_EQ(download(server.url(QString::fromLatin1(c.target)), file), c.accepted);
        EXPECT_LE(server.flooded() - before, c.mostSent);
        if (c.accepted) {
            // The whole accepted body reaches the file, with nothing cut at the limit.
            EXPECT_EQ(QFileInfo(file).size(), c.size);
        } else {
            EXPECT_EQ(contents(file), body(1100, 'o'));
        }
    }
}

// The server answers 302 with a relative Location, which the download follows to the second
// target.
TEST_F(RuleServerTest, DownloadFollowsRedirects) {
    server.redirect("/moved.srs", "/x/list.srs");
    server.serve("/x/list.srs", 200, body(1500, 'n'));

    EXPECT_TRUE(download(server.url("/moved.srs"), cachedPath("list.srs")));
    EXPECT_EQ(contents(cachedPath("list.srs")), body(1500, 'n'));
}

// The download writes to the target's name plus ".part" and renames that file onto the target only
// on success.
TEST_F(RuleServerTest, DownloadGoesThroughThePartFile) {
    server.serve("/x/list.srs", 200, body(1500, 'n'));
    const QString file = QDir(rulesFolder()).filePath("sub/dir/list.srs");

    // A folder in the way of the ".part" file makes the download fail.
    ASSERT_TRUE(QDir().mkpath(file + ".part"));
    EXPECT_FALSE(download(server.url("/x/list.srs"), file));
    EXPECT_FALSE(QFile::exists(file));

    // A ".part" file left behind is overwritten, then takes the target's place.
    ASSERT_TRUE(QDir(file + ".part").removeRecursively());
    QFile leftover(file + ".part");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write(body(5000, 'j'));
    leftover.close();
    EXPECT_TRUE(download(server.url("/x/list.srs"), file));
    EXPECT_EQ(contents(file), body(1500, 'n'));
    EXPECT_FALSE(QFile::exists(file + ".part"));
}

// Neither source can finish within the one-second limit. One never answers; the other sends 2048
// bytes at one byte per 100 ms, which takes about 205 seconds. Both fail without creating the
// target.
TEST_F(RuleServerTest, DownloadGivesUpAtTheTimeLimit) {
    RuleSetCache::setDownloadTimeLimit(1s);
    server.hang("/x/silent.srs");
    server.trickle("/x/slow.srs", 2048);  // busy, but not done in time

    for (const char* target : {"/x/silent.srs", "/x/slow.srs"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(download(server.url(target), cachedPath("target.srs"), 30s));
        EXPECT_FALSE(QFile::exists(cachedPath("target.srs")));
    }
}

// The fresh geosite-cn makes no request, so the only target is geoip-cn. Its hanging refresh gives
// up after one second, and the stale file stays in the result.
TEST_F(RuleServerTest, StaleFileIsKeptWhenItsSourceIsSilent) {
    RuleSetCache::setDownloadTimeLimit(1s);
    server.hang("/api/v1/rules/geoip-cn.srs");
    writeCached("geosite-cn.srs", body(3000, 's'));  // fresh: the short limit is not for it
    writeCached("geoip-cn.srs", body(3000, 'o'), 24h * 8);

    EXPECT_EQ(ensure({}), cachedPaths({"geosite-cn.srs", "geoip-cn.srs"}));
    EXPECT_EQ(contents(cachedPath("geoip-cn.srs")), body(3000, 'o'));
    EXPECT_EQ(server.targets(), QList<QByteArray>({"/api/v1/rules/geoip-cn.srs"}));
}

}  // namespace
}  // namespace kenvor::test
