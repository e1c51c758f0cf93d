/*
 * Runs showUnsafeFiles over rows inserted as plain SQL and checks its effects in the result list,
 * the log, the map state and the scripts sent to the page. Most tests fill the catalogue with
 * exec, drive the coroutine to its end with runTask and then compare. The last test leaves one
 * task suspended at the query gate while another completes, to settle which of the two may write
 * the list. The generation counter is read before a run, because only its change says something.
 */
#include <QPromise>

#include <gtest/gtest.h>

#include "map/map_part.h"
#include "search/search_part_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class UnsafeFilesTest : public SearchPartTest {
protected:
    // Each file stands for one case. h1 has a copy on the backup volume and one on the other, and
    // h2 has only a copy with status 2; both stay out of the list. h3 is the plain case with a
    // description, a tag and a position. h4 and h5 sit on phones without path or volume, and only
    // pixel-1 has a device_name. h6 exists on the backup volume alone and is still listed. h7 has
    // two copies on one volume.
    void fixture()
    {
        for (const QString &sql : {
                 QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                                " (1, 'Backup', '/media/u/BK', NULL, 1), (2, 'Archivio', '/media/u/AR', NULL, 0)"),
                 QStringLiteral(
                     "INSERT INTO files (id, hash, name, size, description, media_type, created_at, lat, lng) VALUES"
                     " (1, 'h1', 'safe.jpg', 10, NULL, 0, 1600000000000, 41.9, 12.5),"
                     " (2, 'h2', 'gone.jpg', 20, NULL, 0, 1600000001000, 41.9, 12.5),"
                     " (3, 'h3', 'local.jpg', 30, 'al mare', 0, 1600000009000, 45.1, 9.2),"
                     " (4, 'h4', 'phone.jpg', 40, NULL, 1, 1600000008000, NULL, NULL),"
                     " (5, 'h5', 'phone2.mp3', NULL, NULL, 2, 1600000007000, 0, 0),"
                     " (6, 'h6', 'backup only.pdf', 60, NULL, 3, 0, NULL, NULL),"
                     " (7, 'h7', 'two local.jpg', 70, NULL, 9, 1600000005000, NULL, NULL)"),
                 QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES"
                                " (1, 1, 'bk', 'Foto/safe.jpg', 0, 1), (2, 1, 'ar', 'Foto/safe.jpg', 1, 2),"
                                " (3, 2, 'ar', 'gone.jpg', 2, 2),"
                                " (4, 3, 'ar', 'Foto/local.jpg', 1, 2),"
                                " (5, 4, 'pixel-1', '', 1, NULL),"
                                " (6, 5, 'phone-2', '', 1, NULL),"
                                " (7, 6, 'bk', 'Doc/backup only.pdf', 0, 1),"
                                " (8, 7, 'ar', 'a/two local.jpg', 1, 2), (9, 7, 'ar', 'b/two local.jpg', 1, 2)"),
                 QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (3, 'mare')"),
                 QStringLiteral(
                     "INSERT INTO settings (device_id, key, value) VALUES ('pixel-1', 'device_name', 'Pixel di Anna')"),
             })
            exec(sql);
    }
    // Keeps just the log lines of the unsafe list, so lines from an ordinary search in the same
    // test don't disturb the counts.
    QStringList nosafeLines() const { return searchLines().filter(QStringLiteral("#nosafe")); }
};

} // namespace

