/*
 * Tests the location browser: the levels it lists, its counts, the order of overlapping loads,
 * sorting and its texts. Most tests write rows with SQL, set a path on the home controller, drive
 * the load to its end and read the entries back from the controller. Because the controller keeps
 * path, rows, sort key and count between steps, the order of steps within a test matters. The
 * randomised test calls the level loader directly and compares it with a slow reference written
 * here, which splits rows into folders and files in plain C++.
 */
#include <QRandomGenerator>

#include <algorithm>

#include <gtest/gtest.h>

#include "catalogue/sqlite_connection.h"
#include "safety/safety_rule.h"
#include "shell/browser_fixture.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

class LocationBrowserTest : public BrowserTest {
protected:
    // Volume 1 (listed, whole disk) holds the nine copies of the browser's example; a.jpg
    // is also on backup volume 2 (safe); volume 2 has no scan folder.
    void fillExample()
    {
        // Volume 2 has a NULL scan_from and is_backup 1, so it can make a file safe although no
        // test here opens it as a level.
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                            " (1, 'Foto', '/', '/', 0), (2, 'Backup', '/', NULL, 1)"));
        // The names are near misses of one another. "2020_01" and "2020-01" begin like "2020", "_"
        // is a wildcard in SQL LIKE, and "Photos" and "photos" differ only in case, so a loose
        // prefix match would put files into the wrong folder.
        const QStringList paths = {QStringLiteral("2020/a.jpg"), QStringLiteral("2020/b.jpg"),
            QStringLiteral("2021/x/c.jpg"), QStringLiteral("d.jpg"), QString(), QStringLiteral("2020_01/e.jpg"),
            QStringLiteral("2020-01/f.jpg"), QStringLiteral("Photos/g.jpg"), QStringLiteral("photos/h.jpg")};
        // File i+1 gets size 1000*(i+1) and a capture time i milliseconds after the base, so sums
        // and newest dates can be worked out by hand. The values are pasted into the SQL through
        // arg(), which works only while names and paths hold no quote or place marker.
        for (int i = 0; i < paths.size(); ++i) {
            // The last path segment is the file name, as "2021/x/c.jpg" gives "c.jpg". The empty
            // path has no segment, so that file needs a name of its own.
            const QString name
                = paths[i].isEmpty() ? QStringLiteral("nopath.jpg") : paths[i].section(QLatin1Char('/'), -1);
            exec(QStringLiteral(
                "INSERT INTO files (id, hash, name, size, media_type, created_at) VALUES (%1, 'h%1', '%2', %3, 0, %4)")
                     .arg(i + 1)
                     .arg(name)
                     .arg(1000 * (i + 1))
                     .arg(1'600'000'000'000 + i));
            exec(QStringLiteral(
                "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (%1, 'v1', '%2', 1, 1)")
                     .arg(i + 1)
                     .arg(paths[i]));
        }
        // Gives file 1 its second place. It is the only file of the example with a copy on the
        // backup volume, hence the only one expected to be safe.
        exec(QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, 'v2', '2020/a.jpg', 0, 2)"));
    }
    void openLevel(const BrowserEntry &row) { drive(openBrowserEntry(home(), row)); }
    // Builds the path element of a volume's own level. relPath is set to an empty string rather
    // than left unset, because the callers dereference it, as they do scanFrom and rootPath.
    static LocationEntry level(qint64 id, const QString &label)
    {
        LocationEntry e;
        e.id = id;
        e.label = label;
        e.scanFrom = QStringLiteral("/");
        e.relPath = QString();
        e.rootPath = QStringLiteral("/");
        return e;
    }
    // Loads whatever level the controller's path names at that moment. Changing the path does not
    // refresh the rows by itself, so tests that call setBrowserPath load afterwards.
    void load() { drive(loadLocationBrowser(home())); }
};

} // namespace

