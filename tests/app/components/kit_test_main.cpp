// The Qt Quick Test runner of the UI kit's tests: the kit's module and its
// context, offscreen, starting in English.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>
#include <QQmlEngine>

#include "app/components/ui_kit.h"
#include "app/core/i18n.h"

Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)

class KitTestSetup : public QObject {
    Q_OBJECT

public slots:
    void applicationAvailable() {
        _locale.useForThisRun(kenvor::AppLocale::en);
        kenvor::installUiKit(_context);
    }

    void qmlEngineAvailable(QQmlEngine* engine) { kenvor::addUiKitImportPath(*engine); }

private:
    kenvor::LocaleController _locale;
    kenvor::UiKitContext _context{_locale};
};

QUICK_TEST_MAIN_WITH_SETUP(kenvor_components, KitTestSetup)

#include "kit_test_main.moc"
