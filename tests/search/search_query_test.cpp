/*
 * Holds the catalogue search against a plainly written SQL statement that serves as the measure of
 * a right answer. The fixture fills a database in a temporary home, and most comparisons put one
 * request to the reference, to the search through its index and to the search through the tables,
 * then compare the rows in order. Setting up the index queues the files already there, and a
 * search that uses the index first takes in what is queued, so the count of pending changes shows
 * what each step left to do. The later tests write, restart, scan and rebuild, and check that
 * queue together with the answers.
 */
#include <QSet>
#include <QVariant>

#include <gtest/gtest.h>

#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "kit/temp_home.h"
#include "map/map_pins.h"
#include "safety/safety_rule.h"
#include "search/search_dictionary.h"
#include "search/search_fixture.h"
#include "search/search_index.h"
#include "search/search_query.h"
#include "search/search_statement.h"
#include "volumes/scan_writer.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The search statement as first written (LOWER, bare LIKE patterns, a path_hits table
// with dir(), four best-copy sub-selects), with the tie-breaks the rewrite fixes:
// lowest copy id, and the higher file id among equal capture times.
SearchStatement referenceStatement(const QStringList &texts, const SearchRequest &request)
{
    // The texts are wrapped without escaping, so the wildcards of LIKE stay active: "img_0001"
    // becomes "%img_0001%" and also finds imgX0001.jpg. MendedWildcardsAndCase relies on this
    // difference.
    QStringList patterns;
    for (const QString &t : texts)
        patterns << QLatin1Char('%') + t + QLatin1Char('%');
    // Arguments are bound by position, so they must be appended in the order in which the question
    // marks appear in the finished SQL: two for each text in path_hits, four home patterns, five
    // for each text in the WHERE clause, then the range and the media type. One text without range
    // or filter gives 2 + 4 + 5 = 11, and two texts give 4 + 4 + 10 = 18.
    SearchStatement out;
    QStringList pathHits;
    for (const QString &p : patterns) {
        pathHits << QStringLiteral("(LOWER(path) LIKE ? OR LOWER(dir(path)) LIKE ?)");
        out.args.emplace_back(p);
        out.args.emplace_back(p);
    }
    // Used four times, each time for another column of the best copy. The four sub-selects share
    // one filter and one order, and the copy id at the end leaves no ties, so they all pick the
    // same copy. Backup volumes come first, then roots that match the home pattern, then the
    // lowest id. The LEFT JOIN keeps copies whose volume row is missing; their is_backup is NULL
    // and falls into the ELSE branch.
    const QString best = QStringLiteral(
        "(SELECT %1 FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.file_id = mf.id AND fc.status "
        "IN (0,1)"
        " AND fc.path != '' AND fc.volume_id IS NOT NULL ORDER BY CASE WHEN fv.is_backup = 1 THEN 0 ELSE 1 END,"
        " CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END, fc.id LIMIT 1) as %2");
    // The count of copies is really a count of places: the distinct volume ids, plus one if some
    // copy has no volume. Copies on volumes 1, 1 and NULL give 1 + 1 = 2. For a file without
    // copies MAX gives NULL, which makes the sum NULL, and COALESCE turns it into 0.
    out.sql = QStringLiteral("WITH path_hits AS ( SELECT DISTINCT file_id FROM copies WHERE ")
        + pathHits.join(QStringLiteral(" OR "))
        + QStringLiteral(" ) SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description as"
                         " file_description, mf.media_type, ")
        + best.arg(QStringLiteral("fc.path"), QStringLiteral("path")) + QStringLiteral(", ")
        + best.arg(QStringLiteral("fv.scan_from"), QStringLiteral("scan_from")) + QStringLiteral(", ")
        + best.arg(QStringLiteral("fv.root_path"), QStringLiteral("root_path")) + QStringLiteral(", ")
        + best.arg(QStringLiteral("fc.volume_id"), QStringLiteral("best_vol_id"))
        + QStringLiteral(
            ", (SELECT dir(fc.path) FROM copies fc WHERE fc.file_id = mf.id LIMIT 1) as folder,"
            " COALESCE((SELECT COUNT(DISTINCT fc.volume_id) + MAX(CASE WHEN fc.volume_id IS NULL THEN 1 ELSE 0 END)"
            " FROM copies fc WHERE fc.file_id = mf.id), 0) as copies, (CASE WHEN ")
        + safeFileCondition()
        + QStringLiteral(
            " THEN 1 ELSE 0 END) as is_safe, (SELECT COALESCE( (SELECT s.value FROM settings s WHERE s.device_id ="
            " fc4.device_id AND s.key = 'device_name'), fc4.device_id, 'Dispositivo') || CASE WHEN dir(fc4.path) != ''"
            " AND dir(fc4.path) IS NOT NULL THEN ' › ' || dir(fc4.path) WHEN mf.media_type IN (0, 1) THEN ' › "
            "DCIM/Camera'"
            " ELSE '' END FROM copies fc4 WHERE fc4.file_id = mf.id AND fc4.path = '' ORDER BY fc4.id LIMIT 1) as"
            " mobile_name, (SELECT v.label FROM copies fc5 JOIN volumes v ON v.id = fc5.volume_id AND v.is_backup = 1"
            " WHERE fc5.file_id = mf.id LIMIT 1) as backup_label, COALESCE((SELECT GROUP_CONCAT(tag, '|') FROM tags"
            " WHERE file_id = mf.id), '') as tags FROM files mf WHERE (mf.id IN (SELECT file_id FROM path_hits)");
    // One for each use of the best-copy sub-select. They stand after the path_hits arguments and
    // before those of the WHERE clause.
    for (int i = 0; i < 4; ++i)
        out.args.emplace_back(request.homePattern);
    // The five marks are name, description, tag, copy path and volume label. The texts are
    // alternatives, so a file matching one of them in one of these places is enough.
    for (const QString &p : patterns) {
        out.sql += QStringLiteral(
            " OR LOWER(mf.name) LIKE ? OR LOWER(mf.description) LIKE ? OR EXISTS (SELECT 1 FROM tags ft WHERE "
            "ft.file_id ="
            " mf.id AND LOWER(ft.tag) LIKE ?) OR EXISTS (SELECT 1 FROM copies fca WHERE fca.file_id = mf.id AND"
            " LOWER(fca.path) LIKE ?) OR EXISTS (SELECT 1 FROM copies fcl JOIN volumes vl ON vl.id = fcl.volume_id "
            "WHERE"
            " fcl.file_id = mf.id AND LOWER(vl.label) LIKE ?)");
        for (int i = 0; i < 5; ++i)
            out.args.emplace_back(p);
    }
    // The range is half open: a file taken exactly at its end is left out. It is one more
    // alternative beside the texts, so a query such as "2019" finds files of that year as well as
    // files with 2019 in a name or path.
    if (request.range) {
        out.sql += QStringLiteral(" OR (mf.created_at >= ? AND mf.created_at < ?)");
        out.args.emplace_back(request.range->start);
        out.args.emplace_back(request.range->end);
    }
    // Closes the bracket opened before the path_hits test. Without it the media filter below would
    // bind to the last alternative only, and other kinds would come in through the earlier ones.
    out.sql += QLatin1Char(')');
    if (request.mediaType) {
        out.sql += QStringLiteral(" AND mf.media_type = ?");
        out.args.emplace_back(qint64(*request.mediaType));
    }
    out.sql += QStringLiteral(" ORDER BY mf.created_at DESC, mf.id DESC");
    return out;
}

