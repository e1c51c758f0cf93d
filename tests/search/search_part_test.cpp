#include <QFuture>
#include <QPromise>
#include <QRegularExpression>

#include <ctime>

#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "kit/run_task.h"
#include "search/search_fixture.h"
#include "search/search_host.h"
#include "search/search_part.h"
#include "search/search_part_fixture.h"
#include "search/search_query.h"
#include "shell/shell_fakes.h"

using namespace corvanta;
using namespace corvanta::testing;

// Typing waits 3 s after the last keystroke and searches the text as typed; Enter
// searches the trimmed text at once and cancels the wait.
TEST_F(SearchPartTest, FieldDebounceAndEnter)
{
    addFile(1, QStringLiteral("roma 1.jpg"));
    addFile(2, QStringLiteral("romano.jpg"));

    type(QStringLiteral("rom"));
    clock.advance(2000);
    type(QStringLiteral("roma "));
    clock.advance(2999);
    EXPECT_TRUE(searchLines().isEmpty());
    clock.advance(1);
    waitForGeneration(1);
    EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("roma 1.jpg")});
    EXPECT_TRUE(search().textSearchActive());
    EXPECT_EQ(pinNames(controller->map().filteredPins()), QStringList{QStringLiteral("roma 1.jpg")});
    EXPECT_TRUE(controller->map().mapFiltered());

    type(QStringLiteral("roma "));
    submit(QStringLiteral("roma "));
    EXPECT_EQ(search().searchGeneration(), 2);
    EXPECT_EQ(search().searchResults().size(), 2);
    clock.advance(5000);
    EXPECT_EQ(search().searchGeneration(), 2);
    EXPECT_EQ(searchLines().filter(QStringLiteral("trovati")),
        (QStringList{QStringLiteral("[SEARCH] \"roma \" → 1 trovati (0 con GPS)"),
            QStringLiteral("[SEARCH] \"roma\" → 2 trovati (0 con GPS)")}));
}

// The field's commands act at once and never search; "#log" in another case or with
// another digit is nothing at all.
TEST_F(SearchPartTest, FieldCommands)
{
    addFile(1, QStringLiteral("log7.jpg"));
    type(QStringLiteral("#log1"));
    EXPECT_EQ(logLevel(), 1);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[LOG] logLevel impostato a 1")));
    EXPECT_FALSE(search().searchPending());

    for (const char *text : {"#LOG1", "#log7"}) {
        SCOPED_TRACE(text);
        setLogLevel(2);
        type(QString::fromLatin1(text));
        clock.advance(3000);
        spinUntil([] { return false; }, 100);
        EXPECT_EQ(logLevel(), 2);
        EXPECT_TRUE(searchLines().isEmpty());
        EXPECT_EQ(search().searchGeneration(), 0);
    }

    type(QStringLiteral(" #nosafe "));
    ASSERT_TRUE(spinUntil([&] { return !searchLines().filter(QStringLiteral("#nosafe")).isEmpty(); }));
    EXPECT_FALSE(search().searchPending());

    calls.clear();
    type(QStringLiteral("..2"));
    submit(QStringLiteral("..2"));
    EXPECT_EQ(search().searchController().text, QString());
    EXPECT_EQ(calls,
        (QStringList{QStringLiteral("prepareForAction"), QStringLiteral("cleanupPhantomRecords"),
            QStringLiteral("onDialogClosed")}));
    clock.advance(3000);
    // Only the unsafe list's own line: none of the commands searched.
    EXPECT_EQ(searchLines().size(), 1);
}

// A search with more matches than a first page shows the newest page at once, list and
// pins, then every match, as one search without a page would.
TEST_F(SearchPartTest, BroadSearchShowsItsFirstPageThenEveryMatch)
{
    const int many = kSearchFirstPage + 100;
    exec(QStringLiteral("INSERT INTO files (id, hash, name, media_type, created_at, lat, lng) WITH RECURSIVE n(i) AS "
                        "(SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < %1) SELECT 1000 + i, 'h' || (1000 + i), "
                        "'tanti ' || i || '.jpg', 0, 1600000000000 + i * 1000, 45.0, 12.4964 FROM n")
             .arg(many));
    setExact(true);
    submit(QStringLiteral("tanti"));
    ASSERT_EQ(search().searchResults().size(), many);
    EXPECT_EQ(search().searchResults().front().name, QStringLiteral("tanti %1.jpg").arg(many - 1));
    EXPECT_EQ(searchLines(),
        (QStringList{QStringLiteral("[SEARCH] \"tanti\" → %1 trovati, i primi %2 subito").arg(many).arg(kSearchFirstPage),
            QStringLiteral("[SEARCH] \"tanti\" → %1 trovati (%1 con GPS)").arg(many)}));
    ASSERT_EQ(scripts.size(), 2);
    EXPECT_EQ(scripts[0].count(QStringLiteral("\"name\":")), kSearchFirstPage);
    EXPECT_TRUE(scripts[0].contains(QStringLiteral("\"tanti %1.jpg\"").arg(many - 1)));
    EXPECT_FALSE(scripts[0].contains(QStringLiteral("\"tanti 0.jpg\"")));
    EXPECT_EQ(scripts[1].count(QStringLiteral("\"name\":")), many);
}

