#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <ctime>

// Each test process gets its own home, configuration, data and runtime
// folders, so that the preferences and token files it writes touch neither the
// user's nor another test's. Without a session bus or display the credential
// store cannot answer, so nothing reaches the user's keyring either; the
// keyring test keeps the private bus its runner started.
int main(int argc, char** argv) {
    QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
#ifndef KENVOR_TEST_SESSION_BUS
    qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
    for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
        qunsetenv(variable);
    }
#endif
    qputenv("TZ", "Asia/Shanghai");
    tzset();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Kenvor");
    QCoreApplication::setApplicationName("Kenvor");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