// A catalogue holding the search fixture, with its index set up and filled.
class SearchQueryTest : public TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        db = std::make_shared<CatalogueDatabase>();
        // The rows go in before the index and its triggers exist, so it is the later set-up that
        // has to queue them.
        for (const QString &sql : searchFixtureStatements())
            runTask(executeSql(*db, sql));
    }
    void TearDown() override
    {
        runTask(closeCatalogueDatabase(*db));
        db.reset();
    }

    // Runs a job on the database's worker connection and waits for its result, whose type is taken
    // from the job itself. Since the caller waits, a job may refer to the caller's objects. It is
    // stored in a std::function, so whatever it captures must be copyable.
    template<typename F>
    auto onWorker(F job)
    {
        using T = std::invoke_result_t<F, SqliteConnection &>;
        return runTask(db->runOnWorker<T>(std::function<T(SqliteConnection &)>(std::move(job))));
    }
    void setUpIndex()
    {
        onWorker([](SqliteConnection &c) { setUpSearchIndex(c); });
    }
    // Counts files that wait to be indexed, not writes: a file written twice before the next
    // refresh is one.
    qint64 pending()
    {
        return onWorker([](SqliteConnection &c) { return pendingSearchChanges(c, 1'000'000); });
    }

    // The reference's rows as the search shows them.
    static QList<MapPin> pinsOf(const std::vector<ResultRow> &rows)
    {
        // Columns that are NULL become the pin's plain values: 0.0 for a coordinate, an empty
        // text, 0 for a size. A missing media type is passed on as -1, so it is not mistaken for
        // type 0.
        QList<MapPin> out;
        for (const ResultRow &row : rows) {
            MapPin pin;
            pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
            pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
            pin.lat = readOptionalColumn<double>(row, u"lat").value_or(0.0);
            pin.lng = readOptionalColumn<double>(row, u"lng").value_or(0.0);
            // A time of zero or below is treated like a missing one and leaves the field unset.
            // Such a file still has its place in the order, which comes from the stored value and
            // not from the pin.
            if (const auto created = readOptionalColumn<qint64>(row, u"created_at"); created && *created >= 1)
                pin.createdAt = *created;
            pin.bestVolumeId = readOptionalColumn<qint64>(row, u"best_vol_id");
            pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
            pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
            pin.isSafe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
            pin.mobileName = readOptionalColumn<QString>(row, u"mobile_name");
            pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
            pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
            pin.mediaKind = mediaKindText(readOptionalColumn<qint64>(row, u"media_type").value_or(-1));
            // Splitting an empty text would give a list with one empty tag, hence the test. The
            // separator is not escaped, so a tag "a|b" reads back as two tags; the search is
            // expected to do the same.
            if (const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString()); !tags.isEmpty())
                pin.tags = tags.split(QLatin1Char('|'));
            out << pin;
        }
        return out;
    }
    // The search's pins with their paths as stored.
    static QList<MapPin> asStored(QList<MapPin> pins)
    {
        // A search leaves the paths to be resolved in a second step. Handing back the stored path
        // here keeps volumes and mount points out of the comparison, since the reference reports
        // paths as stored too.
        resolveSearchPaths(pins, [](const QString &path, const auto &, const auto &, auto) { return path; });
        return pins;
    }
    SearchRequest request(const QStringList &texts, std::optional<int> mediaType = std::nullopt)
    {
        // Only the first text is tried as a date, so the list must not be empty and the text as
        // typed must stand in front of its variants. The home pattern matches any root path that
        // begins with a slash.
        SearchRequest r;
        r.texts = texts;
        r.range = parseDateQuery(texts.front());
        r.mediaType = mediaType;
        r.homePattern = QStringLiteral("/%");
        return r;
    }
    QList<MapPin> reference(const SearchRequest &r)
    {
        const SearchStatement s = referenceStatement(r.texts, r);
        return pinsOf(onWorker([s](SqliteConnection &c) { return c.select(s.sql, s.args); }));
    }
    // Passing false for indexReady sends the search to the tables even when the index is there, so
    // both ways can be compared on the same data. Passing true is only a permission: the search
    // may still turn to the tables, and usedIndex tells which way it went.
    QList<MapPin> search(const SearchRequest &r, bool indexReady, bool *usedIndex = nullptr)
    {
        const SearchQueryOutcome out
            = onWorker([r, indexReady](SqliteConnection &c) { return searchCatalogue(c, r, indexReady); });
        if (usedIndex)
            *usedIndex = out.usedIndex;
        return asStored(out.pins);
    }
    // The dictionary built from the fixture as the extended mode builds it.
    SearchDictionary dictionary()
    {
        // Gathers the texts in one worker job, then builds the dictionary on the calling thread.
        // The folders come from dir(), a function SQLite itself does not have, so this query needs
        // the catalogue's own connection.
        const QStringList texts = onWorker([](SqliteConnection &c) {
            QStringList out;
            for (const char *sql : {"SELECT name, description FROM files", "SELECT DISTINCT tag FROM tags",
                     "SELECT label FROM volumes", "SELECT DISTINCT dir(path) AS d FROM copies WHERE path != ''"}) {
                for (const ResultRow &row : c.select(QString::fromLatin1(sql))) {
                    // A NULL, such as a missing description, is handed on as an empty text.
                    for (const SqlValue &v : row.values())
                        out << (v.isText() ? v.text() : QString());
                }
            }
            return out;
        });
        SearchDictionary d;
        for (const QString &t : texts)
            d.addToSearchDictionary(t);
        return d;
    }

    std::shared_ptr<CatalogueDatabase> db;
};

} // namespace