// Which files are listed, and how each row becomes a list item: the stored path as it
// is, distinct volumes as copies, the phone's name without a folder.
TEST_F(UnsafeFilesTest, ListsEveryFileNotSafeYet)
{
    fixture();
    runTask(search().showUnsafeFiles());

    // The order is newest created_at first, not id: h3 (…9000), h4 (…8000), h5 (…7000), h7
    // (…5000), then h6, whose 0 prints as "-". NULL sizes and positions come out as 0. The two
    // copies of h7 share volume 2 and count as 1, while a phone copy has no volume and counts as
    // 0. Without a device_name the raw id phone-2 is shown. Joining the lines into one string
    // makes a mismatch print as a readable text difference.
    EXPECT_EQ(pinLines(search().searchResults()).join(QLatin1Char('\n')).toStdString(),
        (QStringList{
             // id | path | name | lat | lng | createdAt | copies | isSafe | mobileName | size | description | tags |
             // kind | …
             QStringLiteral("h3 | Foto/local.jpg | local.jpg | 45.1 | 9.2 | 1600000009000 | 1 | 0 | - | 30 | al mare | "
                            "mare | photo | - | - | -"),
             QStringLiteral(
                 "h4 |  | phone.jpg | 0 | 0 | 1600000008000 | 0 | 0 | Pixel di Anna | 40 |  |  | video | - | - | -"),
             QStringLiteral(
                 "h5 |  | phone2.mp3 | 0 | 0 | 1600000007000 | 0 | 0 | phone-2 | 0 |  |  | audio | - | - | -"),
             QStringLiteral("h7 | a/two local.jpg | two local.jpg | 0 | 0 | 1600000005000 | 1 | 0 | - | 70 |  |  | "
                            "other | - | - | -"),
             QStringLiteral("h6 | Doc/backup only.pdf | backup only.pdf | 0 | 0 | - | 1 | 0 | - | 60 |  |  | document "
                            "| - | - | -"),
         })
            .join(QLatin1Char('\n'))
            .toStdString());
    // Only h3 counts as having GPS: h5 is stored at 0, 0, which is treated like no position.
    EXPECT_EQ(nosafeLines(), QStringList{QStringLiteral("[SEARCH] #nosafe → 5 file senza backup (1 con GPS)")});
    EXPECT_TRUE(search().textSearchActive());
    EXPECT_TRUE(controller->map().mapFiltered());
    // The filtered pins hold all five files, including the four that have no position to draw.
    EXPECT_EQ(pinNames(controller->map().filteredPins()).size(), 5);
}

TEST_F(UnsafeFilesTest, EverythingSafeGivesAnEmptyListAndNoPins)
{
    // One file with a copy on the backup volume and another on an ordinary volume, the same shape
    // as h1 in the fixture.
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, is_backup) VALUES (1, 'B', '/b', 1), (2, 'A', '/a', 0)"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, lat, lng) VALUES (1, 'h1', 'a.jpg', 45, 9)"));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'b', 'a.jpg', 0, "
                        "1), (1, 'a', 'a.jpg', 1, 2)"));
    const qint64 generation = search().searchGeneration();
    runTask(search().showUnsafeFiles());
    EXPECT_TRUE(search().searchResults().isEmpty());
    EXPECT_EQ(nosafeLines(), QStringList{QStringLiteral("[SEARCH] #nosafe → 0 file senza backup (0 con GPS)")});
    EXPECT_TRUE(scripts.isEmpty());
    // An empty result leaves the generation as it was, unlike a run that finds files, which raises
    // it by one.
    EXPECT_EQ(search().searchGeneration(), generation);
}

