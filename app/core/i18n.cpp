/*
 * Resolves interface texts by key in one of three languages. The string table is loaded once into
 * a hash whose rows hold three texts, indexed by the integer value of AppLocale, the same index
 * kLocaleInfo uses. A process-wide atomic holds the locale that trg reads without needing a
 * controller. LocaleController keeps its own copy, mirrors it into the atomic through _apply,
 * emits localeChanged and stores the choice in Prefs. System language tags are reduced to one of
 * the three locales.
 */
#include "app/core/i18n.h"

#include <QHash>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>

#include "app/core/prefs.h"
#include "app/core/string_table.h"

namespace kenvor {

namespace {

// Until a LocaleController is constructed, which copies its own locale here, trg renders
// Simplified Chinese.
std::atomic<AppLocale> activeLocale{AppLocale::zhHans};

// What each language is called and which toolkit locale it is, in table order.
struct LocaleInfo {
    const char* name;
    const char* label;
    QLocale::Language language;
    QLocale::Script script;
};

constexpr LocaleInfo kLocaleInfo[] = {
    {"zhHans", "简体中文", QLocale::Chinese, QLocale::SimplifiedHanScript},
    {"zhHant", "繁體中文", QLocale::Chinese, QLocale::TraditionalHanScript},
    {"en", "English", QLocale::English, QLocale::AnyScript},
};

const LocaleInfo& infoOf(AppLocale locale) {
    // The enum's integer value indexes the table, so the enum order and the table rows must match.
    return kLocaleInfo[static_cast<int>(locale)];
}

using Texts = std::array<QString, 3>;

const QHash<QString, Texts>& textsByKey() {
    static const QHash<QString, Texts> table = [] {
        QHash<QString, Texts> byKey;
        for (const StringTableRow& row : stringTable()) {
            // A key listed twice keeps its last row, because insert replaces the earlier one.
            byKey.insert(QString::fromUtf8(row.key),
                         Texts{QString::fromUtf8(row.texts[0]), QString::fromUtf8(row.texts[1]),
                               QString::fromUtf8(row.texts[2])});
        }
        return byKey;
    }();
    return table;
}

// The service names node regions in Simplified Chinese.
const QHash<QString, QString>& regionKeys() {
    static const QHash<QString, QString> keys = {
        {QStringLiteral("其他"), QStringLiteral("region.other")},
        {QStringLiteral("香港"), QStringLiteral("region.hongKong")},
        {QStringLiteral("日本"), QStringLiteral("region.japan")},
        {QStringLiteral("新加坡"), QStringLiteral("region.singapore")},
        {QStringLiteral("韩国"), QStringLiteral("region.southKorea")},
        {QStringLiteral("美国"), QStringLiteral("region.unitedStates")},
        {QStringLiteral("台湾"), QStringLiteral("region.taiwan")},
        {QStringLiteral("英国"), QStringLiteral("region.unitedKingdom")},
        {QStringLiteral("德国"), QStringLiteral("region.germany")},
    };
    return keys;
}

bool isAlpha(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    });
}

bool isDigits(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// The toolkit replaces retired codes by current ones ("iw" → "he"); codes it
// does not know are kept as they are.
QString canonicalLanguage(QStringView code) {
    const QLocale::Language language = QLocale::codeToLanguage(code);
    // Unknown codes are only lower-cased, so "XX" becomes "xx".
    return language == QLocale::AnyLanguage ? code.toString().toLower()
                                            : QLocale::languageToCode(language);
}

QString canonicalRegion(QStringView code) {
    const QLocale::Territory territory = QLocale::codeToTerritory(code);
    // Unknown codes are only upper-cased, for comparison with "TW", "HK" and "MO" below.
    return territory == QLocale::AnyTerritory ? code.toString().toUpper()
                                              : QLocale::territoryToCode(territory);
}

}  // namespace

QString appLocaleName(AppLocale locale) {
    return QString::fromLatin1(infoOf(locale).name);
}

QString appLocaleLabel(AppLocale locale) {
    return QString::fromUtf8(infoOf(locale).label);
}

QLocale appLocaleToolkitLocale(AppLocale locale) {
    return QLocale(infoOf(locale).language, infoOf(locale).script, QLocale::AnyTerritory);
}

AppLocale appLocaleFromName(const QString& name) {
    for (AppLocale locale : kAppLocales) {
        if (appLocaleName(locale) == name) {
            return locale;
        }
    }
    // An unknown or empty stored name falls back to the system's language.
    return appLocaleFromSystem();
}

