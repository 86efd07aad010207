#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <ctime>

// Each test process gets its own home and configuration folders, so that the
// preferences it writes touch neither the user's nor another test's, and a
// fixed time zone, so that local date texts are known.
int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