// Through the index and through the tables, every query gives the reference's rows and
// fields, in both modes; only the mended cases differ, and as mended.
TEST_F(SearchQueryTest, IndexAndFallbackGiveTheReferenceRows)
{
    setUpIndex();
    // Set-up alone has indexed nothing yet: the twelve fixture files are all waiting, and the
    // first search through the index has to take them in.
    ASSERT_EQ(pending(), 12);
    const SearchDictionary dict = dictionary();
    // The list mixes lengths from a single letter upwards with dates, path separators, quotes, a
    // trailing space and a line break, so that both short queries and those with special
    // characters are held against the reference.
    const QStringList queries = {
        QStringLiteral("r"),
        QStringLiteral("ro"),
        QStringLiteral("rom"),
        QStringLiteral("roma"),
        QStringLiteral("roma "),
        QStringLiteral("2019"),
        QStringLiteral("13/05/2020"),
        QStringLiteral("2019-2020"),
        QStringLiteral("foto/2019"),
        QStringLiteral("\\estate\\"),
        QStringLiteral("estate"),
        QStringLiteral("backup"),
        QStringLiteral("archivio"),
        QStringLiteral("perche"),
        QStringLiteral("vacanze \"estive\""),
        QStringLiteral("\"e"),
        QStringLiteral("ricevuta\nroma"),
        QStringLiteral("gone"),
        QStringLiteral("jpg"),
        QStringLiteral("ferie"),
        QStringLiteral("mare"),
        QStringLiteral("a."),
    };
    for (const bool extended : {false, true}) {
        for (const QString &q : queries) {
            SCOPED_TRACE((extended ? "extended: " : "exact: ") + q.toStdString());
            QStringList texts{q.toLower()};
            // Variants are appended, never put in front, because request() reads the date from the
            // first text.
            if (extended)
                texts += expandSearchQuery(dict, q.toLower());
            const SearchRequest r = request(texts);
            const QStringList expected = pinLines(reference(r));
            bool usedIndex = false;
            EXPECT_EQ(pinLines(search(r, true, &usedIndex)), expected);
            // Indexed texts are joined by line breaks, so a query holding one could match across
            // the end of one text and the start of the next. Such a query has to go to the tables.
            EXPECT_EQ(usedIndex, !q.contains(QLatin1Char('\n')));
            EXPECT_EQ(pinLines(search(r, false)), expected);
        }
    }
    // The extended mode found the accented form.
    EXPECT_TRUE(expandSearchQuery(dict, QStringLiteral("perche")).contains(QStringLiteral("perché")));
}

