// Routing categories from the reference service: defaults, the stored
// selection and its changes.

#include "app/core/i18n.h"
#include "controller_test.h"

namespace kenvor::test {
namespace {

// Reads through a fresh Prefs, so it shows what is on disk; it is nullopt when nothing was ever
// stored.
std::optional<QStringList> stored() {
    return Prefs().routeCategories();
}

using CategoriesTest = ControllerTest;

// loadingCategories is already true while the returned task has not yet finished.
TEST_F(CategoriesTest, FirstLoadSelectsAndStoresTheUnlockedDefaults) {
    QCoro::Task<> load = controller().loadCategories();
    EXPECT_TRUE(controller().loadingCategories());
    wait(load);

    EXPECT_FALSE(controller().loadingCategories());
    EXPECT_FALSE(controller().categoriesError().has_value());
    ASSERT_EQ(controller().categories().size(), 8);
    EXPECT_EQ(controller().ruleGroups().size(), 4);
    // "tencent-video" is a default too, but locked.
    EXPECT_EQ(controller().selectedCategories(), (QStringList{"bilibili", "iqiyi"}));
    EXPECT_TRUE(controller().categoriesInitialized());
    EXPECT_EQ(stored(), (QStringList{"bilibili", "iqiyi"}));
    // The QML-facing property carries the same eight entries, each with a rule-set URL built from
    // the web origin.
    EXPECT_EQ(controller().property("categories").toList().size(), 8);
    EXPECT_EQ(controller().property("categories").toList()[7].toMap().value("srsUrl").toString(),
              AppConfig::webOrigin() + "/api/v1/rules/geosite-google.srs");
}

// An empty stored list still counts as a choice, so the defaults are not applied on load.
TEST_F(CategoriesTest, StoredEmptySelectionStaysEmpty) {
    Prefs().setRouteCategories(QStringList());
    EXPECT_TRUE(controller().categoriesInitialized());
    wait(controller().loadCategories());
    EXPECT_TRUE(controller().selectedCategories().isEmpty());
}

// Edits the preferences file directly and then makes QSettings read it back, to copy a file left
// by an earlier run.
TEST_F(CategoriesTest, StoredEmptySelectionSurvivesARestart) {
    // The preferences file as an earlier run left it: the native format keeps
    // an empty list as "@Invalid()".
    ASSERT_TRUE(Prefs().setRouteCategories(QStringList{"bilibili"}));
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Kenvor", "Kenvor");
    QFile file(settings.fileName());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray text = file.readAll();
    file.close();
    ASSERT_TRUE(text.contains("=bilibili"));
    text.replace("=bilibili", "=@Invalid()");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    file.close();
    settings.sync();  // reads the changed file

    EXPECT_TRUE(controller().categoriesInitialized());
    wait(controller().loadCategories());
    EXPECT_TRUE(controller().selectedCategories().isEmpty());
}

// Keys unknown to the service ("gone") and locked keys ("tencent-video") are dropped from the
// selection in memory, while the stored list keeps all three.
TEST_F(CategoriesTest, StoredSelectionLosesVanishedAndLockedKeysInMemoryOnly) {
    Prefs().setRouteCategories(QStringList{"qq-music", "gone", "tencent-video"});
    wait(controller().loadCategories());
    EXPECT_EQ(controller().selectedCategories(), QStringList{"qq-music"});
    EXPECT_EQ(stored(), (QStringList{"qq-music", "gone", "tencent-video"}));
}

// The defaults are appended after the keys already chosen, and the categories are fetched only
// once.
TEST_F(CategoriesTest, RestoringDefaultsAddsThemToTheSelection) {
    Prefs().setRouteCategories(QStringList{"qq-music"});
    // Nothing loaded yet: restoring loads first.
    wait(controller().restoreDefaultCategories());
    EXPECT_EQ(controller().selectedCategories(), (QStringList{"qq-music", "bilibili", "iqiyi"}));
    EXPECT_EQ(stored(), (QStringList{"qq-music", "bilibili", "iqiyi"}));
    EXPECT_EQ(requestCount("/api/v1/routing/categories"), 1);
}

// When the service lists no categories, there are no defaults to add, so nothing is selected,
// stored or marked as initialized.
TEST_F(CategoriesTest, RestoringDefaultsWithoutCategoriesDoesNothing) {
    fault("/api/v1/routing/categories", 200, "[]");
    wait(controller().restoreDefaultCategories());
    EXPECT_FALSE(controller().categoriesInitialized());
    EXPECT_TRUE(controller().selectedCategories().isEmpty());
    EXPECT_FALSE(stored().has_value());
}

// true adds the missing keys after the current ones, and false removes keys. The stored list
// follows each change, and toggling takes a key out when it is already in.
TEST_F(CategoriesTest, SwitchingCategoriesStoresTheSelection) {
    wait(controller().loadCategories());
    controller().setCategories({"qq-music", "netease-music"}, true);
    EXPECT_EQ(stored(), (QStringList{"bilibili", "iqiyi", "qq-music", "netease-music"}));
    controller().setCategories({"bilibili", "qq-music"}, false);
    EXPECT_EQ(controller().selectedCategories(), (QStringList{"iqiyi", "netease-music"}));
    controller().toggleCategory("iqiyi");
    EXPECT_FALSE(controller().isCategorySelected("iqiyi"));
    EXPECT_EQ(stored(), QStringList{"netease-music"});
}

// Adding keys that are already on, or removing keys that are already off, emits no signal and
// writes nothing, so the "marker" stored meanwhile survives.
TEST_F(CategoriesTest, SettingCategoriesThatAreAlreadyOnChangesNothing) {
    wait(controller().loadCategories());
    // Stored by someone else meanwhile: an unchanged selection is not written.
    Prefs().setRouteCategories(QStringList{"marker"});
    SignalCounter counter(controller());
    controller().setCategories({"iqiyi", "bilibili"}, true);
    controller().setCategories({"qq-music"}, false);
    EXPECT_EQ(counter.take(), SignalCounter::Counts{});
    EXPECT_EQ(stored(), QStringList{"marker"});
}

// A failed group request is not reported as an error; the categories simply have no groups.
TEST_F(CategoriesTest, FailingGroupRequestLeavesTheCategoriesUngrouped) {
    fault("/api/v1/routing/rule-groups", 500, R"({"code": "x", "message": "no groups"})");
    wait(controller().loadCategories());
    EXPECT_EQ(controller().categories().size(), 8);
    EXPECT_TRUE(controller().ruleGroups().isEmpty());
    EXPECT_FALSE(controller().categoriesError().has_value());
}

// Each failure, run in turn after a successful load, keeps the earlier categories, groups and
// selection and ends loading. The message is the service's own text, the load-failure text for an
// entry that cannot be read, or the inactive-plan text.
TEST_F(CategoriesTest, FailuresKeepTheEarlierListsAndSayWhy) {
    wait(controller().loadCategories());
    const std::vector<FailureCase> cases{
        {[&] {
             fault("/api/v1/routing/categories", 502, R"({"code": "x", "message": "Try later"})");
         },
         "Try later"},
        {[&] { fault("/api/v1/routing/categories", 200, R"([{"key": 7}])"); }, {}},
        {[&] {
             hook("POST", "/dev/plan", {{"email", kEmail.toStdString()}, {"state", "expired"}});
         },
         trg("tunnel.categoriesInactive")},
    };
    for (const FailureCase& c : cases) {
        c.arrange();
        wait(controller().loadCategories());
        ASSERT_TRUE(controller().categoriesError().has_value());
        if (c.message.isEmpty()) {
            // The prefix is rendered with an empty error, so the check holds whatever the decoding
            // error says.
            EXPECT_TRUE(controller().categoriesError()->startsWith(
                trg("tunnel.rulesLoadFailed", {{"error", ""}})));
        } else {
            EXPECT_EQ(controller().categoriesError(), c.message);
        }
        EXPECT_EQ(controller().categories().size(), 8);
        EXPECT_EQ(controller().ruleGroups().size(), 4);
        EXPECT_EQ(controller().selectedCategories(), (QStringList{"bilibili", "iqiyi"}));
        EXPECT_FALSE(controller().loadingCategories());
    }
}

}  // namespace

}  // namespace kenvor::test
