#include "app/main/start_libraries.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#endif

namespace kenvor {

std::vector<std::string> StartLibraries::fileNames() {
    // What the imports of QtQuick.Controls (its Basic style) and
    // QtQuick.Layouts load beyond the libraries the program links.
    const std::string major = std::to_string(QT_VERSION_MAJOR);
    std::vector<std::string> names;
    for (const char* module : {"QmlWorkerScript", "QuickTemplates2", "QuickControls2",
                               "QuickControls2Impl", "QuickLayouts"})
        names.push_back("libQt" + major + module + ".so." + major);
    return names;
}

StartLibraries::StartLibraries() {
#if defined(Q_OS_LINUX)
    _loader = std::thread([] {
        // Never closed: the views keep them loaded for as long as the
        // program runs. One that is missing is the type loader's to report.
        for (const std::string& name : fileNames())
            dlopen(name.c_str(), RTLD_LAZY);
    });
#endif
}

StartLibraries::~StartLibraries() {
    if (_loader.joinable())
        _loader.join();
}

}  // namespace kenvor