// A first page is the newest matches exactly as the whole answer starts, with the count
// of all of them, through the index and through the tables, with and without the media
// filter, ties in capture time and missing times included; a page larger than the
// answer is the whole answer.
TEST_F(SearchQueryTest, FirstPageStartsTheWholeAnswer)
{
    // Seven hundred files, half of them of type 1. Every ninth has no capture time, and the others
    // share fifty times, twelve or thirteen files to each. A page therefore cannot be cut by time
    // alone: the file id has to settle which of the tied files come first.
    onWorker([](SqliteConnection &c) {
        for (int i = 0; i < 700; ++i) {
            const qint64 id = c.execute(QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at) "
                                                       "VALUES (?, ?, 1, ?, ?)"),
                                   {QStringLiteral("page%1").arg(i, 16, 10, QLatin1Char('0')),
                                       QStringLiteral("pagina_%1.jpg").arg(i), qint64(i % 2),
                                       i % 9 == 0 ? SqlValue() : SqlValue(qint64(1'600'000'000'000 + (i % 50) * 1000))})
                                   .lastInsertId;
            c.execute(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                     "VALUES (?, 'd', ?, 1, 1)"),
                {id, QStringLiteral("Pagine/pagina_%1.jpg").arg(i)});
        }
    });
    setUpIndex();
    for (const bool indexReady : {true, false}) {
        for (const std::optional<int> media : {std::optional<int>(), std::optional<int>(1)}) {
            SCOPED_TRACE(indexReady ? "index" : "tables");
            SCOPED_TRACE(media ? "videos" : "any kind");
            SearchRequest r = request({QStringLiteral("pagina")}, media);
            // Taken before firstPage is set, so this is the complete answer that both pages are
            // measured against.
            const QStringList whole = pinLines(search(r, indexReady));
            ASSERT_EQ(whole.size(), media ? 350 : 700);
            r.firstPage = 200;
            const SearchQueryOutcome page
                = onWorker([r, indexReady](SqliteConnection &c) { return searchCatalogue(c, r, indexReady); });
            // The count covers all matches although only a page of them is returned: without the
            // filter it is 700 beside 200 pins.
            EXPECT_EQ(page.matches, whole.size());
            EXPECT_EQ(pinLines(asStored(page.pins)), whole.mid(0, 200));
            // More than the 700 or 350 matches there are, so nothing may be cut off or padded.
            r.firstPage = 1000;
            const SearchQueryOutcome all
                = onWorker([r, indexReady](SqliteConnection &c) { return searchCatalogue(c, r, indexReady); });
            EXPECT_EQ(all.matches, whole.size());
            EXPECT_EQ(pinLines(asStored(all.pins)), whole);
        }
    }
}

