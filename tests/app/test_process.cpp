/*
 * Sets up an isolated environment for a GoogleTest process and then runs its tests. A temporary
 * folder serves as home and as the XDG folders, and the bus and display are cut off unless kept.
 * The locale and time zone are pinned, and only then are the Qt application and GoogleTest
 * started.
 */
#include "tests/app/test_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <ctime>

namespace kenvor::test {

int runTestProcess(int argc, char** argv, const TestProcessOptions& options) {
    QTemporaryDir home;
    if (!home.isValid()) {
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    if (!options.keepSessionBus) {
        qputenv("XDG_RUNTIME_DIR", home.path().toUtf8());
        for (const char* variable : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) {
            qunsetenv(variable);
        }
    }
    if (!options.systemLocale.isEmpty()) {
        for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_NUMERIC"}) {
            qunsetenv(variable);
        }
        qputenv("LANG", options.systemLocale);
    }
    qputenv("TZ", "Asia/Shanghai");
    // tzset makes the C library reread the TZ value set just above.
    tzset();

    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Kenvor");
    QCoreApplication::setApplicationName("Kenvor");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace kenvor::test
