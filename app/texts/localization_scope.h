#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcoro/qcorotask.h>

#include "texts/app_localizations.h"

class QTranslator;

namespace corvanta {

class UiLocaleStore;

// The six language codes in the order the language list shows them.
QStringList supportedUiLocales();

// The language code of a locale's text form, lower-case, country and script dropped:
// "fr_CA", "fr-CA" and "fr" give "fr"; retired codes take their current form.
QString languageCodeOf(const QString &locale);

class UnsupportedLocaleError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text object of the locale's language; throws UnsupportedLocaleError outside the
// six. The objects are made once and live for the whole program.
const AppLocalizations &lookupAppLocalizations(const QString &locale);

// The loader the localisation scope asks; it holds no state.
struct AppLocalizationsDelegate {
    static bool isSupported(const QString &locale);
    static const AppLocalizations &load(const QString &locale) { return lookupAppLocalizations(locale); }
    static bool shouldReload() { return false; }
};

// The language shown: the override when set, else the first supported one of the
// system's preferred languages, else Italian (also for an unsupported override).
QString chooseLanguage(const std::optional<QString> &localeOverride, const QStringList &systemLanguages);

// The application's localisation scope: holds the user's override, follows the
// system's languages otherwise, and on a switch installs Qt's own translations and
// sends Qt's LanguageChange so that open screens re-read their texts.
class LocalizationScope final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalizationScope)
public:
    using LanguagesSource = std::function<QStringList()>;

    static LocalizationScope &instance();
    ~LocalizationScope() override;

    // The source of the system's preferred languages (tests inject one); an empty
    // function goes back to Qt's view of the system. Re-resolves at once.
    void setSystemLanguagesSource(LanguagesSource source);
    QStringList systemLanguages() const;

    const std::optional<QString> &localeOverride() const { return m_override; }
    void setLocaleOverride(const std::optional<QString> &locale);

    const QString &language() const { return m_language; }
    const AppLocalizations &texts() const { return *m_texts; }

    // Chooses again (the system's languages may have changed).
    void resolve();

signals:
    void languageChanged(const QString &language);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    LocalizationScope();
    void installQtTranslations(const QString &language);

    LanguagesSource m_source;
    std::optional<QString> m_override;
    QString m_language;
    const AppLocalizations *m_texts = nullptr;
    std::unique_ptr<QTranslator> m_qtTranslator;
};

// The text object of the current language, for code that has no screen context.
inline const AppLocalizations &currentTexts()
{
    return LocalizationScope::instance().texts();
}

// Sets the override from a screen: a null context (the screen is gone) does nothing.
// The locale is a language code alone, or none to follow the system.
void applyUiLocale(const QObject *context, const std::optional<QString> &locale);

// Start-up step: applies a stored, non-empty `ui_locale` while the home screen (asked
// after the read) still exists.
QCoro::Task<> restoreUiLocale(UiLocaleStore &store, std::function<QObject *()> homeContext);

} // namespace corvanta