// With positions: the pins go to the page marked unsafe, and the map move that follows
// may neither replace the list nor start a place lookup still on its way.
TEST_F(UnsafeFilesTest, PinsGoToTheMapAndTheAreaFilterWaits)
{
    fixture();
    // The clock is not advanced again in this test, so the deadline checked below can be compared
    // exactly.
    clock.advance(5000);
    const qint64 generation = search().searchGeneration();
    runTask(search().showUnsafeFiles());
    ASSERT_EQ(scripts.size(), 1);
    // One pin, the keys in the page's order, never safe.
    EXPECT_TRUE(scripts[0].startsWith(
        QStringLiteral("setPins([{\"id\":\"h3\",\"lat\":45.1,\"lng\":9.2,\"name\":\"local.jpg\",\"date\":")))
        << scripts[0].toStdString();
    // Checked as a start and an end because the date between them is left open. The closing "}]"
    // right after one object also shows that h5 at 0, 0 got no pin.
    EXPECT_TRUE(scripts[0].endsWith(QStringLiteral(",\"copies\":1,\"isSafe\":false,\"hasPc\":true}]); fitPins();")))
        << scripts[0].toStdString();
    EXPECT_EQ(search().searchGeneration(), generation + 1);
    // The area filter is held off for 2200 ms counted from the moment the list was shown.
    EXPECT_EQ(controller->map().ignoreAreaFilterUntil(), std::optional<qint64>(clock.monotonicMs() + 2200));
    EXPECT_TRUE(controller->map()._suppressNextMapMove());
}

// Without positions the list takes the map panel's place.
TEST_F(UnsafeFilesTest, WithoutPositionsTheListReplacesTheMapPanel)
{
    fixture();
    // Removes the last usable position, that of h3, so the same five files are found but none can
    // be drawn.
    exec(QStringLiteral("UPDATE files SET lat = NULL, lng = NULL"));
    controller->map().setShowMapPanel(true);
    runTask(search().showUnsafeFiles());
    EXPECT_FALSE(controller->map().showMapPanel());
    EXPECT_TRUE(search().resultsOnMap());
    EXPECT_TRUE(scripts.isEmpty());
}

// Whichever of a search and the unsafe list started last owns the list.
TEST_F(UnsafeFilesTest, TheNewerOfSearchAndUnsafeListWins)
{
    fixture();
    auto held = std::make_shared<QPromise<void>>();
    held->start();
    int gated = 0;
    // Only the first query to reach the gate waits on the promise; later ones pass at once. The
    // lambda keeps its own share of the promise, while the counter is captured by reference so the
    // test can watch it.
    search().setQueryGate([&, held] { return waitOn(gated++ == 0 ? held->future() : QtFuture::makeReadyFuture()); });

    {
        SCOPED_TRACE("unsafe list held while a search completes");
        QCoro::Task<> nosafe = search().showUnsafeFiles();
        // The unsafe list must already be waiting in its query before the search starts; otherwise
        // it would not be clear which one is older.
        ASSERT_TRUE(spinUntil([&] { return gated == 1; }));
        const qint64 before = search().searchGeneration();
        runTask(search().runSearch(QStringLiteral("safe"), false));
        held->finish();
        runTask(std::move(nosafe));
        EXPECT_EQ(pinNames(search().searchResults()), QStringList{QStringLiteral("safe.jpg")});
        EXPECT_EQ(pinNames(controller->map().filteredPins()), QStringList{QStringLiteral("safe.jpg")});
        // The search alone accounts for the one step. The unsafe list resumes after it, sees that
        // it is outdated and must not raise the generation or touch the list.
        EXPECT_EQ(search().searchGeneration(), before + 1);
        EXPECT_EQ(nosafeLines().size(), 1); // it still logged what it found
    }
    {
        SCOPED_TRACE("search held while the unsafe list completes");
        // A finished promise can't hold anything back again, so the reversed case needs a new one,
        // and the counter returns to 0 so that the search is the query that waits.
        auto again = std::make_shared<QPromise<void>>();
        again->start();
        gated = 0;
        search().setQueryGate(
            [&, again] { return waitOn(gated++ == 0 ? again->future() : QtFuture::makeReadyFuture()); });
        QCoro::Task<> older = search().runSearch(QStringLiteral("safe"), false);
        ASSERT_TRUE(spinUntil([&] { return gated == 1; }));
        runTask(search().showUnsafeFiles());
        again->finish();
        runTask(std::move(older));
        // The five unsafe files remain. Had the late search written its result, the list would
        // hold safe.jpg alone.
        EXPECT_EQ(search().searchResults().size(), 5);
    }
}
