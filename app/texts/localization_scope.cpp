/*
 * Decides which supported language the program shows and switches it while running. resolve() is
 * the centre: it passes the override and the system's languages to chooseLanguage() and, when the
 * result differs, swaps the text object, reloads Qt's translator and emits languageChanged. The
 * constructor, both setters and the event filter lead into it. The text objects are function
 * statics outside the scope, so a reference taken before a switch still points to a live object
 * after it.
 */
#include "texts/localization_scope.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "texts/ui_locale_store.h"

namespace corvanta {

namespace {

// Same order as lookupAppLocalizations compares them.
const char *const kLookupOrder[] = {"de", "en", "es", "fr", "it", "pt"};

const AppLocalizations &objectFor(const QString &code)
{
    // One object per language for the program's life: a task holding one across an
    // await must never find it freed by a switch.
    static const AppLocalizationsDe de;
    static const AppLocalizationsEn en;
    static const AppLocalizationsEs es;
    static const AppLocalizationsFr fr;
    static const AppLocalizationsIt it;
    static const AppLocalizationsPt pt;
    if (code == u"de")
        return de;
    if (code == u"en")
        return en;
    if (code == u"es")
        return es;
    if (code == u"fr")
        return fr;
    if (code == u"it")
        return it;
    // Any code not matched above ends here, so the caller must check isSupportedCode() first, as
    // lookupAppLocalizations() does.
    return pt;
}

bool isSupportedCode(const QString &code)
{
    for (const char *c : kLookupOrder) {
        if (code == QLatin1String(c))
            return true;
    }
    return false;
}

QStringList qtSystemLanguages()
{
    return QLocale::system().uiLanguages();
}

} // namespace

QStringList supportedUiLocales()
{
    return {QStringLiteral("it"), QStringLiteral("en"), QStringLiteral("de"), QStringLiteral("es"),
        QStringLiteral("fr"), QStringLiteral("pt")};
}

// Cuts at the first separator, then lets QLocale normalise the code: "fr_CA.UTF-8" gives "fr",
// "ita" gives "it" and the retired "iw" gives "he".
QString languageCodeOf(const QString &locale)
{
    qsizetype end = 0;
    while (
        end < locale.size() && locale[end] != u'_' && locale[end] != u'-' && locale[end] != u'.' && locale[end] != u'@')
        ++end;
    const QString code = locale.left(end).toLower();
    const QLocale::Language language = QLocale::codeToLanguage(code);
    // A code QLocale does not know is returned as it was cut, in lower case; the support check is
    // left to the caller.
    if (language == QLocale::AnyLanguage || language == QLocale::C)
        return code;
    // Some languages have no two-letter code; the result is then empty and the original code is
    // kept.
    const QString current = QLocale::languageToCode(language, QLocale::ISO639Part1);
    return current.isEmpty() ? code : current;
}

const AppLocalizations &lookupAppLocalizations(const QString &locale)
{
    const QString code = languageCodeOf(locale);
    // resolve() does not run into this exception, because chooseLanguage() returns only supported
    // codes.
    if (!isSupportedCode(code)) {
        throw UnsupportedLocaleError(
            QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                           "Only de, en, es, fr, it and pt are available; please report this problem.")
                .arg(locale)
                .toStdString());
    }
    return objectFor(code);
}

bool AppLocalizationsDelegate::isSupported(const QString &locale)
{
    return isSupportedCode(languageCodeOf(locale));
}

QString chooseLanguage(const std::optional<QString> &localeOverride, const QStringList &systemLanguages)
{
    // An override replaces the system's list instead of going in front of it: override "ja" with
    // system "fr" gives "it", not "fr". Without an override, "ja-JP", "fr-CA", "en" gives "fr".
    const QStringList candidates = localeOverride ? QStringList{*localeOverride} : systemLanguages;
    for (const QString &candidate : candidates) {
        const QString code = languageCodeOf(candidate);
        if (isSupportedCode(code))
            return code;
    }
    return QStringLiteral("it");
}

const AppLocalizations &AppLocalizations::of(const QObject *context)
{
    Q_UNUSED(context);
    return LocalizationScope::instance().texts();
}

