#include "app/main/start_libraries.h"

#include <gtest/gtest.h>
#include <link.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlComponent>
#include <QQmlEngine>
#include <filesystem>
#include <set>
#include <string>

#include "app/core/window_shell.h"
#include "app/main/desktop_state.h"
#include "tests/app/service/memory_secret_backend.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_AppPlugin)

namespace kenvor {
namespace {

// The file names of the libraries loaded so far.
std::set<std::string> loadedLibraries() {
    std::set<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::set<std::string>*>(data)->insert(
                    std::filesystem::path(info->dlpi_name).filename().string());
            return 0;
        },
        &names);
    return names;
}

// Those the process started with: this test links what the program links.
const std::set<std::string> librariesAtStart = loadedLibraries();

TEST(StartLibrariesTest, LoadsEachLibraryBeforeItIsJoined) {
    for (const std::string& name : StartLibraries::fileNames())
        ASSERT_FALSE(librariesAtStart.contains(name)) << name << " is linked already";
    { const StartLibraries libraries; }
    const std::set<std::string> loaded = loadedLibraries();
    for (const std::string& name : StartLibraries::fileNames())
        EXPECT_TRUE(loaded.contains(name)) << name;
}

// The list follows the views: every Qt library their types load that the
// program does not link is on it, and nothing else.
TEST(StartLibrariesTest, AreTheQtLibrariesTheRootViewsTypesLoad) {
    {
        // The state holders publish the types the views import.
        const DesktopState state(
            std::make_unique<test::MemorySecretBackend>(std::make_shared<test::SecretSlot>()));
        QQmlEngine engine;
        addUiKitImportPath(engine);
        QQmlComponent types(&engine, QUrl(QStringLiteral("qrc:/Kenvor/App/KenvorApp.qml")));
        ASSERT_FALSE(types.isError()) << types.errorString().toStdString();
    }
    std::set<std::string> loadedByTypes;
    for (const std::string& name : loadedLibraries())
        if (!librariesAtStart.contains(name) && name.starts_with("libQt"))
            loadedByTypes.insert(name);
    const std::vector<std::string> listed = StartLibraries::fileNames();
    EXPECT_EQ(loadedByTypes, std::set<std::string>(listed.begin(), listed.end()));
}

}  // namespace
}  // namespace kenvor
