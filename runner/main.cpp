// kenvor_app: the desktop client's program. It brings in the compiled QML
// modules and hands its arguments to the entry routine, which opens the
// window and runs the event loop.
#include <QtQml/qqmlextensionplugin.h>

#include "app/main/app_main.h"

#ifdef Q_OS_WIN
#include "runner/windows/dark_title_bar.h"
#endif

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_AppPlugin)

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    kenvor::runner::attachParentConsole();
    kenvor::runner::followSystemTitleBarTheme();
#endif
    return kenvor::runApp(argc, argv);
}