// A volume level splits its copy rows into folders, listed before the files, and files;
// the prefix matches exactly, so "2020_01" and "Photos" hold only their own.
TEST_F(LocationBrowserTest, VolumeLevelSplitsFoldersAndFilesWithAnExactPrefix)
{
    fillExample();
    openLevel(volumeRow(1, QStringLiteral("Foto")));
    // The statement's row order is the planner's (by the copies' index once the search has
    // made it): folders come first, each kind in the order its rows came.
    QStringList folders;
    QStringList files;
    // Checks the one order that is promised: once a file has been seen, no folder may follow. The
    // names are then sorted before comparing, since the order within each kind is not fixed.
    for (const BrowserEntry &e : home().browserEntries()) {
        const QString shown = e.label ? *e.label : e.name.value_or(QStringLiteral("?"));
        if (e.type == BrowserEntry::Kind::Folder) {
            EXPECT_TRUE(files.isEmpty()) << "a folder after a file";
            folders << shown;
        } else {
            files << shown;
        }
    }
    std::sort(folders.begin(), folders.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(folders, (QStringList{"2020", "2020-01", "2020_01", "2021", "Photos", "photos"}));
    EXPECT_EQ(files, (QStringList{"d.jpg", "nopath.jpg"}));
    // Files 1 and 2 lie in this folder: 1000 + 2000 = 3000 bytes, and the newer date is the base
    // plus 1. Only a.jpg is safe, so it counts as green; b.jpg has a place but no backup and
    // counts as blue.
    const BrowserEntry &y2020 = entryNamed(QStringLiteral("2020"));
    EXPECT_EQ(y2020.total, 2);
    EXPECT_EQ(y2020.size, 3000);
    EXPECT_EQ(y2020.green, 1); // a.jpg: a backup copy and a second place
    EXPECT_EQ(y2020.blue, 1);
    EXPECT_EQ(y2020.red, 0);
    EXPECT_EQ(y2020.relPath, QStringLiteral("2020"));
    EXPECT_EQ(y2020.createdAt, 1'600'000'000'001);
    EXPECT_EQ(entryNamed(QStringLiteral("2021")).total, 1);
    const BrowserEntry &empty = entryNamed(QStringLiteral("nopath.jpg"));
    EXPECT_EQ(empty.path, QString()); // an empty stored path gives no path
    EXPECT_EQ(entryNamed(QStringLiteral("d.jpg")).path, QStringLiteral("/d.jpg")); // not mounted: from the root path
    EXPECT_FALSE(home().browserLoading());

    struct Case {
        const char *folder;
        QStringList rows;
    };
    // Each folder is opened from the volume level and must show just its direct children. "2021"
    // holds only a deeper file, so it shows the subfolder "x" and not c.jpg.
    const Case cases[] = {
        {"2020_01", {"e.jpg"}},
        {"Photos", {"g.jpg"}},
        {"2020", {"a.jpg", "b.jpg"}},
        {"2021", {"x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.folder);
        // Cuts the path back to the volume and reloads, since entryNamed looks among the rows now
        // shown and the previous round left the browser inside another folder.
        home().browser().setBrowserPath({home().browserPath().first()});
        load();
        openLevel(entryNamed(QString::fromLatin1(c.folder)));
        EXPECT_EQ(labels(), c.rows);
    }
    // Inside 2020 a safe file and an unsafe one.
    home().browser().setBrowserPath({home().browserPath().first()});
    load();
    openLevel(entryNamed(QStringLiteral("2020")));
    // The fallback is the opposite of the expected value in both checks, so an entry whose safety
    // was never filled in fails either way.
    EXPECT_TRUE(entryNamed(QStringLiteral("a.jpg")).isSafe.value_or(false));
    EXPECT_FALSE(entryNamed(QStringLiteral("b.jpg")).isSafe.value_or(true));
    EXPECT_EQ(entryNamed(QStringLiteral("a.jpg")).copies, 2);
}

namespace {

// The volume level as it was first built: every copy row below the level with its
// location count and safety from per-row sub-selects, split into folders and files.
QList<BrowserEntry> referenceVolumeLevel(CatalogueDatabase &db, const LocationEntry &top)
{
    // The prefix is compared with substr and not LIKE, so "_", "%" and letter case count as they
    // stand: for "2020/" the path "2020_01/e.jpg" yields "2020_" and is left out. The second
    // branch skips one leading "/". On the volume's own level the prefix has length 0, so each row
    // of the volume matches. There is no filter on status, so missing copies are listed too.
    const QString statement = QStringLiteral(
                                  "SELECT fc.path, mf.hash, mf.name, mf.media_type, mf.created_at, mf.lat, mf.lng, "
                                  "mf.size,")
        + locationCount() + QStringLiteral(",(CASE WHEN ") + safeFileCondition()
        + QStringLiteral(" THEN 1 ELSE 0 END) as is_safe FROM copies fc JOIN files mf ON mf.id=fc.file_id "
                         "WHERE fc.volume_id=?1 AND (substr(fc.path, 1, length(?2)) = ?3"
                         " OR (substr(fc.path, 1, 1) = '/' AND substr(fc.path, 2, length(?2)) = ?3))");
    const QString rel = top.relPath.value_or(QString());
    // The closing "/" keeps "2020" from matching "2020_01". The volume's own level gets no slash,
    // because stored paths are relative and would then not match.
    const QString prefix = rel.isEmpty() ? QString() : rel + QLatin1Char('/');
    std::vector<SqlVariable> args;
    args.push_back(SqlVariable::withInt(top.id));
    args.push_back(SqlVariable::withString(prefix));
    args.push_back(SqlVariable::withString(prefix));
    const std::vector<ResultRow> rows = runTask(selectRows(customSelect(db, statement, std::move(args))));
    struct Folder {
        BrowserEntry entry;
        qint64 newest = 0;
    };
    QList<Folder> folders;
    QList<BrowserEntry> files;
    for (const ResultRow &row : rows) {
        // Dropping one leading "/" makes "/2020/f1.jpg" and "2020/f1.jpg" land in the same folder,
        // in step with the two branches of the WHERE clause.
        QString p = readColumn<QString>(row, u"path");
        if (p.startsWith(QLatin1Char('/')))
            p.remove(0, 1);
        const QString rest = !prefix.isEmpty() && p.startsWith(prefix) ? p.mid(prefix.size()) : p;
        // The first slash after the prefix decides the kind. At level "2021" the path
        // "2021/x/c.jpg" leaves "x/c.jpg", so k is 1 and the row belongs to folder "x". With no
        // slash k is -1, and with an empty first segment it is 0; both are listed as files.
        const qsizetype k = rest.indexOf(QLatin1Char('/'));
        const qint64 copies = readColumn<qint64>(row, u"copies");
        const bool safe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
        const qint64 size = readOptionalColumn<qint64>(row, u"size").value_or(0);
        const std::optional<qint64> created = readOptionalColumn<qint64>(row, u"created_at");
        if (k < 1) {
            BrowserEntry e;
            e.type = BrowserEntry::Kind::File;
            e.hash = readColumn<QString>(row, u"hash");
            e.name = readColumn<QString>(row, u"name");
            e.mediaType = browserMediaKind(row.find(u"media_type"));
            e.createdAt = created;
            e.lat = readOptionalColumn<double>(row, u"lat");
            e.lng = readOptionalColumn<double>(row, u"lng");
            e.size = size;
            // The empty root map means no volume is mounted, so the path is built from the stored
            // root. The level loader is given the same empty map, otherwise the paths could not be
            // compared. scanFrom and rootPath must be set here.
            e.path = absoluteCopyPath(p, *top.scanFrom, *top.rootPath, top.id, VolumeRootMap{});
            e.copies = copies;
            e.isSafe = safe;
            files.append(e);
            continue;
        }
        const QString sub = rest.left(k);
        // Compares labels exactly, so "Photos" and "photos" stay two folders. The search is
        // linear, which is enough for the few folders of a test level.
        auto found = std::find_if(folders.begin(), folders.end(), [&](const Folder &f) { return f.entry.label == sub; });
        if (found == folders.end()) {
            Folder f;
            f.entry.type = BrowserEntry::Kind::Folder;
            f.entry.id = top.id;
            f.entry.label = sub;
            f.entry.scanFrom = top.scanFrom;
            f.entry.rootPath = top.rootPath;
            f.entry.relPath = rel.isEmpty() ? sub : rel + QLatin1Char('/') + sub;
            // The totals start at 0 and not unset, because the code below dereferences them to add
            // to them.
            f.entry.total = 0;
            f.entry.size = 0;
            f.entry.red = 0;
            f.entry.blue = 0;
            f.entry.green = 0;
            folders.append(f);
            // The append may move the list's storage, so the iterator is taken again instead of
            // reusing the old end.
            found = folders.end() - 1;
        }
        BrowserEntry &e = found->entry;
        // Counts copy rows, not distinct files: a file with two rows below the same folder adds 2
        // to the total and its size twice. A row without a size adds 0.
        e.total = *e.total + 1;
        e.size = *e.size + size;
        // Each row goes into exactly one colour, so red, blue and green always add up to the
        // total. Safety is looked at first; the number of places matters only for an unsafe file.
        std::optional<qint64> &count = safe ? e.green : copies > 0 ? e.blue : e.red;
        count = *count + 1;
        // Missing dates and zero do not count as a capture time. A folder whose files have no
        // usable date therefore ends with createdAt 0, not unset, while a file entry keeps its
        // stored value as it is.
        if (created.value_or(0) >= 1 && *created > found->newest)
            found->newest = *created;
    }
    QList<BrowserEntry> out;
    for (Folder &f : folders) {
        f.entry.createdAt = f.newest;
        out.append(f.entry);
    }
    // Folders are put before files here too, though the comparison sorts both lists by key first.
    out.append(files);
    return out;
}

// Folders are told apart by relPath, files by path and hash; the hash is needed because several
// files can have an empty path. The last three values go through one arg() call, which fills them
// in a single pass, so a "%" inside a path is not taken for a place marker.
QString entryKey(const BrowserEntry &e)
{
    return QStringLiteral("%1|%2|%3|%4")
        .arg(int(e.type))
        .arg(e.relPath.value_or(QString()), e.path.value_or(QString()), e.hash.value_or(QString()));
}

// Takes the list by value and sorts the copy. Row order depends on the query plan and so on the
// index, which is why both sides are sorted before they are compared.
QList<BrowserEntry> inKeyOrder(QList<BrowserEntry> entries)
{
    std::stable_sort(entries.begin(), entries.end(),
        [](const BrowserEntry &a, const BrowserEntry &b) { return entryKey(a) < entryKey(b); });
    return entries;
}

} // namespace

// Every level of a volume lists the same folders and files, with the same counts,
// sizes, dates and safety, as the per-row statement it replaces, over random
// catalogues with and without the (volume, path) index: files on one volume, on
// several, on the backup disk, on a phone, missing copies, paths with a leading "/",
// "_" and "%", letter case, empty paths, files without size or date.
TEST_F(LocationBrowserTest, VolumeLevelsAsThePerRowStatementOverRandomCatalogues)
{
    static const char *const folders[] = {"2020", "2020_01", "2020%", "Photos", "photos", "2021/x", "2021/x/y",
        "2021/_", "a b/c", "Ünïcode/é", ""};
    // Fixed seeds give the same catalogues on every run, and the trace names the seed that failed.
    // Adding, removing or moving a random draw changes all the data drawn after it.
    for (const quint32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        QRandomGenerator random(seed);
        // Copies go first because they refer to files and volumes by id.
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM volumes"));
        // The previous seed ended with the index in place. Left there, the pass "without it" would
        // run with it, and the later CREATE INDEX would fail because the name is taken.
        exec(QStringLiteral("DROP INDEX IF EXISTS copies_volume_path"));
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, is_backup) VALUES"
                            " (1, 'Foto', '/', '/', 0), (2, 'Backup', '/', '/', 1), (3, 'Altro', '/', '/', 0)"));
        // One transaction for the catalogue: row by row it would take most of the test.
        struct Insert {
            QString sql;
            SqlArgs args;
        };
        std::vector<Insert> inserts;
        const int fileCount = 60 + int(random.bounded(80));
        for (int f = 1; f <= fileCount; ++f) {
            // About one file in six has no date, and one in eight of the rest has date 0, the two
            // cases a folder's newest date must ignore. The other dates fall within ten seconds,
            // so close and equal ones occur.
            const SqlValue created = random.bounded(6) == 0 ? SqlValue()
                : random.bounded(8) == 0                    ? SqlValue(qint64(0))
                                                            : SqlValue(qint64(1'600'000'000'000 + random.bounded(10'000)));
            const SqlValue size = random.bounded(7) == 0 ? SqlValue() : SqlValue(qint64(random.bounded(5000)));
            // Media types are stored both as text and as numbers, since a column may hold either
            // form and the loader must read them as the reference does.
            const SqlValue media
                = random.bounded(6) == 0 ? SqlValue(QStringLiteral("video")) : SqlValue(qint64(random.bounded(5)));
            const SqlValue lat = random.bounded(3) == 0 ? SqlValue(45.5) : SqlValue();
            inserts.push_back({QStringLiteral("INSERT INTO files (id, hash, name, size, media_type, created_at, lat) "
                                              "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                {qint64(f), QStringLiteral("h%1").arg(f), QStringLiteral("f%1.jpg").arg(f), size, media, created, lat}});
            const int copies = 1 + int(random.bounded(4));
            for (int c = 0; c < copies; ++c) {
                // Of ten draws six go to volume 1, the one compared, two to the backup, one to the
                // third volume and one to no volume. Most files thus appear on the tested volume
                // with a varying number of other places.
                const int where = int(random.bounded(10));
                const SqlValue volume = where < 6 ? SqlValue(qint64(1))
                    : where < 8                   ? SqlValue(qint64(2))
                    : where < 9                   ? SqlValue(qint64(3))
                                                  : SqlValue();
                const QString folder = QString::fromUtf8(folders[random.bounded(int(std::size(folders)))]);
                QString path = folder.isEmpty() ? QStringLiteral("f%1.jpg").arg(f) : folder + QStringLiteral("/f%1.jpg").arg(f);
                if (random.bounded(8) == 0)
                    path.prepend(QLatin1Char('/'));
                if (random.bounded(25) == 0)
                    path.clear();
                // Values are bound and not pasted in, as the paths may hold "%". OR IGNORE skips a
                // copy that breaks a uniqueness rule, so one such draw does not end the whole
                // transaction.
                inserts.push_back({QStringLiteral("INSERT OR IGNORE INTO copies (file_id, device_id, path, status, "
                                                  "volume_id) VALUES (?, ?, ?, ?, ?)"),
                    {qint64(f), QStringLiteral("d%1").arg(c), path,
                        qint64(random.bounded(4) == 0 ? 2 : int(random.bounded(2))), volume}});
            }
        }
        runTask(runBulkTransaction<void>(*db, [&inserts](SqliteConnection &c) {
            for (const Insert &insert : inserts)
                c.execute(insert.sql, insert.args);
        }));
        // The pass without the index has to come first, since the index is added to the same
        // catalogue. Both passes must match the reference, whichever plan SQLite picks.
        for (const bool indexed : {false, true}) {
            SCOPED_TRACE(indexed ? "with the (volume, path) index" : "without it");
            if (indexed)
                exec(QStringLiteral("CREATE INDEX copies_volume_path ON copies (volume_id, path)"));
            // The volume's own level, then every folder it shows, two levels down.
            QList<LocationEntry> levels{level(1, QStringLiteral("Foto"))};
            int compared = 0;
            // Works through a queue of levels, each compared in full. The next levels come from
            // the reference's folders, so a folder the loader leaves out is still opened and
            // compared.
            while (!levels.isEmpty()) {
                const LocationEntry top = levels.takeFirst();
                SCOPED_TRACE(top.relPath->toStdString());
                const QList<BrowserEntry> expected = referenceVolumeLevel(*db, top);
                const QList<BrowserEntry> got = runTask(loadBrowserLevel(*db, top, false, VolumeRootMap{}));
                EXPECT_EQ(inKeyOrder(got), inKeyOrder(expected));
                ++compared;
                for (const BrowserEntry &e : expected) {
                    // Only levels without a slash in relPath add their folders. "2021" therefore
                    // leads to "2021/x", which is compared, but "2021/x/y" is not opened.
                    if (e.type != BrowserEntry::Kind::Folder || top.relPath->count(QLatin1Char('/')) > 0)
                        continue;
                    LocationEntry deeper = top;
                    deeper.relPath = *e.relPath;
                    levels.append(deeper);
                }
            }
            // Guards against a loop that passes with hardly anything compared. The folder names
            // give at most 1 volume level, 8 top folders and 4 second-level ones, 13 in all.
            EXPECT_GT(compared, 5);
        }
    }
}

// The top level lists scannable volumes (an empty scan folder counts) and phone or
// iCloud sources by name, never the computer's own copies without a volume.
TEST_F(LocationBrowserTest, TopLevelListsSourcesAndPhoneFoldersNormalisePaths)
{
    // With no rows in the catalogue the top level loads as an empty list.
    load();
    EXPECT_TRUE(home().browserEntries().isEmpty());

    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, scan_from, ignored, last_scanned) VALUES"
        " (1, 'Whole', '/', '', 0, 1000), (2, 'NoFolder', '/', NULL, 0, NULL), (3, 'Ignored', '/', '/', 1, NULL)"));
    exec(
        QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (1, 'h1', 'a.jpg', 10), (2, 'h2', 'b.jpg', 20),"
                       " (3, 'h3', 'c.jpg', 30), (4, 'h4', 'd.jpg', 40)"));
    // File 4 is both on phone p2 and on the computer itself, and only the phone may become a
    // source. The two p1 paths name the same folder in different spellings, one with a backslash
    // and one with a leading slash.
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES"
        " (1, 'ICLOUD', 'x/a.jpg', 1, NULL), (2, 'p1', 'DCIM\\a.jpg', 1, NULL), (3, 'p1', '/DCIM/b.jpg', 1, NULL),"
        " (4, 'p2', 'd.jpg', 1, NULL), (4, 'pc_local', '/home/u/d.jpg', 1, NULL), (1, 'v', 'a.jpg', 1, 1)"));
    exec(QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('p1', 'device_name', 'Pixel di Anna')"));
    load();
    QStringList tops = labels();
    std::sort(tops.begin(), tops.end());
    // Volume 2 has no scan folder and volume 3 is ignored, so neither appears. Phone p1 shows its
    // device_name setting; p2 has none and shows its id. The sort is by character code, so
    // capitals come first.
    EXPECT_EQ(tops, (QStringList{"Pixel di Anna", "Whole", "iCloud Foto", "p2"}));
    const BrowserEntry &whole = entryNamed(QStringLiteral("Whole"));
    EXPECT_EQ(whole.total, 1);
    EXPECT_EQ(whole.lastScanned, 1000);
    EXPECT_FALSE(whole.createdAt.has_value());

    openLevel(entryNamed(QStringLiteral("Pixel di Anna")));
    // An assertion that stops the test, because the next lines look up "DCIM" and need it to be
    // there.
    ASSERT_EQ(labels(), QStringList{"DCIM"});
    EXPECT_EQ(entryNamed(QStringLiteral("DCIM")).total, 2);
    openLevel(entryNamed(QStringLiteral("DCIM")));
    QStringList files = labels(); // the statement's row order is the planner's
    std::sort(files.begin(), files.end());
    // The labels come from the file's name and not from its path: file 2 is stored as a.jpg on the
    // phone but is called b.jpg.
    EXPECT_EQ(files, (QStringList{"b.jpg", "c.jpg"})); // stored with a backslash and with a leading "/"
    EXPECT_EQ(entryNamed(QStringLiteral("b.jpg")).path, QString()); // phone files have no computer path
}

// Only-here shows the same flat list at every level of the volume; the count runs once
// per volume, and only the newest of overlapping loads publishes or writes the count.
TEST_F(LocationBrowserTest, OnlyHereCountAndOverlappingLoads)
{
    fillExample();
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (3, 'Other', '/', '/'),"
                        " (4, 'Third', '/', '/'), (5, 'Fourth', '/', '/')"));
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (20, 'h20', 'z.jpg', 5)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (20, 'v3', 'z.jpg', 1, 3)"));

    openLevel(volumeRow(1, QStringLiteral("Foto")));
    EXPECT_EQ(home().browserCountKey(), 1);
    EXPECT_EQ(home().browserCountCache(), 7); // a.jpg has another place, the empty path counts nowhere

    // The toggle starts the load itself and returns no task to drive, so the test waits for the
    // loading flag to clear.
    toggleBrowserOnlyHere(home());
    waitFor([&] { return !home().browserLoading(); });
    const QStringList flat = labels();
    EXPECT_EQ(flat.size(), 7);
    EXPECT_FALSE(flat.contains(QStringLiteral("a.jpg")));
    for (const BrowserEntry &e : home().browserEntries()) {
        EXPECT_TRUE(e.isFile());
        EXPECT_EQ(e.copies, 1);
        EXPECT_EQ(e.isSafe, false);
    }
    // A deeper level of the same volume: the same list, and no second count (a new
    // only-here file would otherwise change it).
    exec(QStringLiteral("INSERT INTO files (id, hash, name, size) VALUES (21, 'h21', 'new.jpg', 5)"));
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (21, 'v1', '2020/new.jpg', 1, 1)"));
    LocationEntry folder = home().browserPath().first();
    folder.relPath = QStringLiteral("2020");
    folder.label = QStringLiteral("2020");
    home().browser().enterBrowserLevel(folder, std::nullopt);
    load();
    EXPECT_EQ(labels().size(), 8);
    EXPECT_EQ(home().browserCountCache(), 7);
    // Later loads in this test need the folder view again; the setter changes the flag without
    // loading.
    home().browser().setBrowserOnlyHere(false);

    // Level A (the top: five statements) ends after level B (one): B's rows stay.
    home().browser().setBrowserPath({});
    // A QCoro task starts running when it is called, so each load begins under the path set just
    // before it. Driving B first and A second makes the older load finish last.
    QCoro::Task<> levelA = loadLocationBrowser(home());
    home().browser().setBrowserPath({level(1, QStringLiteral("Foto"))});
    QCoro::Task<> levelB = loadLocationBrowser(home());
    drive(std::move(levelB));
    drive(std::move(levelA));
    EXPECT_TRUE(labels().contains(QStringLiteral("2020")));
    EXPECT_FALSE(labels().contains(QStringLiteral("Foto")));
    EXPECT_FALSE(home().browserLoading());

    // Volume 3 counted before; volume 1's count is still out as the user enters volume 3.
    home().browser().setBrowserPath({level(3, QStringLiteral("Other"))});
    load();
    // The steps below prove something only if the cache already belongs to volume 3, so the test
    // stops here otherwise.
    ASSERT_EQ(home().browserCountKey(), 3);
    home().browser().setBrowserPath({level(1, QStringLiteral("Foto"))});
    QCoro::Task<> first = loadLocationBrowser(home());
    home().browser().setBrowserPath({level(3, QStringLiteral("Other"))});
    QCoro::Task<> second = loadLocationBrowser(home());
    drive(std::move(second));
    drive(std::move(first));
    // If the older load still wrote its result, the key would be 1 and the count 8, the seven
    // files of the example plus new.jpg.
    EXPECT_EQ(home().browserCountKey(), 3);
    EXPECT_EQ(home().browserCountCache(), 1);
    EXPECT_EQ(labels(), QStringList{"z.jpg"});
}