// Emptying the field bumps the generation, clears both lists and puts the default pins back.
TEST_F(SearchPartTest, EmptyingTheFieldClearsTheResults)
{
    addFile(1, QStringLiteral("roma.jpg"), 41.9);
    submit(QStringLiteral("roma"));
    ASSERT_EQ(search().searchResults().size(), 1);
    type(QString());
    EXPECT_EQ(search().searchGeneration(), 2);
    EXPECT_TRUE(search().searchResults().isEmpty());
    EXPECT_TRUE(controller->map().filteredPins().isEmpty());
    EXPECT_FALSE(search().textSearchActive());
    EXPECT_FALSE(controller->map().mapFiltered());
    EXPECT_TRUE(controller->map()._suppressNextMapMove());
    EXPECT_TRUE(calls.contains(QStringLiteral("refreshPins")));
}

// The result line, the GPS list at log level 1 (at most 30 entries), the pins sent to the page.
TEST_F(SearchPartTest, LogLinesAndPins)
{
    addFile(1, QStringLiteral("a.jpg"), 41.9028, QDateTime(QDate(2021, 7, 4), QTime(10, 0)).toMSecsSinceEpoch());
    addFile(2, QStringLiteral("roma b.jpg"), 41.9, 1'500'000'000'000);
    addFile(3, QStringLiteral("roma c.jpg"));
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'Roma')"));
    setExact(true);
    submit(QStringLiteral("roma"));
    EXPECT_TRUE(searchLines().contains(QStringLiteral("[SEARCH] \"roma\" → 3 trovati (2 con GPS)")));
    EXPECT_TRUE(logMessages().filter(QStringLiteral("[GPS_LIST]")).isEmpty());
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_TRUE(scripts[0].startsWith(QStringLiteral("setPins([{")));
    EXPECT_TRUE(scripts[0].contains(QStringLiteral("\"a.jpg\"")));
    EXPECT_FALSE(scripts[0].contains(QStringLiteral("roma c.jpg")));

    setLogLevel(1);
    submit(QStringLiteral("a.jpg"));
    const QStringList list = logMessages().filter(QStringLiteral("[GPS_LIST]"));
    EXPECT_EQ(list,
        (QStringList{QStringLiteral("[GPS_LIST] --- GPS trovati (testo) ---"),
            QStringLiteral("[GPS_LIST]   2021-07-04 a.jpg (41.9028,12.4964)"),
            QStringLiteral("[GPS_LIST] --- FINE (1 GPS) ---")}));

    for (int i = 0; i < 31; ++i)
        addFile(100 + i, QStringLiteral("molti %1.jpg").arg(i), 45.0);
    submit(QStringLiteral("molti"));
    EXPECT_EQ(logMessages().filter(QStringLiteral("[GPS_LIST]   ")).filter(QStringLiteral("molti")).size(), 30);
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[GPS_LIST] --- FINE (31 GPS) ---")));
}

// The extended mode logs its variants and searches them too.
TEST_F(SearchPartTest, ExtendedModeSearchesVariants)
{
    addFile(1, QStringLiteral("perché.jpg"));
    addFile(2, QStringLiteral("perche no.jpg"));
    type(QStringLiteral("perche"));
    submit(QStringLiteral("perche"));
    EXPECT_TRUE(searchLines().contains(QStringLiteral("[SEARCH] \"perche\" varianti: perché")));
    EXPECT_EQ(search().searchResults().size(), 2);
    search().toggleExactSearch();
    waitForGeneration(2);
    EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("perche no.jpg")});
}

