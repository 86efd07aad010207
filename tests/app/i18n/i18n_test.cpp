/*
 * Checks text rendering by key and locale, the mapping from system locale tags and stored names to
 * app languages, and LocaleController's state, storage and signals. The fixture removes the stored
 * language before each test, so every controller starts with no stored choice. The process's
 * system locale is Chinese (Hong Kong), which is why the fallbacks here land on Traditional
 * Chinese. A controller starts in Simplified Chinese until load() reads the stored choice, and
 * setLocale both stores the choice and changes the process-wide active language that trg uses.
 */
#include "app/core/i18n.h"

#include <gtest/gtest.h>

#include <QSettings>

#include "app/core/prefs.h"

namespace kenvor {
namespace {

const QString kLocaleKey = QStringLiteral("kenvor.locale");

// Counts the change notifications of a controller.
struct ChangeCount {
    explicit ChangeCount(LocaleController& controller) {
        // Each localeChanged emission bumps count; the lambda holds this, so the struct must stay
        // where it was constructed.
        QObject::connect(&controller, &LocaleController::localeChanged, [this] { ++count; });
    }
    int count = 0;
};

class LocaleTest : public testing::Test {
protected:
    void SetUp() override {
        // Removing the key makes load() find no stored value and lets tests check whether
        // setLocale wrote one.
        QSettings().remove(kLocaleKey);
    }
};

TEST(RenderText, FillsEveryOccurrenceOfEachPlaceholder) {
    // Placeholders are written {name} and filled from the map, numbers included: {s} with 42 gives
    // "Resend (42s)".
    EXPECT_EQ(renderText("auth.resendIn", AppLocale::en, {{"s", 42}}), "Resend (42s)");
    EXPECT_EQ(renderText("auth.resendIn", AppLocale::zhHans, {{"s", 42}}), "重发(42s)");
    EXPECT_EQ(renderText("update.versionLine", AppLocale::zhHant,
                         {{"latest", "1.2.0"}, {"current", "1.1.0"}}),
              "新版本 1.2.0 · 目前 1.1.0");
    EXPECT_EQ(renderText("connect.planExpiryValue", AppLocale::en,
                         {{"planName", "Pro"}, {"expiry", "2026-03-01 08:05:09"}}),
              "Pro · 2026-03-01 08:05:09");
}

TEST(RenderText, LeavesPlaceholdersWithoutParamAndIgnoresUnusedParams) {
    // A placeholder with no matching parameter stays in the text literally, and an extra parameter
    // such as "x" is dropped silently.
    EXPECT_EQ(renderText("update.versionLine", AppLocale::en, {{"latest", "2.0"}, {"x", "y"}}),
              "Version 2.0 · you have {current}");
    EXPECT_EQ(renderText("auth.resendIn", AppLocale::en), "Resend ({s}s)");
}

TEST(RenderText, UnknownKeyIsItsOwnTextWithPlaceholdersFilled) {
    EXPECT_EQ(renderText("no.such.key", AppLocale::zhHans), "no.such.key");
    EXPECT_EQ(trg("settings.noSuchRow"), "settings.noSuchRow");
    // An unknown key still goes through placeholder filling, so "no.{what}" becomes "no.x".
    EXPECT_EQ(renderText("no.{what}", AppLocale::en, {{"what", "x"}}), "no.x");
}

TEST(RenderText, KeepsSignificantSpaces) {
    EXPECT_EQ(renderText("register.and", AppLocale::en), " and ");
    EXPECT_EQ(renderText("register.agreePrefix", AppLocale::zhHans), "我已阅读并同意 ");
    EXPECT_EQ(renderText("login.noAccount", AppLocale::zhHant), "還沒有帳號? ");
}

// Traditional is chosen when the script is Hant or the region is TW, HK or MO, so zh-Hans-TW and
// zh-hant-CN both give zhHant; other Chinese tags give zhHans, and every non-Chinese tag, en-HK
// included, gives English. Matching ignores case and accepts underscores and an encoding suffix.
TEST(SystemLanguageRule, MapsLocaleTagsToLanguages) {
    const struct {
        const char* tag;
        AppLocale expected;
    } cases[] = {
        {"zh-HK", AppLocale::zhHant},
        {"zh_HK.UTF-8", AppLocale::zhHant},
        {"zh-Hans-TW", AppLocale::zhHant},
        {"zh-TW", AppLocale::zhHant},
        {"zh_MO", AppLocale::zhHant},
        {"zh-Hant", AppLocale::zhHant},
        {"zh-hant-CN", AppLocale::zhHant},
        {"zh-tw", AppLocale::zhHant},
        {"zh", AppLocale::zhHans},
        {"zh-CN", AppLocale::zhHans},
        {"zh-Hans-CN", AppLocale::zhHans},
        {"zh_SG", AppLocale::zhHans},
        {"ZH-cn", AppLocale::zhHans},
        {"en-US", AppLocale::en},
        {"en", AppLocale::en},
        {"fr-FR", AppLocale::en},
        {"ja-JP", AppLocale::en},
        {"C", AppLocale::en},
        {"", AppLocale::en},
        {"en-HK", AppLocale::en},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appLocaleForTag(QString::fromUtf8(c.tag)), c.expected) << c.tag;
    }
}

TEST(SystemLanguageRule, ChineseHongKongSystemGivesTraditionalChinese) {
    EXPECT_EQ(appLocaleFromSystem(), AppLocale::zhHant);
}

TEST(AppLocaleNames, RoundTripAndFallBackToTheSystemLanguage) {
    for (AppLocale locale : kAppLocales) {
        EXPECT_EQ(appLocaleFromName(appLocaleName(locale)), locale);
    }
    EXPECT_EQ(appLocaleName(AppLocale::zhHant), "zhHant");
    // Any name that is unknown or differs in case, such as "EN", falls back to the system
    // language, zhHant here.
    EXPECT_EQ(appLocaleFromName("fr"), AppLocale::zhHant);
    EXPECT_EQ(appLocaleFromName(""), AppLocale::zhHant);
    EXPECT_EQ(appLocaleFromName("EN"), AppLocale::zhHant);
}

TEST(AppLocaleNames, LabelsAndToolkitLocales) {
    EXPECT_EQ(appLocaleLabel(AppLocale::zhHans), "简体中文");
    EXPECT_EQ(appLocaleLabel(AppLocale::zhHant), "繁體中文");
    EXPECT_EQ(appLocaleLabel(AppLocale::en), "English");
    EXPECT_EQ(appLocaleToolkitLocale(AppLocale::zhHant).script(), QLocale::TraditionalHanScript);
    EXPECT_EQ(appLocaleToolkitLocale(AppLocale::zhHans).script(), QLocale::SimplifiedHanScript);
    EXPECT_EQ(appLocaleToolkitLocale(AppLocale::en).language(), QLocale::English);
}

TEST_F(LocaleTest, StartsInSimplifiedChinese) {
    LocaleController controller;
    // Without load(), the system locale is not consulted, and the controller starts in zhHans.
    EXPECT_EQ(controller.locale(), AppLocale::zhHans);
    EXPECT_EQ(LocaleController::active(), AppLocale::zhHans);
    EXPECT_EQ(controller.tr("api.requestFailed"), "请求失败");
}

TEST_F(LocaleTest, StoredChoiceSurvivesARestart) {
    {
        LocaleController controller;
        ChangeCount changed(controller);
        controller.setLocale(AppLocale::zhHant);
        EXPECT_EQ(changed.count, 1);
        EXPECT_EQ(LocaleController::active(), AppLocale::zhHant);
        EXPECT_EQ(trg("api.requestFailed"), "請求失敗");
    }
    EXPECT_EQ(Prefs().locale(), "zhHant");

    LocaleController restarted;
    ChangeCount changed(restarted);
    // load() on a fresh controller emits one change, because the stored zhHant differs from the
    // starting zhHans.
    restarted.load();
    EXPECT_EQ(changed.count, 1);
    EXPECT_EQ(restarted.locale(), AppLocale::zhHant);
    EXPECT_EQ(LocaleController::active(), AppLocale::zhHant);
    EXPECT_EQ(restarted.language(), "zhHant");
}

TEST_F(LocaleTest, SettingTheSameLanguageChangesNothing) {
    LocaleController controller;
    ChangeCount changed(controller);
    // Setting the current language neither emits nor writes the preference.
    controller.setLocale(AppLocale::zhHans);
    EXPECT_EQ(changed.count, 0);
    EXPECT_FALSE(QSettings().contains(kLocaleKey));
}

TEST_F(LocaleTest, UnknownOrMissingStoredValueSelectsTheSystemLanguage) {
    LocaleController controller;
    controller.load();
    EXPECT_EQ(controller.locale(), AppLocale::zhHant);

    controller.setLocale(AppLocale::en);
    // "fr" is not a known name, so load() falls back to the system language and updates the active
    // one too.
    Prefs().setLocale("fr");
    controller.load();
    EXPECT_EQ(controller.locale(), AppLocale::zhHant);
    EXPECT_EQ(LocaleController::active(), AppLocale::zhHant);
}

TEST_F(LocaleTest, SelectingByNameForViews) {
    LocaleController controller;
    controller.setLanguage("en");
    EXPECT_EQ(controller.locale(), AppLocale::en);
    EXPECT_EQ(controller.property("language").toString(), "en");
    const QVariantList languages = controller.languages();
    // One map per language with its name and label; index 1 is Traditional Chinese.
    ASSERT_EQ(languages.size(), 3);
    EXPECT_EQ(languages[1].toMap().value("name"), "zhHant");
    EXPECT_EQ(languages[1].toMap().value("label"), "繁體中文");
}

TEST_F(LocaleTest, TranslatesThroughTheMetaObjectAsViewsDo) {
    LocaleController controller;
    controller.setLocale(AppLocale::en);
    QString text;
    const QVariantMap params{{"s", 42}};
    // Calls tr by name with a QVariantMap of parameters, the way views reach it through the
    // meta-object.
    ASSERT_TRUE(QMetaObject::invokeMethod(&controller, "tr", Q_RETURN_ARG(QString, text),
                                          Q_ARG(QString, "auth.resendIn"),
                                          Q_ARG(QVariantMap, params)));
    EXPECT_EQ(text, "Resend (42s)");
}

TEST_F(LocaleTest, RegionNamesFromTheServiceAreTranslated) {
    LocaleController controller;
    // Region names arrive in Simplified Chinese and pass through unchanged in zhHans; an unknown
    // region such as 法国 and the empty string come back as given.
    EXPECT_EQ(controller.trRegion("韩国"), "韩国");
    controller.setLocale(AppLocale::zhHant);
    EXPECT_EQ(controller.trRegion("韩国"), "韓國");
    EXPECT_EQ(controller.trRegion("台湾"), "台灣");
    controller.setLocale(AppLocale::en);
    EXPECT_EQ(controller.trRegion("香港"), "Hong Kong");
    EXPECT_EQ(controller.trRegion("其他"), "Other");
    EXPECT_EQ(controller.trRegion("法国"), "法国");
    EXPECT_EQ(controller.trRegion(""), "");
}

TEST_F(LocaleTest, LocaleNamePrefersEnglishOnlyInEnglish) {
    LocaleController controller;
    // The English name is used only in English and only when it is non-empty; both Chinese locales
    // keep the first argument.
    EXPECT_EQ(controller.localeName("视频", "Video"), "视频");
    controller.setLocale(AppLocale::zhHant);
    EXPECT_EQ(controller.localeName("视频", "Video"), "视频");
    controller.setLocale(AppLocale::en);
    EXPECT_EQ(controller.localeName("视频", "Video"), "Video");
    EXPECT_EQ(controller.localeName("视频", ""), "视频");
}

}  // namespace
}  // namespace kenvor
