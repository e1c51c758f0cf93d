/*
 * Checks the texts of the six languages from four sides: the exact wording of chosen keys, a shape
 * shared with English, equality with the data file, and the choice between singular and plural.
 * The tests reach a language through texts(), then either call a text method with arguments or
 * read a raw template by its entry number. placeholdersOf and edgeKind reduce a template to the
 * parts that must agree between languages, while decodeDataText turns the data file's escapes into
 * characters before the comparison. The tests share only constants, so they can run in any order.
 */
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "texts/localization_scope.h"

namespace corvanta {
namespace {

// The loops over all languages use this list. The data file test writes the same six codes and the
// factor 6 out again, so a new language has to be added there too.
const char *const kAllLanguages[] = {"de", "en", "es", "fr", "it", "pt"};

// An unsupported code makes the lookup throw UnsupportedLocaleError, which fails the calling test.
const AppLocalizations &texts(const char *code)
{
    return lookupAppLocalizations(QString::fromLatin1(code));
}

// One row of the exact-text table. make receives the language's object, so rows can call different
// methods with different arguments, and expected is the finished text with the arguments filled
// in.
struct TextCase {
    const char *language;
    std::function<QString(const AppLocalizations &)> make;
    QString expected;
};

// The keys where a transcription goes wrong most easily give exactly these texts.
TEST(TextContent, RiskyKeysGiveTheirExactTexts)
{
    // Blanks and line breaks at the edges belong to the expected texts: andMoreText(4) must begin
    // with a line break, and filesOnlyHereSuffixText(3) with a blank.
    const std::vector<TextCase> cases = {
        {"en", [](auto &t) { return t.chooseStartFolderHintText(); },
            QStringLiteral("A window will open to choose the starting folder.\n\n• Select an EXISTING folder "
                           "that already contains images, videos or PDFs.\n• DO NOT create a new empty folder — "
                           "no files will be found.\n\nExample: F:\\Dorvane or F:\\Photos")},
        {"it", [](auto &t) { return t.chooseStartFolderHintText(); },
            QStringLiteral("Si aprirà una finestra per scegliere la cartella di partenza.\n\n• Seleziona una "
                           "cartella ESISTENTE che contiene già immagini, video o PDF.\n• NON creare una nuova "
                           "cartella vuota — non verranno trovati file.\n\nEsempio: F:\\Dorvane oppure F:\\Foto")},
        {"pt", [](auto &t) { return t.andMoreText(4); }, QStringLiteral("\n… e mais 4")},
        {"it", [](auto &t) { return t.andMoreText(4); }, QStringLiteral("\n… e altri 4")},
        {"en", [](auto &t) { return t.backupProgressText(5, 10, QStringLiteral("50")); },
            QStringLiteral("Backup: 5 / 10  (50%)")},
        {"en", [](auto &t) { return t.newVersionAvailableText(QStringLiteral("b250"), QStringLiteral("b245"), {}); },
            QStringLiteral("Corvanta b250 is available (you have b245).")},
        {"en", [](auto &t) { return t.whatsNewText(QStringLiteral("Faster")); },
            QStringLiteral("\n\nWhat's new:\nFaster")},
        {"en", [](auto &t) { return t.filesOnlyHereSuffixText(3); }, QStringLiteral(" — 3 files only here")},
        {"en", [](auto &t) { return t.anotherInstanceActiveText(); },
            QStringLiteral("Another copy of Corvanta is already active on this PC.\n\nLook for its icon in the "
                           "taskbar (click the \"^\" arrow for hidden icons, if needed).\n\nThis second copy will "
                           "now close.")},
        {"de", [](auto &t) { return t.useDriveText(QStringLiteral("USB")); }, QStringLiteral("USB verwenden")},
        {"fr", [](auto &t) { return t.daysAgoText(3); }, QStringLiteral("il y a 3 jours")},
        {"es", [](auto &t) { return t.daysAgoText(3); }, QStringLiteral("hace 3 días")},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.language);
        EXPECT_EQ(c.make(texts(c.language)), c.expected);
    }
}

// The German keep-the-app-open tip, joined from its three pieces, reads as one sentence.
TEST(TextContent, GermanKeepAppOpenTipJoinsIntoOneSentence)
{
    const AppLocalizations &de = texts("de");
    // The pieces are joined without a separator, so the blanks between them must come from the
    // texts themselves.
    const QString joined = de.forAutomaticSyncText() + de.onIosText() + de.tipIosReopenAppText();
    EXPECT_TRUE(joined.startsWith(QStringLiteral("Für die automatische Synchronisierung auf iOS muss die App,")))
        << joined.toStdString();
}

// Collects the names in braces as a set, so order and repetition don't count: a translation may
// move {a} behind {b}, but may not drop or rename either.
QSet<QString> placeholdersOf(const QString &text)
{
    // Static, so the pattern is compiled once for the many calls. It needs at least one word
    // character, so "{}" is not taken as a placeholder.
    static const QRegularExpression re(QStringLiteral("\\{\\w+\\}"));
    QSet<QString> found;
    for (const QRegularExpressionMatch &m : re.globalMatch(text))
        found.insert(m.captured());
    return found;
}

// Hyphen, en dash and em dash count as the same, so a translation may use another dash than
// English does.
bool isDash(QChar c)
{
    return c == u'-' || c == u'–' || c == u'—';
}

// How a text's edge joins it to a neighbouring text: 0 plainly, 1 through a blank, a
// comma or a dash (which one may change with the word order), 2 through a line break.
int edgeKind(QChar c)
{
    if (c == u'\n')
        return 2;
    if (c == u' ' || c == u',' || isDash(c))
        return 1;
    return 0;
}

// Every key has a non-empty text in every language with English's arguments, and keeps
// the blanks, commas, dashes and line breaks at its edges and its double blanks.
TEST(TextContent, EveryLanguageIsCompleteAndKeepsTheShapeOfEnglish)
{
    const AppLocalizations &en = texts("en");
    // Pins the number of keys, so adding or removing one means changing this figure. It also keeps
    // the loop below from passing with an empty list.
    ASSERT_EQ(AppLocalizations::keys().size(), 493u);
    for (const TextKeyInfo &key : AppLocalizations::keys()) {
        // A key with a selecting argument owns two neighbouring entries, singular first and then
        // the other form; a negative selectArgument means a single entry.
        const int forms = key.selectArgument >= 0 ? 2 : 1;
        for (int f = 0; f < forms; ++f) {
            const int entry = key.firstEntry + f;
            // The template still has its placeholders unfilled, which is what placeholdersOf
            // needs.
            const QString english = en.templateText(entry);
            for (const char *code : kAllLanguages) {
                SCOPED_TRACE(std::string(key.name) + " " + code);
                const QString text = texts(code).templateText(entry);
                // Must stop the test here, because front() and back() below may not be called on
                // an empty string.
                ASSERT_FALSE(text.isEmpty());
                EXPECT_EQ(placeholdersOf(text), placeholdersOf(english));
                EXPECT_EQ(edgeKind(text.front()), edgeKind(english.front()));
                EXPECT_EQ(edgeKind(text.back()), edgeKind(english.back()));
                // edgeKind gives 2 for one line break as well as for two, so a blank line at the
                // edge needs its own check.
                if (english.startsWith(u"\n\n")) {
                    EXPECT_TRUE(text.startsWith(u"\n\n"));
                }
                if (english.endsWith(u"\n\n")) {
                    EXPECT_TRUE(text.endsWith(u"\n\n"));
                }
                // Double blanks are deliberate spacing, as in "Backup: 5 / 10  (50%)". The check
                // runs one way: a translation may have them where English has none.
                if (english.contains(u"  ")) {
                    EXPECT_TRUE(text.contains(u"  "));
                }
                // Counts the line breaks inside the text too, so paragraphs can't be merged or
                // split in a translation.
                EXPECT_EQ(text.count(u'\n'), english.count(u'\n'));
            }
        }
    }
}

// Decodes a text as the data file writes it: only \n and \" are escapes.
QString decodeDataText(const QString &raw)
{
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // Any other backslash stays as it is: in F:\Dorvane the next character is D, so both are
        // kept. The length check lets a backslash at the very end through unchanged.
        if (raw[i] == u'\\' && i + 1 < raw.size() && (raw[i + 1] == u'n' || raw[i + 1] == u'"')) {
            out += raw[i + 1] == u'n' ? QChar(u'\n') : QChar(u'"');
            // Steps over the second character of the escape, which would otherwise be added again.
            ++i;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// Every text of the data file reaches the generated classes unchanged (emoji, quotes,
// backslashes and line breaks included), in the key order of the file.
TEST(TextContent, GeneratedClassesHoldTheDataFileTexts)
{
    // The path is fixed at compile time and points into the source tree, so the test needs the
    // sources present when it runs.
    QFile file(QStringLiteral(CORVANTA_SOURCE_DIR "/app/texts/texts.txt"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // The first group stops at the earliest "; other: " separator, while the second runs on to the
    // quote that ends the line, so quotes inside the plural form are kept.
    static const QRegularExpression pluralRe(QStringLiteral("^one: \"(.*?)\"; other: \"(.*)\"$"));
    // Starts before the first key, so the first key line moves it to 0.
    int keyIndex = -1;
    int checked = 0;
    for (const QString &line : lines) {
        if (line.startsWith(u"key ")) {
            ++keyIndex;
            // Stops before keys() would be read past its end.
            ASSERT_LT(keyIndex, AppLocalizations::keyCount);
            EXPECT_EQ(QString::fromLatin1(AppLocalizations::keys()[keyIndex].name), line.mid(4));
            continue;
        }
        const QString code = line.left(2);
        // Skips whatever is not a two-letter code, a blank and a value. The size test comes first
        // so that line[2] is not read on a short line.
        if (line.size() < 4 || line[2] != u' ' || !QStringList{"de", "en", "es", "fr", "it", "pt"}.contains(code))
            continue;
        // Relies on the file's order: the texts of a key stand below its key line.
        const TextKeyInfo &key = AppLocalizations::keys()[keyIndex];
        const QString value = line.mid(3);
        QStringList forms;
        if (key.selectArgument >= 0) {
            const QRegularExpressionMatch m = pluralRe.match(value);
            ASSERT_TRUE(m.hasMatch()) << line.toStdString();
            forms << m.captured(1) << m.captured(2);
        } else {
            // Drops the enclosing quotes; quotes within the text are still escaped here.
            forms << value.mid(1, value.size() - 2);
        }
        for (int f = 0; f < forms.size(); ++f) {
            // The temporary byte array lives until the end of the whole expression, so the pointer
            // stays valid during the lookup.
            EXPECT_EQ(texts(code.toLatin1().constData()).templateText(key.firstEntry + f), decodeDataText(forms[f]))
                << key.name << " " << code.toStdString();
            ++checked;
        }
    }
    // The two totals catch what the loop passes over in silence: a missing key leaves keyIndex
    // short, and a skipped or absent text leaves checked below six per entry.
    EXPECT_EQ(keyIndex + 1, AppLocalizations::keyCount);
    EXPECT_EQ(checked, AppLocalizations::entryCount * 6);
}

// singular tells whether the language uses its singular form for count.
struct PluralCase {
    const char *language;
    qint64 count;
    bool singular;
};

// The plural choice follows the CLDR rules of the plain language code, 1 always singular.
TEST(TextContent, PluralFormsFollowEachLanguagesRules)
{
    // Zero is where the languages part: singular in French and Portuguese, plural in the other
    // four. CLDR has a further category for a million in some of them, but the texts have only two
    // forms, so it must give the plural.
    const std::vector<PluralCase> cases = {
        {"de", 0, false},
        {"en", 0, false},
        {"es", 0, false},
        {"it", 0, false},
        {"fr", 0, true},
        {"pt", 0, true},
        {"de", 1, true},
        {"en", 1, true},
        {"es", 1, true},
        {"fr", 1, true},
        {"it", 1, true},
        {"pt", 1, true},
        {"de", 2, false},
        {"en", 2, false},
        {"es", 2, false},
        {"fr", 2, false},
        {"it", 2, false},
        {"pt", 2, false},
        {"it", 1000000, false},
        {"es", 1000000, false},
        {"fr", 1000000, false},
        {"pt", 1000000, false},
        {"en", 1000000, false},
    };
    for (const PluralCase &c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.count));
        EXPECT_EQ(texts(c.language).isSingular(c.count), c.singular);
    }
    // The same choice seen through finished texts: 0 gives "files" in English but "fichier" in
    // French.
    EXPECT_EQ(texts("en").filesNotYetSavedText(0), QStringLiteral("0 files not yet saved"));
    EXPECT_EQ(texts("fr").filesNotYetSavedText(0), QStringLiteral("0 fichier pas encore sauvegardé"));
    EXPECT_EQ(texts("pt").filesNotYetSavedText(0), QStringLiteral("0 arquivo ainda não salvo"));
    EXPECT_EQ(texts("de").filesNotYetSavedText(1), QStringLiteral("1 Datei noch nicht gesichert"));
    EXPECT_EQ(texts("it").filesNotYetSavedText(1000000), QStringLiteral("1000000 file non ancora salvati"));
    EXPECT_EQ(texts("fr").locationCountText(0), QStringLiteral("0 emplacement"));
    EXPECT_EQ(texts("es").locationCountText(0), QStringLiteral("0 ubicaciones"));
}

// filesOnVolumesText chooses the word for volume by its third argument, not by the count shown.
TEST(TextContent, FilesOnVolumesChoosesByVolumeCount)
{
    EXPECT_EQ(texts("en").filesOnVolumesText(7, QStringLiteral("4+"), 1), QStringLiteral("7 files on 4+ volume"));
    EXPECT_EQ(texts("en").filesOnVolumesText(1, QStringLiteral("4+"), 4), QStringLiteral("1 files on 4+ volumes"));
    EXPECT_EQ(texts("es").filesOnVolumesText(3, QStringLiteral("0"), 0), QStringLiteral("3 archivos en 0 volúmenes"));
    EXPECT_EQ(texts("fr").filesOnVolumesText(3, QStringLiteral("0"), 0), QStringLiteral("3 fichiers sur 0 volume"));
    EXPECT_EQ(texts("it").filesOnVolumesText(3, QStringLiteral("2"), 2), QStringLiteral("3 file su 2 volumi"));
}

// The countdown's whole Italian text changes only the ending of the word for second.
TEST(TextContent, ItalianCountdownEndsInOForOneAndIOtherwise)
{
    EXPECT_EQ(texts("it").autoStartCountdownText(1), QStringLiteral("Avvio automatico tra 1 secondo..."));
    EXPECT_EQ(texts("it").autoStartCountdownText(5), QStringLiteral("Avvio automatico tra 5 secondi..."));
    EXPECT_EQ(texts("de").autoStartCountdownText(1), QStringLiteral("Automatischer Start in 1 Sekunde..."));
    // French treats 0 as singular, hence "seconde" without an s.
    EXPECT_EQ(texts("fr").autoStartCountdownText(0), QStringLiteral("Démarrage automatique dans 0 seconde..."));
}

// Integer arguments are plain digits in every language: no grouping, minus sign only.
TEST(TextContent, IntegersAreWrittenAsPlainDigits)
{
    for (const char *code : kAllLanguages) {
        SCOPED_TRACE(code);
        // The digits must stand unbroken: "12,345" or "12.345" would fail.
        EXPECT_TRUE(texts(code).atRiskCountText(12345).contains(u"12345"));
        EXPECT_TRUE(texts(code).filesInLocationsText(12345, 1234567).contains(u"1234567"));
        // The sign must be the ASCII hyphen, not the typographic minus.
        EXPECT_TRUE(texts(code).daysAgoText(-3).contains(u"-3"));
    }
}

} // namespace
} // namespace corvanta
