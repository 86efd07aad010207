#include "app/components/ui_kit.h"

#include <QFont>
#include <QFontMetricsF>
#include <QQmlEngine>

#include "app/core/i18n.h"
#include "app/core/updater.h"

namespace kenvor {

namespace {
UiKitContext* kitContext = nullptr;

// The family Theme.qml gives every icon.
QString iconFamily() {
    return QStringLiteral("Material Icons");
}
}  // namespace

QString uiKitTextFamily() {
    return QStringLiteral("Microsoft YaHei");
}

UiKitContext::UiKitContext(LocaleController& locale, QObject* parent)
    : QObject(parent), _locale(&locale), _appVersion(Updater::currentVersion()) {}

QObject* UiKitContext::locale() const {
    return _locale.data();
}

void UiKitContext::setAppVersion(const QString& version) {
    if (version == _appVersion)
        return;
    _appVersion = version;
    emit appVersionChanged();
}

void installUiKit(UiKitContext& context) {
    if (kitContext)
        return;
    kitContext = &context;
    // The family every text asks for; where it is not installed, Chinese text
    // falls back to Noto Sans CJK and flags to Noto Color Emoji.
    QFont::insertSubstitutions(
        uiKitTextFamily(), {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC"),
                            QStringLiteral("Noto Color Emoji")});
    QQmlEngine::setObjectOwnership(&context, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Kenvor.Components.Context", 1, 0, "KitContext", &context);
}

void openUiKitFonts() {
    // Each weight is a font file of its own; its size matters little, as
    // the sizes of one file share the file's face.
    for (const QFont::Weight weight : {QFont::Normal, QFont::DemiBold, QFont::Bold}) {
        QFont text(uiKitTextFamily());
        text.setPixelSize(14);
        text.setWeight(weight);
        QFontMetricsF(text).horizontalAdvance(QStringLiteral("Kenvor 0.0 MB/s"));
    }
    QFont icons(iconFamily());
    icons.setPixelSize(20);
    QFontMetricsF(icons).horizontalAdvance(QStringLiteral("hub"));
}

void addUiKitImportPath(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
}

}  // namespace kenvor
