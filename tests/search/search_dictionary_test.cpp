/*
 * Checks how texts become accent-free keys with their spellings, and how those spellings turn into
 * other wordings of a query. A dictionary is filled first, then read by key or handed to
 * expandSearchQuery(). Keys and forms are expected in the order in which their words were added,
 * and that order also settles ties between equally near keys. Edit distance and accent folding are
 * tested alone as well.
 */
#include <gtest/gtest.h>

#include "search/search_dictionary.h"

using namespace corvanta;

namespace {

SearchDictionary dictionaryOf(const QStringList &texts)
{
    SearchDictionary d;
    for (const QString &t : texts)
        d.addToSearchDictionary(t);
    return d;
}

// Keeps the order of entries(), so comparing the result checks the order of the keys too.
QStringList keysOf(const SearchDictionary &d)
{
    QStringList keys;
    for (const auto &e : d.entries())
        keys << e.key;
    return keys;
}

} // namespace

// Words under 3 units and all-digit words stay out; the rest are keyed accent-free, forms kept in order.
TEST(SearchDictionaryTest, AddsWordsByTheirFoldedKey)
{
    // "_" separates words: "IMG_0001" gives "img" and "0001", and the second is dropped as all
    // digits. "Øre" is lower-cased but keeps its "ø", which has no plain letter in the fold table.
    const SearchDictionary d = dictionaryOf({QStringLiteral("IMG_0001 di 2019"), QStringLiteral("Perché perche PERCHÉ"),
        QStringLiteral("zoo ñandú Øre 東京タワー")});
    EXPECT_EQ(keysOf(d),
        (QStringList{QStringLiteral("img"), QStringLiteral("perche"), QStringLiteral("zoo"), QStringLiteral("nandu"),
            QStringLiteral("øre"), QStringLiteral("東京タワー")}));
    // Stops the test on null, since the next check dereferences the pointer. Three spellings leave
    // two forms because "PERCHÉ" lower-cases to "perché", which is already there.
    ASSERT_NE(d.formsOfKey(QStringLiteral("perche")), nullptr);
    EXPECT_EQ(
        *d.formsOfKey(QStringLiteral("perche")), (QStringList{QStringLiteral("perché"), QStringLiteral("perche")}));
    EXPECT_EQ(d.formsOfKey(QStringLiteral("di")), nullptr);
    // Unicode digits are letters-and-digits for the words but not "digits only".
    const SearchDictionary arabic = dictionaryOf({QStringLiteral("١٢٣")});
    EXPECT_EQ(arabic.searchDictionarySize(), 1);
}

// The Part's distance cases: neighbour swaps cost one, and the limit stops early.
TEST(SearchDictionaryTest, BoundedEditDistance)
{
    // Past the limit the result is limit + 1, not the true distance: "abcdef" against "uvwxyz"
    // differs in six places, yet with limit 1 the answer is 2.
    const struct {
        const char *name;
        const char *a;
        const char *b;
        int limit;
        int expected;
    } rows[] = {
        {"equal", "roma", "roma", 2, 0},
        {"swap of neighbours", "abcd", "abdc", 2, 1},
        {"one substitution", "roma", "rima", 2, 1},
        {"insertion", "roma", "romaa", 2, 1},
        {"two edits", "milano", "melanu", 3, 2},
        {"beyond the limit", "abcdef", "uvwxyz", 1, 2},
        {"empty against word", "", "abc", 5, 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(boundedEditDistance(QString::fromUtf8(row.a), QString::fromUtf8(row.b), row.limit), row.expected);
    }
}

// The variant rules over one small dictionary.
TEST(SearchDictionaryTest, ExpandSearchQuery)
{
    // "vacanxyi" is added before its neighbours on purpose: it lies two edits from "vacanzi",
    // while "vacanze" and "vacanza" lie one away, so the nearer keys must push out a key found
    // earlier.
    const SearchDictionary d = dictionaryOf({
        QStringLiteral("perché perche"),
        QStringLiteral("gatto gatti gatte gattone"),
        QStringLiteral("città citta"),
        QStringLiteral("vacanxyi vacanze vacanza"),
    });
    const struct {
        const char *name;
        const char *query;
        QStringList expected;
    } rows[] = {
        {"another form of the same key", "perche", {QStringLiteral("perché")}},
        {"the typed form is no variant", "Perché", {QStringLiteral("perche")}},
        {"words of 3 units get none", "gtr", {}},
        {"all digits get none", "20190", {}},
        {"nearest keys: ties keep the first three", "gatta",
            {QStringLiteral("gatto"), QStringLiteral("gatti"), QStringLiteral("gatte")}},
        {"a closer key replaces an earlier one at distance 2", "vacanzi",
            {QStringLiteral("vacanze"), QStringLiteral("vacanza")}},
        {"six letters tolerate one edit", "percha", {QStringLiteral("perché"), QStringLiteral("perche")}},
        {"six letters, two edits", "pirchi", {}},
        {"seven letters tolerate two edits", "gatxonx", {QStringLiteral("gattone")}},
        {"several words: the first long word first, one word replaced per variant", "citta perche",
            {QStringLiteral("città perche"), QStringLiteral("citta perché")}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(expandSearchQuery(d, QString::fromUtf8(row.query)), row.expected);
    }
}

// Once 8 variants exist, later words add none; the query itself is never among them.
TEST(SearchDictionaryTest, VariantsStopAtEight)
{
    // "casa" has six other forms and "fiore" three, nine variants in all. The first word uses six
    // places (0 to 5) and the second gets the last two, so "casa fiorê" is the one left out.
    SearchDictionary d;
    d.addToSearchDictionary(QStringLiteral("casà casá casâ casä casã caså casa"));
    d.addToSearchDictionary(QStringLiteral("fiore fiorè fioré fiorê"));
    const QStringList variants = expandSearchQuery(d, QStringLiteral("casa fiore"));
    ASSERT_EQ(variants.size(), 8);
    EXPECT_FALSE(variants.contains(QStringLiteral("casa fiore")));
    EXPECT_EQ(variants[5], QStringLiteral("caså fiore"));
    EXPECT_EQ(variants.back(), QStringLiteral("casa fioré"));
}

// The fold table maps only its 27 lower-case letters; others pass through.
TEST(SearchDictionaryTest, FoldAccents)
{
    // Capitals fold too, so lower-casing comes before the table. After replace() the expected text
    // is "aeioucnyy".
    EXPECT_EQ(
        foldAccents(QStringLiteral("ÀÉÎÕÜÇÑÝÿ")), QStringLiteral("aeiouçnyy").replace(QChar(0xe7), QLatin1Char('c')));
    EXPECT_EQ(foldAccents(QStringLiteral("øæœß")), QStringLiteral("øæœß"));
    // A combining accent is not joined to its letter or removed: both units come back.
    EXPECT_EQ(foldAccents(QStringLiteral("e\u0301")), QStringLiteral("e\u0301"));
}
