#include <gtest/gtest.h>

#include <QSettings>
#include <QSize>

#include "app/core/prefs.h"

namespace kenvor {
namespace {

// A value of each declared type that differs from every declared default.
template <typename T>
struct Sample;
template <>
struct Sample<QString> {
    static QString value() { return QStringLiteral("ünïcode, with = and ;"); }
};
template <>
struct Sample<bool> {
    // Both values, since the defaults differ.
    static bool value(bool fallback) { return !fallback; }
};
template <>
struct Sample<QStringList> {
    static QStringList value() { return {QStringLiteral("a"), QStringLiteral("b c")}; }
};

template <typename T>
T sampleFor(const T& fallback) {
    if constexpr (std::is_same_v<T, bool>)
        return Sample<bool>::value(fallback);
    else
        return Sample<T>::value();
}
template <typename T>
std::optional<T> sampleFor(const std::optional<T>& fallback) {
    return Sample<T>::value();
}

// A stored value that no declared type accepts.
QVariant foreignValue() {
    return QSize(3, 4);
}

QSettings& raw() {
    static QSettings settings;
    return settings;
}

class PrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        raw().clear();
        raw().sync();
    }
};

// Every declared preference: absent reads as its default, a written value
// reads back in a fresh store, and a value of another type reads as the default.
#define KENVOR_CHECK_PREF(type, getter, setter, key, fallback, sensitive) \
    {                                                                     \
        SCOPED_TRACE(key);                                                \
        EXPECT_EQ(Prefs().getter(), type(fallback));                      \
        const type sample = sampleFor<>(type(fallback));                  \
        ASSERT_NE(sample, type(fallback));                                \
        EXPECT_TRUE(Prefs().setter(sample));                              \
        EXPECT_EQ(Prefs().getter(), sample);                              \
        raw().sync();                                                     \
        EXPECT_TRUE(raw().contains(key));                                 \
        raw().setValue(key, foreignValue());                              \
        raw().sync();                                                     \
        EXPECT_EQ(Prefs().getter(), type(fallback));                      \
        keys << QStringLiteral(key);                                      \
    }

TEST_F(PrefsTest, EveryPreferenceReadsItsDefaultRoundTripsAndIgnoresForeignTypes) {
    QStringList keys;
    KENVOR_PREFERENCES(KENVOR_CHECK_PREF)
    EXPECT_EQ(keys.size(), QSet<QString>(keys.begin(), keys.end()).size())
        << "a key is declared twice";
    for (const QString& key : keys)
        EXPECT_TRUE(key.startsWith("kenvor.") || key == "kn_device_id") << key.toStdString();
}
#undef KENVOR_CHECK_PREF

TEST_F(PrefsTest, OptionalPreferencesAreRemovedWhenSetToNone) {
    Prefs().setCustomDns(QStringLiteral("127.0.0.9"));
    Prefs().setCustomDns(std::nullopt);
    raw().sync();
    EXPECT_FALSE(raw().contains("kenvor.customDns"));
    EXPECT_FALSE(Prefs().customDns().has_value());
}

// An empty list differs from no list: the categories were chosen, all off.
TEST_F(PrefsTest, AnEmptyListIsKeptApartFromNoList) {
    EXPECT_FALSE(Prefs().routeCategories().has_value());
    Prefs().setRouteCategories(QStringList());
    EXPECT_EQ(Prefs().routeCategories(), QStringList());
    Prefs().setRouteCategories(QStringList{"one"});
    EXPECT_EQ(Prefs().routeCategories(), QStringList{"one"});
}

TEST_F(PrefsTest, BooleansStoredAsOtherTextReadAsTheDefault) {
    raw().setValue("kenvor.bypassLan", "maybe");
    raw().setValue("kenvor.connectOnLaunch", "true");
    raw().sync();
    EXPECT_TRUE(Prefs().bypassLan());
    EXPECT_TRUE(Prefs().connectOnLaunch());
}

}  // namespace
}  // namespace kenvor