// A failing load keeps the rows it had, stays loading, and goes to the uncaught-error log.
TEST_F(LocationBrowserTest, FailingLoadStaysLoadingAndIsLoggedUncaught)
{
    fillExample();
    openLevel(volumeRow(1, QStringLiteral("Foto")));
    const QStringList before = labels();
    exec(QStringLiteral("DROP TABLE copies"));
    toggleBrowserOnlyHere(home());
    // Waits for the log line and not for the loading flag, which stays set after a failure and
    // would never end the wait.
    waitFor([&] {
        const QStringList lines = logMessages();
        return std::any_of(
            lines.begin(), lines.end(), [](const QString &l) { return l.startsWith(QStringLiteral("UNCAUGHT:")); });
    });
    EXPECT_TRUE(home().browserLoading());
    EXPECT_EQ(labels(), before);
}

// Display order: folders first either way, then the key; names ignore letter case.
TEST_F(LocationBrowserTest, SortOrderAndSortKeyTaps)
{
    auto folder = [](const QString &label, qint64 size, qint64 created) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::Folder;
        e.label = label;
        e.size = size;
        e.createdAt = created;
        e.total = 1;
        return e;
    };
    auto file = [](const QString &name, qint64 size, std::optional<qint64> created) {
        BrowserEntry e;
        e.type = BrowserEntry::Kind::File;
        e.name = name;
        e.size = size;
        e.createdAt = created;
        return e;
    };
    // The rows are mixed on purpose: neither kinds, names, sizes nor dates are in order, so an
    // unsorted result cannot pass.
    const QList<BrowserEntry> rows = {file(QStringLiteral("C.jpg"), 30, 1), folder(QStringLiteral("zeta"), 5, 9),
        file(QStringLiteral("b.jpg"), 10, 3), file(QStringLiteral("A.jpg"), 20, 2),
        folder(QStringLiteral("Alpha"), 50, 1)};
    auto names = [](const QList<BrowserEntry> &list) {
        QStringList out;
        for (const BrowserEntry &e : list)
            out << (e.label ? *e.label : *e.name);
        return out;
    };

    HomeController &c = home();
    // The controller starts with names ascending. By character code "C.jpg" would come before
    // "b.jpg"; ignoring case puts it last.
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "A.jpg", "b.jpg", "C.jpg"}));
    setBrowserSort(c, QStringLiteral("size"));
    EXPECT_TRUE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"zeta", "Alpha", "b.jpg", "A.jpg", "C.jpg"}));
    // A second tap on the same key turns the direction. Only the order inside each group is
    // reversed: Alpha (50) now precedes zeta (5), but both stay above the files.
    setBrowserSort(c, QStringLiteral("size"));
    EXPECT_FALSE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "C.jpg", "A.jpg", "b.jpg"}));
    // Tapping another key starts ascending again, even though the last direction was descending.
    // The dates 1, 9 and 1, 2, 3 give the same names as the list before, so the key and direction
    // checks are what tell the two states apart.
    setBrowserSort(c, QStringLiteral("date"));
    EXPECT_EQ(c.browserSortKey(), QStringLiteral("date"));
    EXPECT_TRUE(c.browserSortAscending());
    EXPECT_EQ(names(sortedBrowserEntries(rows, c.browserSortKey(), c.browserSortAscending())),
        (QStringList{"Alpha", "zeta", "C.jpg", "A.jpg", "b.jpg"}));

    // The top level: a volume's newest capture, else its last scan; devices count as 0.
    BrowserEntry volume = volumeRow(1, QStringLiteral("V"));
    volume.lastScanned = 500;
    BrowserEntry captured = volumeRow(2, QStringLiteral("W"));
    captured.createdAt = 100;
    captured.lastScanned = 900;
    BrowserEntry phone;
    phone.type = BrowserEntry::Kind::Device;
    phone.label = QStringLiteral("P");
    // W sorts by its capture time 100 and not by its scan at 900, which would put it after V at
    // 500. The phone has neither date and comes first.
    EXPECT_EQ(names(sortedBrowserEntries({volume, captured, phone}, QStringLiteral("date"), true)),
        (QStringList{"P", "W", "V"}));
}

