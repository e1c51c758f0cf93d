#include <gtest/gtest.h>

#include "kit/run_task.h"
#include "scope_fixture.h"
#include "texts/language_chooser.h"

namespace corvanta {
namespace {

using testing::MemoryUiLocaleStore;
using testing::ScopeTest;

struct ChoiceCase {
    std::optional<QString> override;
    QStringList system;
    QString expected;
};

// The override wins; else the first supported system language by its code alone; else Italian.
TEST(LanguageChoice, OverrideThenSystemListThenItalian)
{
    const std::vector<ChoiceCase> cases = {
        {std::nullopt, {"fr_CA", "de"}, "fr"},
        {std::nullopt, {"fr-CA", "de-DE"}, "fr"},
        {std::nullopt, {"pt_PT"}, "pt"},
        {std::nullopt, {"pt-BR"}, "pt"},
        {std::nullopt, {"ja", "nl"}, "it"},
        {std::nullopt, {"ja", "es_MX", "en"}, "es"},
        {std::nullopt, {}, "it"},
        {std::nullopt, {"C"}, "it"},
        {std::nullopt, {"de_DE.UTF-8"}, "de"},
        {QStringLiteral("de"), {"en_US"}, "de"},
        {QStringLiteral("ja"), {"en_US"}, "it"},
        {QString(), {"en_US"}, "it"},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.system.join(u',').toStdString() + " / " + c.override.value_or("-").toStdString());
        EXPECT_EQ(chooseLanguage(c.override, c.system), c.expected);
    }
}

// Support depends on the language code alone, whatever the country or script.
TEST(LanguageChoice, SupportIgnoresCountryAndScript)
{
    for (const char *locale : {"de", "en_GB", "es-419", "fr_CA", "it_CH", "pt_PT", "pt_BR", "pt"}) {
        SCOPED_TRACE(locale);
        EXPECT_TRUE(AppLocalizationsDelegate::isSupported(QString::fromLatin1(locale)));
    }
    for (const char *locale : {"ja", "nl_NL", "C", "", "iw", "zh_Hant_TW"}) {
        SCOPED_TRACE(locale);
        EXPECT_FALSE(AppLocalizationsDelegate::isSupported(QString::fromLatin1(locale)));
    }
    EXPECT_EQ(languageCodeOf(QStringLiteral("iw")), QStringLiteral("he"));
    EXPECT_FALSE(AppLocalizationsDelegate::shouldReload());
}

// Loading gives the one object of the plain code; other codes fail with the named error.
TEST(LanguageChoice, LookupGivesOneObjectPerLanguageAndRejectsOthers)
{
    EXPECT_EQ(&lookupAppLocalizations(QStringLiteral("pt_PT")), &lookupAppLocalizations(QStringLiteral("pt_BR")));
    EXPECT_EQ(lookupAppLocalizations(QStringLiteral("pt_PT")).localeName(), QStringLiteral("pt"));
    EXPECT_EQ(AppLocalizationsDelegate::load(QStringLiteral("fr_CA")).localeName(), QStringLiteral("fr"));
    try {
        lookupAppLocalizations(QStringLiteral("ja_JP"));
        FAIL() << "no error";
    } catch (const UnsupportedLocaleError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
            QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"ja_JP\".")));
    }
}

// The system's languages decide while no override is set, and a change of them is followed.
TEST_F(ScopeTest, SystemLanguagesDecideWithoutOverride)
{
    setSystemLanguages({QStringLiteral("fr_CA"), QStringLiteral("de")});
    EXPECT_EQ(scope().language(), QStringLiteral("fr"));
    EXPECT_EQ(AppLocalizations::of(nullptr).localeName(), QStringLiteral("fr"));
    scope().setLocaleOverride(QStringLiteral("es"));
    setSystemLanguages({QStringLiteral("de")});
    EXPECT_EQ(scope().language(), QStringLiteral("es"));
    scope().setLocaleOverride(std::nullopt);
    EXPECT_EQ(scope().language(), QStringLiteral("de"));
}

