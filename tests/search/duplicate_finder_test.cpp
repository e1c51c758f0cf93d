/*
 * Drives the whole duplicate search against a real catalogue, with recording fakes for the
 * screens, the review presenter and the host. The three fakes write into one event list, so a test
 * can check the order of steps across them. The statement hook lets a test make a search throw, or
 * change the host while a search runs. A manual clock holds the action at the delay between
 * showing the map and sending its focus script.
 */
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "search/duplicate_finder.h"
#include "search/duplicate_search.h"
#include "search/duplicates_fixture.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The progress texts are compared whole with the recorded events, so they must equal the Italian
// texts of the action, ellipsis included.
const QString kPhaseContent = QStringLiteral("Ricerca doppioni per contenuto…");
const QString kPhaseTime = QStringLiteral("Ricerca foto ravvicinate (date di scatto)…");
const QString kPhaseSame = QStringLiteral("Ricerca copie con nome diverso nella stessa cartella…");
const QString kFocus = QStringLiteral("script: try{window.focus();}catch(e){}");

// Replaces the process-wide screens and presenter for the length of one test; the finder under
// test reaches the catalogue through the fake host.
class DuplicateFinderTest : public DuplicatesCatalogueTest {
protected:
    void SetUp() override
    {
        DuplicatesCatalogueTest::SetUp();
        screens = std::make_shared<RecordingDuplicatesScreens>();
        presenter = std::make_shared<RecordingReviewPresenter>(screens->events);
        // Each setter hands back what was installed before, and TearDown puts it back so that
        // later tests don't meet these fakes.
        oldScreens = setDuplicatesScreens(screens);
        oldPresenter = setDuplicatesReviewPresenter(presenter);
        host = std::make_unique<FakeDuplicatesHost>(screens->events, sharedDb(), dbPath());
        finder = std::make_unique<DuplicateFinder>(*host);
    }
    void TearDown() override
    {
        // The hook goes first: one test's hook holds a bare pointer to the host, which is
        // destroyed a few lines below.
        setDuplicateStatementHook({});
        setDuplicatesScreens(oldScreens);
        setDuplicatesReviewPresenter(oldPresenter);
        // The finder was built on the host, so it is destroyed before it.
        finder.reset();
        host.reset();
        DuplicatesCatalogueTest::TearDown();
    }

    // Runs the whole action, the map's 150 ms included.
    void run()
    {
        // Clear events() before a second run in one test: a leftover "map shown" would end the
        // first wait at once, and a leftover focus script would fail the check below.
        WatchedTask task(finder->findDuplicates());
        ASSERT_TRUE(pumpUntil(clock, [&] { return task.finished || events().contains(QStringLiteral("map shown")); }));
        EXPECT_FALSE(events().contains(kFocus));
        clock.advance(150);
        ASSERT_TRUE(pumpUntil(clock, [&] { return task.finished; }));
    }
    QStringList &events() { return screens->events; }

    // Two content groups, one same-folder group, two close shots.
    void buildFindings()
    {
        addVolume(1, "Archivio", "/media/u/Archivio");
        // File 1 serves two searches: its copies in /A and /B make a content group, and its two
        // names inside /B make the same-folder group. File 2, in /A and /C, makes the second
        // content group.
        addFile(1, "h1", "x.jpg");
        addCopy(1, 1, 1, "/A/x.jpg");
        addCopy(2, 1, 1, "/B/x.jpg");
        addCopy(3, 1, 1, "/B/x copia.jpg");
        addFile(2, "h2", "y.jpg");
        addCopy(4, 2, 1, "/A/y.jpg");
        addCopy(5, 2, 1, "/C/y.jpg");
        // Different fingerprints, so no duplicates, but shot at 1'000'000 and 1'003'000 ms: 3 s
        // apart, within the 5 s that the notice text names.
        addFile(3, "h3", "p.jpg", 0, 1'000'000);
        addFile(4, "h4", "q.jpg", 0, 1'003'000);
        addCopy(6, 3, std::nullopt, "/home/u/p.jpg");
        addCopy(7, 4, std::nullopt, "/home/u/q.jpg");
    }