// Sizes in units of 1024 with halves rounded up; the scan age by whole days.
TEST_F(LocationBrowserTest, SizeAndScanAgeTexts)
{
    // The unit is chosen from the byte count before rounding, so 1048575 still reads "1024 KB". KB
    // has no decimals, MB one and GB two. 2560 bytes are 2.5 KB and 1310720 are 1.25 MB, exact
    // halves that must go up to 3 and 1.3; rounding halves to even would give 2 and 1.2.
    const std::pair<qint64, const char *> sizes[] = {
        {0, ""},
        {1023, "1023 B"},
        {1536, "2 KB"},
        {2560, "3 KB"},
        {1048575, "1024 KB"},
        {1310720, "1.3 MB"},
        {1572864, "1.5 MB"},
        {1073741824, "1.00 GB"},
        {1207959552, "1.13 GB"},
    };
    for (const auto &[bytes, text] : sizes) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(formatBrowserSize(bytes), QString::fromUtf8(text));
    }

    const AppLocalizations &t = currentTexts();
    constexpr qint64 kDay = 86'400'000;
    const qint64 now = clock.epochMs();
    struct Age {
        const char *name;
        std::optional<qint64> lastScanned;
        QString text;
        QColor colour;
    };
    // The rows sit on both sides of each colour change: 7 days is green and 8 orange, 30 is orange
    // and 31 red. The extra 5 ms on the 30-day row show that a started day is not counted. A scan
    // time ahead of the clock reads as today.
    const Age ages[] = {
        {"today", now - 1000, t.scannedTodayText(), browserColours::green()},
        {"yesterday", now - kDay, t.scannedYesterdayText(), browserColours::green()},
        {"7 days", now - 7 * kDay, t.scannedDaysAgoText(7), browserColours::green()},
        {"8 days", now - 8 * kDay, t.scannedDaysAgoText(8), browserColours::orange()},
        {"30 days", now - 30 * kDay - 5, t.scannedDaysAgoText(30), browserColours::orange()},
        {"31 days", now - 31 * kDay, t.scannedDaysAgoText(31), browserColours::red()},
        {"never", std::nullopt, t.neverScannedText(), browserColours::red()},
        {"an hour ahead", now + 3'600'000, t.scannedTodayText(), browserColours::green()},
    };
    for (const Age &a : ages) {
        SCOPED_TRACE(a.name);
        // The function takes no current time, so the ages above are counted back from the
        // fixture's clock, read once before the loop.
        const ScanAge age = volumeScanAgeText(a.lastScanned, t);
        EXPECT_EQ(age.text, a.text);
        EXPECT_EQ(age.colour, a.colour);
    }
}