AppLocale appLocaleFromSystem() {
    // The first UI language is the system's primary locale as the operating
    // system names it; QLocale::system() may have folded its script or region
    // into the nearest locale it has data for.
    const QLocale system = QLocale::system();
    const QStringList languages = system.uiLanguages();
    // The locale's own name is the fallback when the system lists no UI languages.
    return appLocaleForTag(languages.isEmpty() ? system.name() : languages.first());
}

AppLocale appLocaleForTag(QStringView tag) {
    // POSIX names carry an encoding and a modifier: "zh_TW.UTF-8@latin".
    const qsizetype end = tag.indexOf(QRegularExpression(QStringLiteral("[.@]")));
    if (end >= 0) {
        tag = tag.left(end);
    }
    const QList<QStringView> parts = tag.split(QRegularExpression(QStringLiteral("[-_]")));
    QString script;
    QString region;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QStringView part = parts[i];
        // A four-letter script counts only before any region and only once; later parts may still
        // set the region.
        if (script.isEmpty() && region.isEmpty() && part.size() == 4 && isAlpha(part)) {
            script = part.toString();
        } else if (region.isEmpty() &&
                   ((part.size() == 2 && isAlpha(part)) || (part.size() == 3 && isDigits(part)))) {
            region = canonicalRegion(part);
        }
    }
    if (parts.isEmpty() || canonicalLanguage(parts.first()) != u"zh") {
        return AppLocale::en;
    }
    // The script wins over the region, so "zh-Hant-CN" gives zhHant.
    if (script.toLower() == u"hant") {
        return AppLocale::zhHant;
    }
    if (region == u"TW" || region == u"HK" || region == u"MO") {
        // "zh-HK" gives zhHant, and so does "zh-Hans-HK", since a "Hans" script does not stop the
        // region test; plain "zh" gives zhHans.
        return AppLocale::zhHant;
    }
    return AppLocale::zhHans;
}

QString platformTextKey(const QString& key) {
#ifdef Q_OS_LINUX
    // On Linux, a key with a ".linux" row in the table uses that row instead.
    const QString variant = key + QStringLiteral(".linux");
    if (textsByKey().contains(variant)) {
        return variant;
    }
#endif
    return key;
}

QString renderText(const QString& key, AppLocale locale, const QVariantMap& params) {
    const auto& table = textsByKey();
    const auto row = table.constFind(platformTextKey(key));
    // A key missing from the table is shown as the key itself.
    QString text = row == table.constEnd() ? key : (*row)[static_cast<int>(locale)];
    for (auto param = params.constBegin(); param != params.constEnd(); ++param) {
        // Each parameter fills every "{name}" in the text: "{count} devices" with count 3 gives "3
        // devices". Placeholders without a parameter stay as they are.
        text.replace(u'{' + param.key() + u'}', param.value().toString());
    }
    return text;
}

QString trg(const QString& key, const QVariantMap& params) {
    return renderText(key, LocaleController::active(), params);
}

LocaleController::LocaleController(QObject* parent) : QObject(parent) {
    activeLocale = _locale;
}

QVariantList LocaleController::languages() const {
    QVariantList list;
    for (AppLocale locale : kAppLocales) {
        list.append(QVariantMap{{QStringLiteral("name"), appLocaleName(locale)},
                                {QStringLiteral("label"), appLocaleLabel(locale)}});
    }
    return list;
}

AppLocale LocaleController::active() {
    return activeLocale;
}

void LocaleController::load() {
    // Loading applies the stored choice without writing it back.
    _apply(appLocaleFromName(Prefs().locale()));
}

void LocaleController::setLocale(AppLocale locale) {
    // Choosing the current locale again changes nothing: no signal and no write.
    if (locale == _locale) {
        return;
    }
    _apply(locale);
    Prefs().setLocale(appLocaleName(locale));
}

void LocaleController::setLanguage(const QString& name) {
    setLocale(appLocaleFromName(name));
}

QString LocaleController::tr(const QString& key, const QVariantMap& params) const {
    return renderText(key, _locale, params);
}

QString LocaleController::trRegion(const QString& name) const {
    const QString key = regionKeys().value(name);
    return key.isEmpty() ? name : tr(key);
}

QString LocaleController::localeName(const QString& zh, const QString& en) const {
    // The Chinese name is used for both Chinese locales and whenever the English one is empty.
    return _locale == AppLocale::en && !en.isEmpty() ? en : zh;
}

void LocaleController::_apply(AppLocale locale) {
    _locale = locale;
    // The atomic is set before the signal, so handlers that call trg already get the new language.
    activeLocale = locale;
    emit localeChanged();
}

}  // namespace kenvor