// "%" and "_" match themselves and non-ASCII letters fold, through the index and the tables.
TEST_F(SearchQueryTest, MendedWildcardsAndCase)
{
    setUpIndex();
    // The reference column holds what the plain statement finds and the mended column what the
    // search must find. For "100%" the pattern is "%100%%", which also fits "report 1000.pdf". For
    // "été" the reference finds nothing, as SQLite's LOWER and LIKE fold ASCII letters only. The
    // backslash row shows that it stays an ordinary character in both.
    const struct {
        const char *name;
        const char *query;
        QStringList reference;
        QStringList mended;
    } rows[] = {
        {"underscore", "img_0001", {QStringLiteral("IMG_0001.JPG"), QStringLiteral("imgX0001.jpg")},
            {QStringLiteral("IMG_0001.JPG")}},
        {"percent", "100%", {QStringLiteral("video.mp4"), QStringLiteral("report 1000.pdf")},
            {QStringLiteral("video.mp4")}},
        {"accented capitals", "été", {}, {QStringLiteral("a.jpg"), QStringLiteral("ÉTÉ.jpg")}},
        {"backslash", "\\img", {QStringLiteral("IMG_0001.JPG")}, {QStringLiteral("IMG_0001.JPG")}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const SearchRequest r = request({QString::fromUtf8(row.query)});
        EXPECT_EQ(pinNames(reference(r)), row.reference);
        EXPECT_EQ(pinNames(search(r, true)), row.mended);
        EXPECT_EQ(pinNames(search(r, false)), row.mended);
    }
}

// The sixteen fields of one row: best copy on the backup with the lowest copy id, the
// phone's name from its setting, places, tags; the media filter keeps only its kind.
TEST_F(SearchQueryTest, RowFieldsAndMediaFilter)
{
    setUpIndex();
    const QList<MapPin> imgs = search(request({QStringLiteral("imgx")}), true);
    ASSERT_EQ(imgs.size(), 1);
    EXPECT_EQ(imgs[0].bestVolumeId, 1); // both copies on backups: the lower copy id wins
    EXPECT_EQ(imgs[0].copies, 2);
    EXPECT_TRUE(imgs[0].isSafe);
    EXPECT_FALSE(imgs[0].createdAt);
    // A copy on a phone is stored without a path. The pin's path therefore stays empty, and only
    // mobileName says where the file is: the device, then the camera folder for photos and videos.
    const QList<MapPin> phone = search(request({QStringLiteral("phone")}), true);
    ASSERT_EQ(phone.size(), 1);
    EXPECT_EQ(phone[0].mobileName, QStringLiteral("Pixel di Anna › DCIM/Camera"));
    EXPECT_EQ(phone[0].path, QString());
    const QList<MapPin> video = search(request({QStringLiteral("video.mp4")}), true);
    ASSERT_EQ(video.size(), 1);
    // This device has no name among the settings, so its id stands in.
    EXPECT_EQ(video[0].mobileName, QStringLiteral("phone-2 › DCIM/Camera"));
    EXPECT_EQ(video[0].copies, 2);
    EXPECT_EQ(video[0].mediaKind, QStringLiteral("video"));
    const QList<MapPin> gone = search(request({QStringLiteral("gone")}), true);
    ASSERT_EQ(gone.size(), 1);
    EXPECT_EQ(gone[0].path, QString()); // no present copy on a volume
    const QList<MapPin> tagged = search(request({QStringLiteral("ferie")}), true);
    ASSERT_EQ(tagged.size(), 1);
    EXPECT_EQ(tagged[0].tags, (QStringList{QStringLiteral("ferie"), QStringLiteral("Été")}));

    // Only videos, also for a date.
    EXPECT_EQ(pinNames(search(request({QStringLiteral("2019")}, 1), true)), QStringList{QStringLiteral("perché.mov")});
    EXPECT_EQ(pinNames(search(request({QStringLiteral("2019")}, 1), false)), QStringList{QStringLiteral("perché.mov")});
}

// Copies whose paths and phone names hold separators, phones without a name, dangling
// volumes, files without copies and tags holding "|" or nothing read back as the
// reference gives them.
TEST_F(SearchQueryTest, UnusualCopiesReadAsTheReference)
{
    // File 30 has commas and spaces in its paths and device ids, which would upset a reader that
    // splits joined copies at them, and a phone whose name setting is NULL. File 31 is neither
    // photo nor video, so it gets no camera folder. File 32 has no copies and no media type.
    for (const char *sql : {
             "INSERT INTO files (id, hash, name, media_type, created_at) VALUES (30, 'h30', 'odd 1.jpg', 0, 30),"
             " (31, 'h31', 'odd 2.pdf', 3, 31), (32, 'h32', 'odd 3.jpg', NULL, 32), (33, 'h33', 'odd 4.jpg', 1, 33)",
             "INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES"
             " (40, 30, 'casa', 'Foto, estate/a b,c - 1.jpg', 1, 4), (41, 30, 'x', 'Foto, estate/a b,c - 1.jpg', 0, 9),"
             " (42, 30, 'tel, 1 2', '', 1, NULL), (43, 30, 'nessuno', '', 1, NULL),"
             " (44, 31, '', '', 0, NULL), (45, 31, 'ar', 'odd 2.pdf', 2, 3), (46, 31, 'casa', 'odd 2.pdf', 1, NULL),"
             " (47, 33, 'x', 'dove/odd 4.jpg', 1, 9), (48, 33, 'y', 'altro/odd 4.jpg', 0, 8)",
             "INSERT INTO settings (device_id, key, value) VALUES ('tel, 1 2', 'device_name', 'Tel, di Anna'),"
             " ('nessuno', 'device_name', NULL)",
             "INSERT INTO tags (file_id, tag) VALUES (30, 'a|b'), (30, ''), (30, 'Z'), (30, 'b'), (33, 5)",
         })
        runTask(executeSql(*db, QString::fromLatin1(sql)));
    setUpIndex();
    const SearchRequest r = request({QStringLiteral("odd")});
    const QStringList expected = pinLines(reference(r));
    // Makes sure the odd rows are really found; two empty lists would compare equal and prove
    // nothing.
    ASSERT_EQ(expected.size(), 4);
    EXPECT_EQ(pinLines(search(r, true)), expected);
    EXPECT_EQ(pinLines(search(r, false)), expected);
}

// The places and the safety verdict come from the one read of each file's copies: they
// equal the reference's COUNT(DISTINCT) and safeFileCondition() for deleted copies,
// copies without a volume, dangling volumes and volume ids SQLite stores as text or real.
TEST_F(SearchQueryTest, PlacesAndSafetyAsTheReference)
{
    // Places count deleted copies too, while the verdict looks at what is still there. As the rows
    // show, it takes a copy on a backup volume that is not deleted and a second place that is not
    // deleted either. With volume 1 deleted and volumes 3 and 4 present there are three places,
    // yet the file is not safe.
    const struct {
        const char *copies; // "(device, status, volume_id)" rows
        int places;
        bool safe;
    } rows[] = {
        {"('a', 0, 1)", 1, false},
        {"('a', 0, 1), ('b', 1, 3)", 2, true},
        {"('a', 2, 1), ('b', 1, 3), ('c', 1, 4)", 3, false}, // the backup copy is deleted
        {"('a', 0, 1), ('b', 2, 3)", 2, false}, // the second place is deleted
        {"('a', 0, 1), ('b', 1, NULL)", 2, true}, // no volume counts as a place
        {"('a', 0, 1), ('b', 0, 1)", 1, false}, // one volume twice
        {"('a', 0, 1), ('b', 0, 2)", 2, true},
        {"('a', 0, 9), ('b', 1, 3)", 2, false}, // a dangling volume is no backup
        {"('a', 0, 1), ('b', 1, 9)", 2, true},
        {"('a', 0, 1), ('b', 1, 'x')", 2, true},
        {"('a', 0, 'x'), ('b', 1, 3)", 2, false}, // text never joins a volume row
        {"('a', 0, 1), ('b', 1, 3.5)", 2, true},
        {"('a', 0, 3.5), ('b', 1, 3)", 2, false},
        {"('a', 0, '1'), ('b', 0, 1.0)", 1, false}, // both stored as the integer 1
        {"('a', 0, '1'), ('b', 1, 3)", 2, true},
        {"('a', 'gone', 1), ('b', 1, 3)", 2, true}, // a text status is not 2
        {"('a', 0, 'x'), ('b', 1, 'x'), ('c', 0, 1)", 2, true},
        {"", 0, false},
    };
    int id = 100;
    for (const auto &row : rows) {
        // The id also serves as the capture time, so later rows are newer and the search lists
        // them first.
        ++id;
        runTask(executeSql(*db,
            QStringLiteral("INSERT INTO files (id, hash, name, created_at) VALUES (%1, 'h%1', 'posto %1.jpg', %1)")
                .arg(id)));
        // The last row has no copies, and an INSERT with nothing after VALUES would be a syntax
        // error.
        if (*row.copies) {
            QString values = QString::fromLatin1(row.copies);
            // Puts the file id and a path in front of each device: "('a', 0, 1)" becomes "(101,
            // 'x/posto.jpg', 'a', 0, 1)". Only a bracket directly followed by a quote is replaced,
            // so each row in the table has to begin with a quoted device.
            values.replace(QStringLiteral("('"), QStringLiteral("(%1, 'x/posto.jpg', '").arg(id));
            runTask(executeSql(*db,
                QStringLiteral("INSERT INTO copies (file_id, path, device_id, status, volume_id) VALUES ") + values));
        }
    }
    setUpIndex();
    const SearchRequest r = request({QStringLiteral("posto")});
    const QList<MapPin> expected = reference(r);
    // One pin for each row, which the lookup by position further down depends on.
    ASSERT_EQ(expected.size(), qsizetype(std::size(rows)));
    const QList<MapPin> found = search(r, true);
    EXPECT_EQ(pinLines(found), pinLines(expected));
    EXPECT_EQ(pinLines(search(r, false)), pinLines(expected));
    // Newest first: the last row is the first pin.
    for (size_t i = 0; i < std::size(rows) && qsizetype(i) < found.size(); ++i) {
        SCOPED_TRACE(rows[i].copies);
        // The pins run against the table: with eighteen rows, row 0 is pin 17 and row 17 is pin 0.
        // The values written by hand are checked besides the reference, so an error shared by both
        // statements would still show.
        const MapPin &pin = found[found.size() - 1 - qsizetype(i)];
        EXPECT_EQ(pin.copies, rows[i].places);
        EXPECT_EQ(pin.isSafe, rows[i].safe);
    }
}

// The order shown is SQLite's for any stored capture time: NULL last, numbers by value
// (an integer beyond a double's precision against a real), then text and blobs by their
// bytes, higher first; equal times by the higher file id.
TEST_F(SearchQueryTest, OrderAsTheReferenceForAnyCaptureTime)
{
    // By file number the order is 14, 6, 11, 5, 12, 8, 9, 10, 3, 4, 2, 15, 7, 13, 1. Files 9 and
    // 10 are the delicate pair: 9007199254740993 has no exact double, and rounded it would equal
    // the time of file 10, which would then come first by its higher id.
    runTask(executeSql(*db,
        QStringLiteral(
            "INSERT INTO files (id, hash, name, created_at) VALUES"
            " (201, 'o1', 'ordine 1.jpg', NULL), (202, 'o2', 'ordine 2.jpg', 5), (203, 'o3', 'ordine 3.jpg', 5.5),"
            " (204, 'o4', 'ordine 4.jpg', 5), (205, 'o5', 'ordine 5.jpg', 'abc'), (206, 'o6', 'ordine 6.jpg', x'00'),"
            " (207, 'o7', 'ordine 7.jpg', -3), (208, 'o8', 'ordine 8.jpg', 1e300),"
            " (209, 'o9', 'ordine 9.jpg', 9007199254740993), (210, 'o10', 'ordine 10.jpg', 9007199254740992.0),"
            " (211, 'o11', 'ordine 11.jpg', 'abd'), (212, 'o12', 'ordine 12.jpg', 'ab'), (213, 'o13', 'ordine 13.jpg', "
            "NULL),"
            " (214, 'o14', 'ordine 14.jpg', x'0000'), (215, 'o15', 'ordine 15.jpg', -2.5)")));
    setUpIndex();
    const SearchRequest r = request({QStringLiteral("ordine")});
    QStringList expected;
    // The expected order is asked of SQLite itself and not written out, so it follows the
    // database's own comparison of mixed types.
    for (const ResultRow &row : onWorker([](SqliteConnection &c) {
             return c.select(
                 QStringLiteral("SELECT name FROM files WHERE name LIKE 'ordine%' ORDER BY created_at DESC, id DESC"));
         }))
        expected << row.values().front().text();
    ASSERT_EQ(expected.size(), 15);
    EXPECT_EQ(expected.front(), QStringLiteral("ordine 14.jpg"));
    EXPECT_EQ(pinNames(search(r, true)), expected);
    EXPECT_EQ(pinNames(search(r, false)), expected);
}

// Every kind of change shows at the next search, also when a plain connection made it.
TEST_F(SearchQueryTest, ChangesShowAtTheNextSearch)
{
    setUpIndex();
    // A second connection to the same file, without the catalogue's own set-up. The queue must
    // fill through the triggers stored in the database, whoever writes.
    PlainConnection plain(home.supportFolder() + QStringLiteral("/corvanta.db"));
    auto names = [&](const char *q) {
        bool usedIndex = false;
        const QStringList found = pinNames(search(request({QString::fromUtf8(q)}), true, &usedIndex));
        // Without this check a fallback to the tables would give the right names too and hide a
        // change that the index had missed.
        EXPECT_TRUE(usedIndex);
        return found;
    };
    // The rows run in order and build on each other: file 20 is added and then deleted, and copy
    // 11 gets its new path before it moves to file 6. An empty list means that the old text must
    // be gone from the index as well.
    const struct {
        const char *name;
        const char *write;
        const char *query;
        QStringList expected;
    } rows[] = {
        {"file added", "INSERT INTO files (id, hash, name, created_at) VALUES (20, 'h20', 'nuovo.jpg', 5)", "nuovo",
            {QStringLiteral("nuovo.jpg")}},
        {"file deleted", "DELETE FROM files WHERE id = 20", "nuovo", {}},
        {"tag added", "INSERT INTO tags (file_id, tag) VALUES (6, 'Tasse')", "tasse",
            {QStringLiteral("report 1000.pdf")}},
        {"tag deleted", "DELETE FROM tags WHERE file_id = 6", "tasse", {}},
        {"description edited", "UPDATE files SET description = 'Conto Luce' WHERE id = 9", "luce",
            {QStringLiteral("phone.jpg")}},
        {"copy deleted", "DELETE FROM copies WHERE id = 3", "pictures", {}},
        {"copy moved", "UPDATE copies SET path = 'Altrove/scan.tiff' WHERE id = 11", "altrove",
            {QStringLiteral("scan.tiff")}},
        {"copy moved to another file", "UPDATE copies SET file_id = 6 WHERE id = 11", "altrove",
            {QStringLiteral("report 1000.pdf")}},
        {"volume renamed", "UPDATE volumes SET label = 'Disco Nero' WHERE id = 2", "nero",
            {QStringLiteral("a.jpg"), QStringLiteral("imgX0001.jpg")}},
        {"file renamed", "UPDATE files SET name = 'zebra.jpg' WHERE id = 11", "zebra", {QStringLiteral("zebra.jpg")}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(plain.exec(QString::fromUtf8(row.write)), QString());
        EXPECT_EQ(names(row.query), row.expected);
    }
    // Each search took in the change made just before it, so none is left.
    EXPECT_EQ(pending(), 0);
}

// A write committed just before the program ended shows after the next start, without
// a new fill of the whole index.
TEST_F(SearchQueryTest, ACommittedWriteSurvivesARestart)
{
    setUpIndex();
    // This search empties the queue, so that whatever is pending after the restart comes from the
    // one write below.
    search(request({QStringLiteral("roma")}), true);
    ASSERT_EQ(pending(), 0);
    runTask(closeCatalogueDatabase(*db));
    {
        // The inner block closes this connection before the catalogue is opened again.
        PlainConnection plain(home.supportFolder() + QStringLiteral("/corvanta.db"));
        ASSERT_EQ(plain.exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (30, 'h30', 'ultimo.jpg')")),
            QString());
    }
    db = std::make_shared<CatalogueDatabase>();
    setUpIndex();
    // One, not thirteen: the set-up found its index in the right format and kept it, and the
    // trigger had stored the change together with the write.
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(pinNames(search(request({QStringLiteral("ultimo")}), true)), QStringList{QStringLiteral("ultimo.jpg")});
}

// Set-up twice leaves one of each; another format rebuilds the index from every file.
TEST_F(SearchQueryTest, SetUpIsIdempotentAndRebuildsAnotherFormat)
{
    // Lists every object in the schema with its type, sorted, so that a second copy or a changed
    // set after another set-up shows as a difference.
    auto schema = [this] {
        return onWorker([](SqliteConnection &c) {
            QStringList out;
            for (const ResultRow &row :
                c.select(QStringLiteral("SELECT type || ' ' || name FROM sqlite_master ORDER BY 1")))
                out << row.values()[0].text();
            return out;
        });
    };
    setUpIndex();
    const QStringList once = schema();
    setUpIndex();
    EXPECT_EQ(schema(), once);
    QStringList objects;
    // Drops the type in front: "table search_index" becomes "search_index".
    for (const QString &entry : once)
        objects << entry.section(QLatin1Char(' '), 1);
    for (const char *name :
        {"search_index", "search_changes", "search_meta", "search_files_insert", "search_files_delete",
            "search_files_update", "search_copies_insert", "search_copies_delete", "search_copies_update",
            "search_tags_insert", "search_tags_delete", "search_tags_update", "copies_volume_path", "files_created_at"})
        EXPECT_TRUE(objects.contains(QString::fromLatin1(name))) << name;
    // Returns how many files were taken in. The limit of 100 is above the twelve waiting, so one
    // call empties the queue.
    EXPECT_EQ(onWorker([](SqliteConnection &c) { return refreshSearchIndex(c, 100); }), 12);
    EXPECT_EQ(pending(), 0);

    // Stands for an index written in another format. No file has changed, so the twelve pending
    // after the next set-up come from the rebuild alone.
    runTask(executeSql(*db, QStringLiteral("UPDATE search_meta SET value = '0:0' WHERE key = 'format'")));
    setUpIndex();
    EXPECT_EQ(pending(), 12);
    EXPECT_EQ(pinNames(search(request({QStringLiteral("ferie")}), true)), QStringList{QStringLiteral("a.jpg")});
    const QString format
        = runTask(firstRowOf(customSelect(*db, QStringLiteral("SELECT value FROM search_meta WHERE key = 'format'"))))
              .values()[0]
              .text();
    // The current format must be written back, or each later set-up would start the rebuild again.
    EXPECT_EQ(format, searchIndexFormat());
}

// A scan that writes a file whose change is still waiting (the same photos on a second
// disk, a file met twice) keeps its batch: an upsert's update runs the triggers under its
// own abort policy. A catalogue made with the older triggers gets the new ones.
TEST_F(SearchQueryTest, RewritingAFileWithAChangeWaitingKeepsTheBatch)
{
    // Created before the set-up and under the name the set-up uses, so merely adding triggers that
    // are absent would leave this one in place.
    runTask(executeSql(*db,
        QStringLiteral("CREATE TRIGGER search_files_update AFTER UPDATE OF name, description ON files BEGIN "
                       "INSERT OR IGNORE INTO search_changes (file_id) VALUES (NEW.id); END")));
    setUpIndex();
    // Empties the queue, so that the counts below contain only what the scans wrote.
    EXPECT_EQ(onWorker([](SqliteConnection &c) { return refreshSearchIndex(c, 100); }), 12);
    const auto scanned = [](const char *hash, const char *name, const char *path) {
        return ScannedFile{QString::fromLatin1(hash), QString::fromLatin1(name), QString::fromLatin1(path),
            QStringLiteral("photo"), 10, 1000, std::nullopt, std::nullopt};
    };
    const CopyTarget disk{QStringLiteral("9"), 1, 9, {}};
    runTask(writeScannedBatch(*db, {scanned("n1", "nuovo.jpg", "a/nuovo.jpg")}, disk));
    ASSERT_EQ(pending(), 1);
    // The waiting file again, twice in one batch, beside a new one.
    runTask(writeScannedBatch(*db,
        {scanned("n1", "nuovo2.jpg", "b/nuovo.jpg"), scanned("n2", "altro.jpg", "altro.jpg"),
            scanned("n1", "nuovo3.jpg", "c/nuovo.jpg")},
        disk));
    // The first file still waits once, despite two more writes, and the second has joined it.
    EXPECT_EQ(pending(), 2);
    const auto names = runTask(selectRows(customSelect(*db,
        QStringLiteral("SELECT f.name || ' ' || COUNT(c.id) FROM files f JOIN copies c ON c.file_id = f.id "
                       "WHERE f.hash IN ('n1', 'n2') GROUP BY f.id ORDER BY f.hash"))));
    ASSERT_EQ(names.size(), 2u);
    // The last name met wins, and the three paths a, b and c are all kept as copies, so no part of
    // the second batch was lost.
    EXPECT_EQ(names[0].values()[0].text(), QStringLiteral("nuovo3.jpg 3"));
    EXPECT_EQ(names[1].values()[0].text(), QStringLiteral("altro.jpg 1"));
    EXPECT_EQ(pinNames(search(request({QStringLiteral("nuovo3")}), true)), QStringList{QStringLiteral("nuovo3.jpg")});
}

// With more changes pending than a search takes on, it reads the tables and still answers rightly.
TEST_F(SearchQueryTest, ManyPendingChangesTakeTheTables)
{
    setUpIndex();
    // The numbers 100 to 1200 make 1101 files. With the twelve of the fixture, 1113 changes are
    // waiting when the search starts.
    runTask(executeSql(*db,
        QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)"
                       " INSERT INTO files (id, hash, name) SELECT i, 'x' || i, 'massa ' || i || '.jpg' FROM n")));
    const SearchQueryOutcome out = onWorker(
        [this](SqliteConnection &c) { return searchCatalogue(c, request({QStringLiteral("massa 12")}), true); });
    // The outcome names the reason too, which sets this case apart from a query that the index
    // cannot answer.
    EXPECT_FALSE(out.usedIndex);
    EXPECT_TRUE(out.tooManyPending);
    EXPECT_EQ(out.pins.size(), 11); // 120 to 129 and 1200
}

// The indexed text: folded, empties and contained texts left out, joined by line breaks.
TEST(SearchIndexTextTest, LeavesOutContainedTexts)
{
    // Folded, the name "roma.jpg" and the tag "roma" are both part of "foto/roma.jpg", so only the
    // path is kept: a search for a piece of the shorter texts still hits it. The accented tag is
    // contained in nothing else and gets its own line, in small letters.
    EXPECT_EQ(
        searchIndexText(QStringLiteral("Roma.JPG"), QStringLiteral(""), {QStringLiteral("roma"), QStringLiteral("Été")},
            {QStringLiteral("Foto/Roma.jpg"), QStringLiteral("")}),
        QStringLiteral("foto/roma.jpg\nété"));
}