    ManualClock clock;
    std::shared_ptr<RecordingDuplicatesScreens> screens;
    std::shared_ptr<RecordingReviewPresenter> presenter;
    std::shared_ptr<DuplicatesScreens> oldScreens;
    std::shared_ptr<DuplicatesReviewPresenter> oldPresenter;
    std::unique_ptr<FakeDuplicatesHost> host;
    std::unique_ptr<DuplicateFinder> finder;
};

// The whole action: phases in order, the progress closed before the review opens, the
// log lines, and the map shown again with its focus script 150 ms later.
TEST_F(DuplicateFinderTest, FindingsOpenTheReviewAfterTheProgressCloses)
{
    buildFindings();
    run();
    const QStringList expected = {QStringLiteral("prepare"), QStringLiteral("progress: ") + kPhaseContent,
        QStringLiteral("phase: ") + kPhaseTime, QStringLiteral("phase: ") + kPhaseSame,
        QStringLiteral("progress closed"), QStringLiteral("review"), QStringLiteral("map shown"), kFocus};
    EXPECT_EQ(events(), expected);

    ASSERT_EQ(presenter->shown.size(), 1);
    const DuplicatesFindings &f = presenter->shown.first();
    EXPECT_EQ(f.contentGroups.size(), 2);
    EXPECT_EQ(f.sameFolderGroups.size(), 1);
    // Close shots are counted as photos, not as groups: one cluster of two gives 2.
    ASSERT_EQ(f.closeShots.size(), 2);
    EXPECT_EQ(f.closeShots[0].path, QStringLiteral("/home/u/p.jpg"));
    // The review gets the very database object the fixture opened, not a second one on the same
    // file.
    EXPECT_EQ(f.database.get(), db.get());

    const QStringList lines = messages();
    // The measured time differs from run to run, so only its form is matched, while the number of
    // groups is fixed.
    const QRegularExpression timed(QStringLiteral("^\\[Doppioni\\] Contenuto: 2 gruppi in \\d+ms$"));
    EXPECT_EQ(lines.filter(timed).size(), 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("[Doppioni] Stesso nome: 1 gruppi")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Doppioni] rows=2 sameNameRows=1 timePhotos=2")));
    EXPECT_EQ(
        lines.filter(QRegularExpression(QStringLiteral("^\\[Doppioni\\] Ravvicinate: 2 foto candidate in \\d+ms$")))
            .size(),
        1);

    // The review's cancel: the dialog closes, then the pins are read again.
    QCoro::Task<> closing = f.onClose();
    ASSERT_TRUE(pumpUntil(clock, [&] { return host->refreshes == 1; }));
    EXPECT_EQ(events().last(), QStringLiteral("review closed"));
}

// Only two photos 3 s apart still open the review; nothing at all opens the notice.
TEST_F(DuplicateFinderTest, NothingFoundOpensTheNotice)
{
    run();
    EXPECT_TRUE(events().contains(QStringLiteral("no duplicates")));
    EXPECT_FALSE(events().contains(QStringLiteral("review")));
    EXPECT_EQ(
        events().indexOf(QStringLiteral("progress closed")), events().indexOf(QStringLiteral("no duplicates")) - 1);
    EXPECT_EQ(noDuplicatesBodyText(),
        QStringLiteral("Non ci sono foto o video duplicati:\n• nessuna copia in cartelle diverse\n"
                       "• nessuna copia rinominata nella stessa cartella\n"
                       "• nessuna foto scattata entro 5 secondi da un'altra"));

    events().clear();
    addFile(3, "h3", "p.jpg", 0, 1'000'000);
    addFile(4, "h4", "q.jpg", 0, 1'003'000);
    addCopy(6, 3, std::nullopt, "/home/u/p.jpg");
    addCopy(7, 4, std::nullopt, "/home/u/q.jpg");
    run();
    EXPECT_TRUE(events().contains(QStringLiteral("review")));
}