// A stored "de" on an English system gives German; empty, absent or a gone screen change nothing.
TEST_F(ScopeTest, RestoreAppliesAStoredNonEmptyChoice)
{
    QObject home;
    MemoryUiLocaleStore store;
    for (const std::optional<QString> &stored : {std::optional<QString>(), std::optional<QString>(QString())}) {
        store.value = stored;
        testing::runTask(restoreUiLocale(store, [&] { return &home; }));
        EXPECT_EQ(scope().language(), QStringLiteral("en"));
        EXPECT_FALSE(scope().localeOverride());
    }
    store.value = QStringLiteral("de");
    testing::runTask(restoreUiLocale(store, [] { return nullptr; }));
    EXPECT_EQ(scope().language(), QStringLiteral("en"));
    testing::runTask(restoreUiLocale(store, [&] { return &home; }));
    EXPECT_EQ(scope().language(), QStringLiteral("de"));
    EXPECT_EQ(currentTexts().localeName(), QStringLiteral("de"));
    EXPECT_EQ(store.writes, 0);
}

// An override outside the six gives Italian and leaves the stored value as it was.
TEST_F(ScopeTest, UnsupportedStoredChoiceGivesItalian)
{
    QObject home;
    MemoryUiLocaleStore store;
    store.value = QStringLiteral("ja");
    testing::runTask(restoreUiLocale(store, [&] { return &home; }));
    EXPECT_EQ(scope().language(), QStringLiteral("it"));
    EXPECT_EQ(store.value, QStringLiteral("ja"));
}

// The chooser stores the choice before applying it; following the system stores "" and
// returns to the system's language at once; a dismissed menu stores nothing.
TEST_F(ScopeTest, ChooserStoresThenApplies)
{
    QObject home;
    MemoryUiLocaleStore store;
    int redraws = 0;
    int prepared = 0;
    QString shownWith = QStringLiteral("unset");
    std::optional<QString> answer = QStringLiteral("de");
    const auto steps = [&] {
        LanguageChooserSteps s;
        s.prepareForAction = [&]() -> QCoro::Task<> {
            ++prepared;
            co_return;
        };
        s.showMenu = [&](const QString &stored) -> QCoro::Task<std::optional<QString>> {
            shownWith = stored;
            co_return answer;
        };
        s.homeContext = [&] { return &home; };
        s.apply = [&](const QObject *context, const std::optional<QString> &locale) {
            EXPECT_EQ(store.value, locale.value_or(QString())); // written first
            applyUiLocale(context, locale);
        };
        s.redraw = [&] { ++redraws; };
        return s;
    };

    testing::runTask(chooseUiLanguage(store, steps()));
    EXPECT_EQ(shownWith, QString());
    EXPECT_EQ(store.value, QStringLiteral("de"));
    EXPECT_EQ(scope().language(), QStringLiteral("de"));

    answer = QString();
    testing::runTask(chooseUiLanguage(store, steps()));
    EXPECT_EQ(shownWith, QStringLiteral("de"));
    EXPECT_EQ(store.value, QString());
    EXPECT_FALSE(scope().localeOverride());
    EXPECT_EQ(scope().language(), QStringLiteral("en"));

    answer = std::nullopt;
    testing::runTask(chooseUiLanguage(store, steps()));
    EXPECT_EQ(store.writes, 2);
    EXPECT_EQ(redraws, 3);
    EXPECT_EQ(prepared, 3);
}

// When the home screen is gone after the choice, the setting is still written but nothing is applied.
TEST_F(ScopeTest, ChooserWithoutHomeScreenOnlyStores)
{
    MemoryUiLocaleStore store;
    LanguageChooserSteps steps;
    steps.showMenu = [](const QString &) -> QCoro::Task<std::optional<QString>> {
        co_return std::optional<QString>(QStringLiteral("fr"));
    };
    steps.homeContext = [] { return nullptr; };
    int redraws = 0;
    steps.redraw = [&] { ++redraws; };
    testing::runTask(chooseUiLanguage(store, steps));
    EXPECT_EQ(store.value, QStringLiteral("fr"));
    EXPECT_EQ(scope().language(), QStringLiteral("en"));
    EXPECT_EQ(redraws, 0);
}

} // namespace
} // namespace corvanta