// The place lookup starts only for an extended search from the field, not for dates,
// numbers, file kinds or re-runs.
TEST_F(SearchPartTest, PlaceLookupOnlyForWordsFromTheField)
{
    addFile(1, QStringLiteral("roma.jpg"), 41.9);
    const struct {
        const char *name;
        const char *query;
        bool exact;
        bool expected;
    } rows[] = {
        {"a word", "roma", false, true},
        {"a file kind", "JPG", false, false},
        {"another kind", "heic", false, false},
        {"a year", "2019", false, false},
        {"a day", "13/05/2020", false, false},
        {"digits", "12345", false, false},
        {"exact mode", "roma", true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        calls.clear();
        setExact(row.exact);
        submit(QString::fromUtf8(row.query));
        EXPECT_EQ(!calls.filter(QStringLiteral("place ")).isEmpty(), row.expected)
            << calls.join(QLatin1Char(';')).toStdString();
    }
    EXPECT_TRUE(logMessages().contains(QStringLiteral("[SEARCH] \"roma\" → 1 trovati (1 con GPS)")));

    // Mode and filter re-runs search the field's text without a lookup.
    setExact(true);
    search().setSearchText(QStringLiteral(" roma "));
    calls.clear();
    const qint64 before = search().searchGeneration();
    search().toggleExactSearch();
    waitForGeneration(before + 1);
    search().onMediaTypeFilterChanged(0);
    waitForGeneration(before + 2);
    EXPECT_EQ(search().mediaTypeFilter(), 0);
    EXPECT_TRUE(calls.filter(QStringLiteral("place ")).isEmpty());
    EXPECT_EQ(search().searchResults().size(), 1);
    EXPECT_EQ(calls.size(), 0);
}

// Results without positions replace the shown map panel by the list, unless the caller
// prefers the map or nothing was found.
TEST_F(SearchPartTest, ResultsWithoutPositionsCloseTheMapPanel)
{
    addFile(1, QStringLiteral("senza.jpg"));
    const struct {
        const char *name;
        const char *query;
        bool preferList;
        bool panelAfter;
    } rows[] = {
        {"the caller keeps the map", "senza", false, true},
        {"nothing found", "nulla", true, true},
        {"found without positions", "senza", true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        controller->map().setShowMapPanel(true);
        runTask(search().runSearch(QString::fromUtf8(row.query), false, row.preferList));
        EXPECT_EQ(controller->map().showMapPanel(), row.panelAfter);
        EXPECT_EQ(search().resultsOnMap(), !row.panelAfter);
    }
}

// Of two overlapping searches the newer one's list, pins and place lookup stand; a
// field emptied while a search waits stays empty.
TEST_F(SearchPartTest, ALateAnswerDoesNotOverwriteANewerOne)
{
    addFile(1, QStringLiteral("roma.jpg"), 41.9);
    addFile(2, QStringLiteral("milano.jpg"), 45.4);
    auto held = std::make_shared<QPromise<void>>();
    held->start();
    int gated = 0;
    search().setQueryGate([&, held] { return waitOn(gated++ == 0 ? held->future() : QtFuture::makeReadyFuture()); });

    // Tasks start at once and run to their first wait.
    QCoro::Task<> older = search().runSearch(QStringLiteral("roma"));
    ASSERT_TRUE(spinUntil([&] { return gated == 1; }));
    submit(QStringLiteral("milano"));
    ASSERT_EQ(search().searchGeneration(), 1);
    held->finish();
    runTask(std::move(older));

    EXPECT_EQ(search().searchGeneration(), 1);
    EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("milano.jpg")});
    EXPECT_EQ(pinNames(controller->map().filteredPins()), QStringList{QStringLiteral("milano.jpg")});
    ASSERT_EQ(scripts.size(), 1);
    EXPECT_TRUE(scripts[0].contains(QStringLiteral("milano.jpg")));
    EXPECT_EQ(calls.filter(QStringLiteral("place ")), QStringList{QStringLiteral("place milano 1 1")});
    // The overtaken search still logged what it found.
    EXPECT_TRUE(searchLines().contains(QStringLiteral("[SEARCH] \"roma\" → 1 trovati (1 con GPS)")));
}

