#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <ctime>

// Each test process gets its own home and configuration folders, so that the
// preferences it writes touch neither the user's nor another test's; a fixed
// time zone, so that local date texts are known; and a fixed system locale,
// Chinese (Hong Kong), so that the language of a first start is known.
int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("TZ", "Asia/Shanghai");
    for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC"}) {
        qunsetenv(variable);
    }
    qputenv("LANG", "zh_HK.UTF-8");
    tzset();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
