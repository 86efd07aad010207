#pragma once

#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringView>
#include <QVariantList>
#include <QVariantMap>
#include <array>

namespace kenvor {

// The languages of the client. The position of a value is its column in the
// string table.
enum class AppLocale { zhHans, zhHant, en };

inline constexpr std::array<AppLocale, 3> kAppLocales = {AppLocale::zhHans, AppLocale::zhHant,
                                                         AppLocale::en};

// The identifier as text ("zhHans", "zhHant", "en"): what the preferences keep.
QString appLocaleName(AppLocale locale);
// The label of the language menu ("简体中文", "繁體中文", "English").
QString appLocaleLabel(AppLocale locale);
// The toolkit's locale of a language: zh-Hans, zh-Hant or en, without a region.
QLocale appLocaleToolkitLocale(AppLocale locale);
// The language with that name, else the operating system's language.
AppLocale appLocaleFromName(const QString& name);
// The language derived from the operating system's primary locale.
AppLocale appLocaleFromSystem();
// The language for a locale tag such as "zh-Hant", "zh_HK.UTF-8" or "zh-Hans-TW":
// anything but Chinese is English; Chinese is Traditional when the script is
// Hant or the region is Taiwan, Hong Kong or Macao, else Simplified.
AppLocale appLocaleForTag(QStringView tag);

// The text of a key in a language with the placeholders "{name}" replaced by the
// text form of the matching params; an unknown key is its own text, and
// placeholders without a param stay as they are.
QString renderText(const QString& key, AppLocale locale, const QVariantMap& params = {});
// The key whose texts stand for `key` on this platform: on Linux its ".linux"
// variant where the table has one (the texts of `key` name Windows).
QString platformTextKey(const QString& key);

// The text of a key in the process-wide language (LocaleController::active), for
// code that has no view.
QString trg(const QString& key, const QVariantMap& params = {});

// The current language of the client: chosen in the settings, remembered under
// "kenvor.locale", derived from the operating system on first start.
//
// Views translate through `tr`, which shadows QObject's static tr: the client's
// texts come from its own string table, never from Qt's translators.
#pragma push_macro("QT_TR_FUNCTIONS")
#undef QT_TR_FUNCTIONS
#define QT_TR_FUNCTIONS
class LocaleController : public QObject {
    Q_OBJECT
    Q_PROPERTY(kenvor::AppLocale locale READ locale WRITE setLocale NOTIFY localeChanged)
    // The language's name, for views that select a language by name.
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY localeChanged)
    // The language menu: a list of {name, label} in table order.
    Q_PROPERTY(QVariantList languages READ languages CONSTANT)
    // The toolkit's locale of the current language.
    Q_PROPERTY(QLocale toolkitLocale READ toolkitLocale NOTIFY localeChanged)

public:
    explicit LocaleController(QObject* parent = nullptr);

    AppLocale locale() const { return _locale; }
    QString language() const { return appLocaleName(_locale); }
    QVariantList languages() const;
    QLocale toolkitLocale() const { return appLocaleToolkitLocale(_locale); }

    // The language for code without a view; always the last one a controller set.
    static AppLocale active();

    // Restores the stored language, or the system's when none (or an unknown
    // one) is stored or the store cannot be read.
    Q_INVOKABLE void load();
    // Switches the language and remembers it; a failing write keeps the
    // language for this run.
    void setLocale(AppLocale locale);
    // Switches the language for this run only, without remembering it.
    void useForThisRun(AppLocale locale) { _apply(locale); }
    // setLocale by name; an unknown name selects the system language.
    Q_INVOKABLE void setLanguage(const QString& name);

    Q_INVOKABLE QString tr(const QString& key, const QVariantMap& params = {}) const;
    // The display name of a node region named in Simplified Chinese by the
    // service; a name without translation is shown as it is.
    Q_INVOKABLE QString trRegion(const QString& name) const;
    // `en` in English when it is not empty, else `zh`: for names the service
    // sends in both languages.
    Q_INVOKABLE QString localeName(const QString& zh, const QString& en) const;

signals:
    void localeChanged();

private:
    void _apply(AppLocale locale);

    AppLocale _locale = AppLocale::zhHans;
};
#pragma pop_macro("QT_TR_FUNCTIONS")

}  // namespace kenvor