TEST_F(SearchPartTest, AFieldEmptiedDuringASearchStaysEmpty)
{
    addFile(1, QStringLiteral("roma.jpg"), 41.9);
    auto held = std::make_shared<QPromise<void>>();
    held->start();
    search().setQueryGate([held] { return waitOn(held->future()); });
    QCoro::Task<> pending = search().runSearch(QStringLiteral("roma"));
    type(QString());
    held->finish();
    runTask(std::move(pending));
    EXPECT_TRUE(search().searchResults().isEmpty());
    EXPECT_TRUE(controller->map().filteredPins().isEmpty());
    EXPECT_FALSE(search().textSearchActive());
    EXPECT_TRUE(scripts.isEmpty());
    EXPECT_TRUE(calls.filter(QStringLiteral("place ")).isEmpty());
    EXPECT_EQ(search().searchGeneration(), 1); // the clearing's bump only
}

// The dictionary is rebuilt exactly when the signature moves, and its query runs only
// when something may have moved it.
TEST_F(SearchPartTest, DictionaryRebuildsOnlyWhenTheSignatureMoves)
{
    addFile(1, QStringLiteral("mare.jpg"));
    runTask(search().setUpSearchIndex());
    waitForIndex();
    auto rebuildLines = [&] { return logMessages().filter(QStringLiteral("[SEARCH] dizionario ricerca estesa: ")); };
    auto extended = [&](const char *q) { runTask(search().runSearch(QString::fromLatin1(q))); };
    extended("mare");
    ASSERT_EQ(rebuildLines().size(), 1);
    EXPECT_TRUE(rebuildLines()[0].contains(
        QRegularExpression(QStringLiteral("^\\[SEARCH\\] dizionario ricerca estesa: 2 parole in \\d+ms$"))));
    const int queries = search().signatureQueryCount();
    extended("mare");
    EXPECT_EQ(search().signatureQueryCount(), queries); // nothing changed: no signature query

    const struct {
        const char *name;
        const char *write;
        bool query;
        bool rebuild;
    } rows[] = {
        {"a rename keeps the signature", "UPDATE files SET name = 'monte.jpg' WHERE id = 1", true, false},
        {"a tag moves it", "INSERT INTO tags (file_id, tag) VALUES (1, 'estate')", true, true},
        {"a volume of the same label length", "INSERT INTO volumes (id, label) VALUES (1, 'abc')", true, true},
        {"a label of the same length", "UPDATE volumes SET label = 'xyz' WHERE id = 1", false, false},
        {"a longer label", "UPDATE volumes SET label = 'lago' WHERE id = 1", true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const int before = search().signatureQueryCount();
        const qsizetype rebuilds = rebuildLines().size();
        exec(QString::fromLatin1(row.write));
        extended("mare");
        EXPECT_EQ(search().signatureQueryCount() > before, row.query);
        EXPECT_EQ(rebuildLines().size() > rebuilds, row.rebuild);
    }
    // The rebuilt dictionary has the tag and the label.
    EXPECT_NE(search().searchDictionary().formsOfKey(QStringLiteral("estate")), nullptr);
    EXPECT_NE(search().searchDictionary().formsOfKey(QStringLiteral("lago")), nullptr);
}

// A catalogue without the index (made by earlier code, or swapped in) answers rightly at
// once, and is set up and filled in the background.
TEST_F(SearchPartTest, ACatalogueWithoutIndexIsSetUpInTheBackground)
{
    addFile(1, QStringLiteral("roma.jpg"));
    addFile(2, QStringLiteral("napoli.jpg"));
    runTask(closeCatalogueDatabase(*db));
    db = std::make_shared<CatalogueDatabase>();
    controller->setCatalogue(db);
    EXPECT_FALSE(search().searchIndexReady());
    setExact(true);
    submit(QStringLiteral("roma"));
    EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("roma.jpg")});
    waitForIndex();
    addFile(3, QStringLiteral("roma due.jpg"), std::nullopt, 1'700'000'000'000);
    submit(QStringLiteral("roma"));
    EXPECT_EQ(
        pinNames(search().searchResults()), (QStringList{QStringLiteral("roma due.jpg"), QStringLiteral("roma.jpg")}));

    // Swapped again: the new object is set up anew.
    auto swapped = std::make_shared<CatalogueDatabase>();
    controller->setCatalogue(swapped);
    EXPECT_FALSE(search().searchIndexReady());
    submit(QStringLiteral("napoli"));
    EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("napoli.jpg")});
    ASSERT_TRUE(spinUntil([&] { return search().searchIndexReady(); }));
    controller->setCatalogue(db);
    runTask(closeCatalogueDatabase(*swapped));
}