// Each failure has its own scope: the rest of the action goes on with what it has.
TEST_F(DuplicateFinderTest, FailuresStayInTheirScope)
{
    struct Case {
        const char *name;
        QStringList failing; // searches whose statements throw
        bool noFile = false; // the catalogue path unset
        bool missingFile = false; // a path with no catalogue there
        // A part of a log line; exactly one line of the case's log must contain it.
        QString expectedLine;
        QString expectedEnd; // "review", "no duplicates" or a notice
    };
    // Both the mark in expectedEnd for "ends in an error notice" and the start of the event looked
    // for in that branch.
    const QString noticeStart = QStringLiteral("notice 4000: ");
    // A failed content search ends in the error notice although the catalogue still holds a
    // same-folder group and two close shots. Trouble in the same-folder search or with the
    // catalogue path still opens the review, with that one list empty.
    const std::vector<Case> cases = {
        {"same-folder statement fails", {QStringLiteral("same-folder")}, false, false,
            QStringLiteral("[Doppioni] Errore query stesso nome: same-folder refused"), QStringLiteral("review")},
        {"catalogue path unset", {}, true, false,
            QStringLiteral("[findDuplicatesByTime] _dbFilePath null — DB non ancora aperto"), QStringLiteral("review")},
        {"no catalogue file", {}, false, true, QStringLiteral("[findDuplicatesByTime] Errore isolate: "),
            QStringLiteral("review")},
        {"content statement fails", {QStringLiteral("content")}, false, false,
            QStringLiteral("[Doppioni] Errore query: content refused"), noticeStart},
        {"every search fails",
            {QStringLiteral("content"), QStringLiteral("same-folder"), QStringLiteral("close-shots")}, false, false,
            QStringLiteral("[Doppioni] Errore query: content refused"), noticeStart},
    };
    buildFindings();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        events().clear();
        presenter->shown.clear();
        // Each case starts with an empty log, so the count of one below can't include a line from
        // an earlier case.
        LogService::resetForTesting();
        QFile::remove(home.supportFolder() + QStringLiteral("/corvanta.log"));
        LogService::initSync();
        // The path matters to the close-shot search alone here: without it the table expects no
        // close shots, while the same-folder group is still found.
        host->file
            = c.noFile ? std::nullopt : std::optional<QString>(c.missingFile ? home.path() + "/none.db" : dbPath());
        // Captured by value, because the hook stays installed after this pass of the loop, until
        // the next case or TearDown replaces it.
        const QStringList failing = c.failing;
        setDuplicateStatementHook([failing](const QString &search) {
            if (failing.contains(search))
                throw std::runtime_error((search + QStringLiteral(" refused")).toStdString());
        });
        run();
        const QStringList lines = messages();
        EXPECT_EQ(lines.filter(c.expectedLine).size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(events().contains(QStringLiteral("progress closed")));
        if (c.expectedEnd == noticeStart) {
            // Nothing found because the searches failed: the error, not "no duplicates".
            EXPECT_FALSE(events().contains(QStringLiteral("no duplicates")));
            EXPECT_TRUE(
                events().contains(noticeStart + currentTexts().errorWithDetailText(QStringLiteral("content refused"))))
                << events().join('\n').toStdString();
        } else {
            ASSERT_EQ(presenter->shown.size(), 1);
            if (c.failing.contains(QStringLiteral("same-folder")))
                EXPECT_TRUE(presenter->shown.first().sameFolderGroups.isEmpty());
            else
                EXPECT_EQ(presenter->shown.first().sameFolderGroups.size(), 1);
            EXPECT_EQ(presenter->shown.first().closeShots.size(), c.noFile || c.missingFile ? 0 : 2);
        }
        // Whichever search failed, the map comes back and receives its focus script.
        EXPECT_TRUE(events().contains(kFocus));
    }
}

// The home screen gone once the first two searches are done: the progress closes and
// nothing else opens or runs.
TEST_F(DuplicateFinderTest, HomeGoneDuringTheSearchesOpensNothing)
{
    buildFindings();
    // The hook fires for the close-shot search, so the home disappears in the middle of the action
    // and not before it starts.
    FakeDuplicatesHost *h = host.get();
    setDuplicateStatementHook([h](const QString &search) {
        if (search == QStringLiteral("close-shots"))
            h->mounted = false;
    });
    // Awaited directly instead of through run(): with the home gone no map is shown, so there is
    // no 150 ms delay to step over.
    WatchedTask task(finder->findDuplicates());
    ASSERT_TRUE(pumpUntil(clock, [&] { return task.finished; }));
    // Neither the same-folder phase nor a review, notice or map may follow; comparing the whole
    // list proves that.
    const QStringList expected = {QStringLiteral("prepare"), QStringLiteral("progress: ") + kPhaseContent,
        QStringLiteral("phase: ") + kPhaseTime, QStringLiteral("progress closed")};
    EXPECT_EQ(events(), expected);
}

} // namespace
