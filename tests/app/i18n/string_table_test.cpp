/*
 * Checks the shape of the shared string table as a whole: keys are unique and well-formed, each
 * row's texts are non-blank and share the same placeholders, only designated fragments carry outer
 * spaces, and keys that callers build exist. Lookups go through renderText. Platform variants end
 * in .linux, must render differently from their base key except on Linux, and are counted.
 */
#include "app/core/string_table.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <algorithm>

#include "app/core/i18n.h"

namespace kenvor {
namespace {

QSet<QString> placeholdersOf(const QString& text) {
    // Collects the distinct names inside braces made only of ASCII letters; a name used twice
    // counts once, and braces around anything else are not placeholders.
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z]+)\\}"));
    QSet<QString> names;
    for (const QRegularExpressionMatch& match : placeholder.globalMatch(text)) {
        names.insert(match.captured(1));
    }
    return names;
}

TEST(StringTable, HasEveryKeyOnce) {
    QSet<QString> keys;
    for (const StringTableRow& row : stringTable()) {
        EXPECT_FALSE(keys.contains(row.key)) << row.key;
        keys.insert(row.key);
    }
    // The desktop client's 378 texts, the command-line client's own, the
    // Linux variants of texts that name Windows and the texts of Linux's
    // system-proxy fallback.
    const QSet<QString> captureKeys = {"tunnel.systemProxyFallback", "settings.tun.systemProxy",
                                       "settings.verify.captureMsg"};
    // Removing the cli. keys, the .linux variants and the three captureKeys leaves the count
    // compared with 378.
    const qsizetype ownKeys = std::count_if(keys.begin(), keys.end(), [&](const QString& key) {
        return key.startsWith(QLatin1String("cli.")) || key.endsWith(QLatin1String(".linux")) ||
               captureKeys.contains(key);
    });
    EXPECT_EQ(keys.size() - ownKeys, 378);
    // Equal sizes mean no row was lost to a duplicate key in the set.
    EXPECT_EQ(qsizetype(stringTable().size()), keys.size());
}

TEST(StringTable, KeysAreDottedLowerCamelPathsUnderAKnownPrefix) {
    // Session texts are looked up by the service's reason codes, which use
    // underscores.
    static const QRegularExpression pattern(QStringLiteral(
        "^(common|status|nav|auth|reset|changepwd|settings|onboarding|devices|delacc|update|"
        "consent|billing|messages|user|badge|about|login|register|connect|nodes|routing|sub|"
        "window|dialog|map|tunnelErr|tunnel|region|api|cli)(\\.[a-z][A-Za-z0-9]*)+$|"
        "^session\\.[a-z][A-Za-z0-9]*(_[a-z]+)*$"));
    for (const StringTableRow& row : stringTable()) {
        EXPECT_TRUE(pattern.match(row.key).hasMatch()) << row.key;
    }
}

TEST(StringTable, EveryKeyHasThreeTextsWithTheSamePlaceholders) {
    for (const StringTableRow& row : stringTable()) {
        // The placeholder set of the text at index 2 is the reference that every text of the row,
        // that one included, is compared with.
        const QSet<QString> english = placeholdersOf(QString::fromUtf8(row.texts[2]));
        for (const char* text : row.texts) {
            EXPECT_FALSE(QString::fromUtf8(text).trimmed().isEmpty()) << row.key;
            EXPECT_EQ(placeholdersOf(QString::fromUtf8(text)), english) << row.key << ": " << text;
        }
    }
}

TEST(StringTable, OnlyTextsJoinedWithOthersHaveOuterSpaces) {
    const QSet<QString> joined = {"register.agreePrefix", "register.and", "register.haveAccount",
                                  "login.noAccount", "devices.headerLimitSuffix"};
    for (const StringTableRow& row : stringTable()) {
        for (const char* text : row.texts) {
            const QString value = QString::fromUtf8(text);
            // trimmed() removes any leading or trailing whitespace, newlines and tabs included, so
            // a text ending in a line break also counts as having an outer space.
            const bool outerSpace = value.trimmed() != value;
            EXPECT_EQ(outerSpace, joined.contains(row.key)) << row.key << ": '" << text << "'";
        }
    }
}

TEST(StringTable, KeysThatCallersBuildExist) {
    const QStringList built = {
        "session.device_revoked",
        "session.signed_out",
        "session.expired",
        "session.banned",
        "devices.platformIos",
        "devices.platformAndroid",
        "devices.platformAndroidTv",
        "devices.platformWindows",
        "devices.platformMacos",
        "devices.platformLinux",
        "devices.platformUnknown",
        "tunnelErr.tunBusy",
        "tunnelErr.permission",
        "tunnelErr.network",
        "tunnelErr.config",
        "tunnelErr.missingCore",
        "tunnelErr.timeout",
        "tunnelErr.crashed",
        "tunnelErr.unknown",
        "tunnel.kernelMissingSidecar",
        "consent.s7.b",
    };
    for (const QString& key : built) {
        for (AppLocale locale : kAppLocales) {
            // renderText returns an unknown key unchanged, so a result that differs from the key
            // proves the key exists in that locale.
            EXPECT_NE(renderText(key, locale), key) << key.toStdString();
        }
    }
}

