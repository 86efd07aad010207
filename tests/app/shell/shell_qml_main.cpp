// The Qt Quick Test runner of the shell's views (tst_*.qml in qml/): the kit
// and the module Kenvor.App, offscreen, in English.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>

#include "app/components/ui_kit.h"
#include "app/core/i18n.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Kenvor_AppPlugin)

class ShellTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        _locale.useForThisRun(kenvor::AppLocale::en);
        kenvor::installUiKit(_kit);
    }
    void qmlEngineAvailable(QQmlEngine* engine) { kenvor::addUiKitImportPath(*engine); }

private:
    kenvor::LocaleController _locale;
    kenvor::UiKitContext _kit{_locale};
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_shell, ShellTestSetup)

#include "shell_qml_main.moc"
