#include "app/components/ui_kit.h"

#include <QFont>
#include <QQmlEngine>

#include "app/core/i18n.h"
#include "app/core/updater.h"

namespace kenvor {

namespace {
UiKitContext* kitContext = nullptr;
}  // namespace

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
        QStringLiteral("Microsoft YaHei"),
        {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK TC"),
         QStringLiteral("Noto Color Emoji")});
    QQmlEngine::setObjectOwnership(&context, QQmlEngine::CppOwnership);
    qmlRegisterSingletonInstance("Kenvor.Components.Context", 1, 0, "KitContext", &context);
}

void addUiKitImportPath(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
}

}  // namespace kenvor
