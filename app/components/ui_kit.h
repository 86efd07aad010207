#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QQmlEngine;

namespace kenvor {

class LocaleController;

// What the QML kit (module Kenvor.Components) reads from the application: the
// language for its own texts and the running version. QML sees it as the
// singleton KitContext of the module Kenvor.Components.Context.
class UiKitContext : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* locale READ locale CONSTANT)
    // Empty while not known.
    Q_PROPERTY(QString appVersion READ appVersion WRITE setAppVersion NOTIFY appVersionChanged)

public:
    UiKitContext(LocaleController& locale, QObject* parent = nullptr);

    QObject* locale() const;
    QString appVersion() const { return _appVersion; }
    void setAppVersion(const QString& version);

signals:
    void appVersionChanged();

private:
    QPointer<LocaleController> _locale;
    QString _appVersion;
};

// Prepares the process for the kit before the first QML engine loads it:
// publishes `context` as the singleton KitContext and lets "Microsoft YaHei"
// fall back to the CJK and emoji fonts installed here. The first call counts.
// The executable also needs Q_IMPORT_QML_PLUGIN(Kenvor_ComponentsPlugin).
void installUiKit(UiKitContext& context);

// The family Theme.qml gives every text, for text painted from C++.
QString uiKitTextFamily();

// Opens the kit's fonts (the text family in the weights the views use and
// the icon font) on this thread, so that the first texts the views lay out
// find them open: for a moment this thread would otherwise wait, such as
// while the views' types load on the engine's loader thread.
void openUiKitFonts();

// Lets `engine` find the kit's module, which is compiled into the program's
// resources under qrc:/Kenvor/Components.
void addUiKitImportPath(QQmlEngine& engine);

}  // namespace kenvor
