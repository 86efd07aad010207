// Renders the kit's gallery offscreen and writes PNGs for a look at it:
//   kenvor_kit_gallery OUTPUT_DIR
// writes gallery-<language>.png, confirm-<language>.png, alert-<language>.png
// and toast-<language>.png for English and Simplified Chinese.
#include <QtQml/qqmlextensionplugin.h>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <cstdio>

#include "app/components/ui_kit.h"
#include "app/core/i18n.h"

// Links in the kit's statically built QML plugin so the gallery page can import its module.
Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin)

namespace {

// Grabs the view's current frame into path; on a null grab or a failed write it reports to stderr
// and returns false, otherwise it prints the path to stdout.
bool save(QQuickView& view, const QString& path) {
    QTest::qWait(400);  // let enter transitions finish
    const QImage image = view.grabWindow();
    if (image.isNull() || !image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kenvor_kit_gallery OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the output directory with any missing parents; the result is ignored, since an
    // unwritable directory makes save report the failure.
    QDir().mkpath(out.path());

    kenvor::LocaleController locale;
    kenvor::UiKitContext context(locale);
    // The kit is installed before setSource loads the page, so the page finds the context while it
    // is created.
    kenvor::installUiKit(context);

    QQuickView view;
    kenvor::addUiKitImportPath(*view.engine());
    view.setColor(Qt::black);
    view.setSource(QUrl::fromLocalFile(QStringLiteral(KENVOR_GALLERY_QML)));
    if (view.status() != QQuickView::Ready) {
        for (const QQmlError& error : view.errors())
            std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
        return 1;
    }
    view.show();
    QObject* page = view.rootObject();

    bool ok = true;
    for (const kenvor::AppLocale language : {kenvor::AppLocale::en, kenvor::AppLocale::zhHans}) {
        locale.useForThisRun(language);
        const QString suffix = kenvor::appLocaleName(language) + QStringLiteral(".png");
        // ok only ever falls to false, so one failed image does not stop the remaining ones.
        ok &= save(view, out.filePath(QStringLiteral("gallery-") + suffix));
        for (const char* dialog : {"openConfirm", "openAlert"}) {
            QMetaObject::invokeMethod(page, dialog);
            // "openConfirm" loses its first four letters and is lowercased, so the English run
            // writes confirm-en.png and alert-en.png.
            ok &= save(view, out.filePath(QString::fromLatin1(dialog).mid(4).toLower() +
                                          QStringLiteral("-") + suffix));
            // Escape dismisses the open dialog, so the next dialog and the toast are captured on
            // their own.
            QTest::keyClick(&view, Qt::Key_Escape);
        }
        QMetaObject::invokeMethod(page, "toast");
        ok &= save(view, out.filePath(QStringLiteral("toast-") + suffix));
        QMetaObject::invokeMethod(page, "hideToast");
    }
    return ok ? 0 : 1;
}