LocalizationScope &LocalizationScope::instance()
{
    static LocalizationScope scope;
    return scope;
}

LocalizationScope::LocalizationScope()
{
    if (QCoreApplication *app = QCoreApplication::instance()) {
        // Its events and Qt's translators belong to the UI thread, whoever asks first.
        if (thread() != app->thread())
            moveToThread(app->thread());
        app->installEventFilter(this);
    }
    // Sets m_texts before anyone can get hold of the scope, which is what allows texts() to
    // dereference it unchecked.
    resolve();
}

LocalizationScope::~LocalizationScope()
{
    // The application may already be gone at static destruction.
    if (m_qtTranslator && QCoreApplication::instance())
        QCoreApplication::removeTranslator(m_qtTranslator.get());
}

void LocalizationScope::setSystemLanguagesSource(LanguagesSource source)
{
    // The source is kept and called again on later resolves, so whatever it captures must stay
    // valid as long as it is installed.
    m_source = std::move(source);
    resolve();
}

QStringList LocalizationScope::systemLanguages() const
{
    return m_source ? m_source() : qtSystemLanguages();
}

void LocalizationScope::setLocaleOverride(const std::optional<QString> &locale)
{
    m_override = locale;
    resolve();
}

void LocalizationScope::resolve()
{
    const QString language = chooseLanguage(m_override, systemLanguages());
    // m_texts is null only on the first call. Later, an unchanged language ends here without an
    // event or signal, for example when the override "fr" is set while the system already gives
    // French.
    if (m_texts && language == m_language)
        return;
    // Language and texts are switched before the translator, because installing it sends
    // LanguageChange and the screens re-read their texts through this scope.
    m_language = language;
    m_texts = &lookupAppLocalizations(language);
    installQtTranslations(language);
    emit languageChanged(language);
}

void LocalizationScope::installQtTranslations(const QString &language)
{
    // Without an application there is nobody to translate for or notify; the program's own texts
    // have already switched.
    if (!QCoreApplication::instance())
        return;
    // Removing or installing a non-empty translator sends Qt's LanguageChange itself.
    bool announced = false;
    if (m_qtTranslator) {
        announced = QCoreApplication::removeTranslator(m_qtTranslator.get());
        m_qtTranslator.reset();
    }
    // Debian's Qt translations have Brazilian Portuguese only.
    const QString file = language == u"pt" ? QStringLiteral("qtbase_pt_BR") : QStringLiteral("qtbase_") + language;
    auto translator = std::make_unique<QTranslator>();
    // If the file cannot be loaded, m_qtTranslator stays null and the switch still goes on with
    // the event below.
    if (translator->load(file, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator.get());
        // Qt sends no event for an empty translator, so one counts only when it has content. The
        // flag from the removal is kept, which avoids a second event when that one already went
        // out.
        announced = announced || !translator->isEmpty();
        m_qtTranslator = std::move(translator);
    }
    // Our own texts changed even when Qt's did not: screens re-read them on this event.
    if (!announced) {
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    }
}

bool LocalizationScope::eventFilter(QObject *watched, QEvent *event)
{
    // With an override set, a change of the system's languages cannot alter the result, so it is
    // ignored. The event is not consumed; it goes on to the application as usual.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::LocaleChange && !m_override)
        resolve();
    return QObject::eventFilter(watched, event);
}

void applyUiLocale(const QObject *context, const std::optional<QString> &locale)
{
    if (!context)
        return;
    LocalizationScope::instance().setLocaleOverride(locale);
}

QCoro::Task<> restoreUiLocale(UiLocaleStore &store, std::function<QObject *()> homeContext)
{
    const std::optional<QString> stored = co_await store.readUiLocale();
    // Nothing stored and an empty value both mean following the system, which the scope does
    // anyway without an override.
    if (!stored || stored->isEmpty())
        co_return;
    QObject *context = homeContext ? homeContext() : nullptr;
    if (!context)
        co_return;
    applyUiLocale(context, *stored);
}

} // namespace corvanta