TEST(StringTable, ProductAndRegionTexts) {
    const struct {
        const char* key;
        const char* zhHans;
        const char* zhHant;
        const char* en;
    } rows[] = {
        {"about.product", "肯沃 Kenvor", "肯沃 Kenvor", "Kenvor"},
        {"window.titleBarBrand", "肯沃 KENVOR", "肯沃 KENVOR", "肯沃 KENVOR"},
        {"login.title", "登录 肯沃 Kenvor", "登入 肯沃 Kenvor", "Sign in to Kenvor"},
        {"region.southKorea", "韩国", "韓國", "South Korea"},
        {"session.device_revoked", "此设备已被移出登录列表,请重新登录。",
         "此裝置已被移出登入清單,請重新登入。",
         "This device was removed from your account. Please sign in again."},
        {"devices.kickMessage", "确定要将「{name}」下线吗?该设备需重新登录才能继续使用。",
         "確定要將「{name}」下線嗎?該設備需重新登入才能繼續使用。",
         "Take \"{name}\" offline? This device will need to sign in again to continue."},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(renderText(row.key, AppLocale::zhHans), QString::fromUtf8(row.zhHans));
        EXPECT_EQ(renderText(row.key, AppLocale::zhHant), QString::fromUtf8(row.zhHant));
        EXPECT_EQ(renderText(row.key, AppLocale::en), QString::fromUtf8(row.en));
    }
}

TEST(StringTable, PointListsPutEachPointOnItsOwnLine) {
    for (const char* key : {"consent.s1.b", "consent.s2.b", "consent.s3.b", "consent.s6.b"}) {
        for (AppLocale locale : kAppLocales) {
            // There must be at least two lines, and each must begin with a middle dot and a space.
            const QStringList lines = renderText(key, locale).split('\n');
            EXPECT_GT(lines.size(), 1) << key;
            for (const QString& line : lines) {
                EXPECT_TRUE(line.startsWith(QStringLiteral("· "))) << key;
            }
        }
    }
    // The English text must contain at least one empty line.
    EXPECT_TRUE(renderText("billing.managedByApple", AppLocale::en).contains("\n\n"));
}

// Texts that name Windows, administrator rights or core.dll have a variant
// that is shown on Linux instead.
TEST(StringTable, LinuxShowsTextsThatAreTrueThere) {
    const QStringList windowsOnly = {"windows", "core.dll", "administrator", "管理员", "管理員"};
    const auto namesWindows = [&](const QString& text) {
        return std::any_of(windowsOnly.begin(), windowsOnly.end(), [&](const QString& word) {
            return text.contains(word, Qt::CaseInsensitive);
        });
    };
    int variants = 0;
    for (const StringTableRow& row : stringTable()) {
        const QString key = QString::fromUtf8(row.key);
        if (!key.endsWith(QStringLiteral(".linux")))
            continue;
        ++variants;
        // chopped(6) removes the six characters of ".linux", which leaves the key the variant
        // replaces, e.g. settings.autostart.sub.
        const QString base = key.chopped(6);
        EXPECT_NE(renderText(base, AppLocale::en), base) << "no base text for " << row.key;
        for (AppLocale locale : kAppLocales) {
            EXPECT_FALSE(namesWindows(renderText(key, locale))) << row.key;
#ifdef Q_OS_LINUX
            // On Linux, rendering the base key yields the variant's text; on other platforms the
            // two differ.
            EXPECT_EQ(renderText(base, locale), renderText(key, locale)) << row.key;
#else
            EXPECT_NE(renderText(base, locale), renderText(key, locale)) << row.key;
#endif
        }
    }
    // Exactly four variants exist, so adding or removing one means updating this count.
    EXPECT_EQ(variants, 4);
#ifdef Q_OS_LINUX
    EXPECT_EQ(platformTextKey("settings.autostart.sub"), "settings.autostart.sub.linux");
    EXPECT_EQ(renderText("settings.autostart.sub", AppLocale::en),
              "Start when you log in (a desktop autostart entry)");
#endif
    // A key with no .linux variant maps to itself on every platform.
    EXPECT_EQ(platformTextKey("login.title"), "login.title");
}

}  // namespace
}  // namespace kenvor
