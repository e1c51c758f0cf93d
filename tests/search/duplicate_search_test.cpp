/*
 * Checks the searches for duplicate copies and for photos taken close together against small
 * catalogues built row by row. The copy searches run on the database worker and are compared with
 * two plain SQL statements that state the pairing rules independently; the same-folder search
 * takes its candidates and volumes from the content search, which therefore runs first. The
 * close-shot search gets only the path of the database and opens its own connection, so its tests
 * also cover locking, a null path and an absent file. Rows have to be written before a search
 * starts, and file and copy ids are chosen by hand so that the expected results can name them.
 */
#include <chrono>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "search/duplicate_search.h"
#include "search/duplicates_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// The grouped statements the searches must agree with on names without separators.
const QString kReferenceContent = QStringLiteral(
    "SELECT COALESCE(v.label, v.root_path, fc1.volume_id) as vol_name, fc1.volume_id as vol_id, v.scan_from as "
    "scan_from, "
    "v.root_path as root_path, dir(fc1.path) as folder_a, dir(fc2.path) as folder_b, COUNT(*) as file_count, "
    "GROUP_CONCAT(fc1.rowid || ':::' || fc2.rowid || ':::' || mf.name || ':::' || mf.hash || ':::' || "
    "COALESCE(mf.size,0), "
    "'|||') as files_raw FROM copies fc1 JOIN copies fc2 ON fc2.file_id = fc1.file_id AND fc2.volume_id = "
    "fc1.volume_id "
    "AND dir(fc2.path) > dir(fc1.path) JOIN files mf ON mf.id = fc1.file_id JOIN volumes v ON v.id = fc1.volume_id "
    "WHERE fc1.path != '' AND fc2.path != '' AND fc1.status IN (0,1) AND fc2.status IN (0,1) AND mf.media_type IN "
    "(0,1) "
    "GROUP BY fc1.volume_id, folder_a, folder_b ORDER BY vol_name, file_count DESC");
// Unlike the content statement, this one also groups by file_id, so each file with several copies
// in a folder forms its own group. The condition fc2.path > fc1.path lists each pair once and
// makes the lower path copy A. The two paths are appended as sixth and seventh fields. dir() is
// not built into SQLite, so the connection that runs this must have it registered.
const QString kReferenceSameFolder = QStringLiteral(
    "SELECT COALESCE(v.label, v.root_path, fc1.volume_id) as vol_name, fc1.volume_id as vol_id, v.scan_from as "
    "scan_from, "
    "v.root_path as root_path, dir(fc1.path) as folder_a, dir(fc1.path) as folder_b, COUNT(*) as file_count, "
    "GROUP_CONCAT( fc1.rowid || ':::' || fc2.rowid || ':::' || mf.name || ':::' || mf.hash || ':::' || "
    "COALESCE(mf.size,0) "
    "|| ':::' || fc1.path || ':::' || fc2.path, '|||') as files_raw FROM copies fc1 JOIN copies fc2 ON fc2.file_id = "
    "fc1.file_id AND fc2.volume_id = fc1.volume_id AND dir(fc2.path) = dir(fc1.path) AND fc2.path > fc1.path JOIN "
    "files mf "
    "ON mf.id = fc1.file_id JOIN volumes v ON v.id = fc1.volume_id WHERE fc1.path != '' AND fc2.path != '' AND "
    "fc1.status "
    "IN (0,1) AND fc2.status IN (0,1) AND mf.media_type IN (0,1) GROUP BY fc1.volume_id, folder_a, fc1.file_id ORDER "
    "BY "
    "vol_name, file_count DESC");

// (volume, folder A, folder B, "idA idB name hash size pathA pathB" sorted)
using GroupKey = std::tuple<qint64, QString, QString, std::set<QString>>;

// Flattens a pair into one string so that pairs can sit in a std::set and a mismatch prints
// readably. Both sides of the comparison have to build their strings here, or equal pairs would
// differ in format.
QString pairText(qint64 a, qint64 b, const QString &name, const QString &hash, qint64 size, const QString &pathA,
    const QString &pathB)
{
    return QStringLiteral("%1 %2 %3 %4 %5 %6 %7").arg(a).arg(b).arg(name, hash).arg(size).arg(pathA, pathB);
}

// Runs the copy searches on the fixture's catalogue and turns their groups and the rows of the
// reference statements into the same comparable form.
class DuplicateSearchTest : public DuplicatesCatalogueTest {
protected:
    // Hands the search to the worker that owns the connection and waits for the result, so rows
    // added earlier by the test are seen.
    ContentSearch content()
    {
        return awaitTask(
            db->runOnWorker<ContentSearch>([](SqliteConnection &c) { return searchContentDuplicates(c); }));
    }
    QList<StoredPairGroup> sameFolder()
    {
        // The second search works only on the candidates found by the first, so the content search
        // is repeated here. The lambda captures the result by value because it runs on the worker.
        const ContentSearch found = content();
        return awaitTask(db->runOnWorker<QList<StoredPairGroup>>([found](SqliteConnection &c) {
            return searchSameFolderDuplicates(c, found.sameFolderCandidates, found.volumes);
        }));
    }
    // Sets drop the order of groups and pairs, so this comparison says nothing about sorting;
    // GroupsAreOrderedAndMadeAbsolute checks that.
    static std::set<GroupKey> keysOf(const QList<StoredPairGroup> &groups)
    {
        std::set<GroupKey> out;
        for (const StoredPairGroup &g : groups) {
            std::set<QString> pairs;
            for (const DuplicatePair &p : g.pairs)
                pairs.insert(pairText(p.copyIdA, p.copyIdB, p.name, p.hash, p.size, p.pathA, p.pathB));
            out.insert({g.volumeId, g.folderA, g.folderB, pairs});
        }
        return out;
    }
    // Splitting the text is reliable only while no name or path contains ||| or :::, so tests with
    // such names must not use it. Pass withPaths for the same-folder statement only, since the
    // content statement has no path fields.
    std::set<GroupKey> reference(const QString &sql, bool withPaths)
    {
        std::set<GroupKey> out;
        for (const ResultRow &row : rows(sql)) {
            std::set<QString> pairs;
            const QStringList entries = readColumn<QString>(row, u"files_raw").split(QStringLiteral("|||"));
            for (const QString &entry : entries) {
                const QStringList f = entry.split(QStringLiteral(":::"));
                pairs.insert(pairText(f.value(0).toLongLong(), f.value(1).toLongLong(), f.value(2), f.value(3),
                    f.value(4).toLongLong(), withPaths ? f.value(5) : QString(), withPaths ? f.value(6) : QString()));
            }
            // COUNT(*) is independent of the text, so a pair lost in splitting, or merged with an
            // equal one in the set, shows up here.
            EXPECT_EQ(qint64(pairs.size()), readColumn<qint64>(row, u"file_count"));
            out.insert({readColumn<qint64>(row, u"vol_id"), readColumn<QString>(row, u"folder_a"),
                readColumn<QString>(row, u"folder_b"), pairs});
        }
        return out;
    }
    void expectAgreesWithReference()
    {
        // Content pairs are expected to carry empty paths, same-folder pairs both paths, which is
        // why the flag differs.
        EXPECT_EQ(keysOf(content().groups), reference(kReferenceContent, false));
        EXPECT_EQ(keysOf(sameFolder()), reference(kReferenceSameFolder, true));
    }
};

// Every pairing rule of the two copy searches, each checked against the grouped
// statements and against the groups it must give.
TEST_F(DuplicateSearchTest, CopySearchesPairAsTheGroupedStatements)
{
    // The counts are written out as well as compared with the reference, so a mistake shared by
    // the search and the statement would still be noticed.
    struct Case {
        const char *name;
        std::function<void()> build;
        int contentGroups;
        int sameFolderGroups;
        qint64 firstPairCount; // of the first same-folder group, else of the first content group
    };
    const std::vector<Case> cases = {
        {"three folders A < B < C give (A,B), (A,C), (B,C)",
            [this] {
                // Three folders give 3 × 2 / 2 = 3 combinations, each a group with a single pair.
                addFile(1, "h1", "x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
                addCopy(2, 1, 1, "/B/x.jpg");
                addCopy(3, 1, 1, "/C/x.jpg");
            },
            3, 0, 1},
        {"three copies in one folder give one group of three pairs",
            [this] {
                // Three copies of one file in one folder give the pairs p1-p2, p1-p3 and p2-p3,
                // all in the one group of that file.
                addFile(1, "h1", "x.jpg", 1);
                addCopy(1, 1, 1, "/A/p1.jpg");
                addCopy(2, 1, 1, "/A/p2.jpg");
                addCopy(3, 1, 1, "/A/p3.jpg");
            },
            0, 1, 3},
        {"status 2, empty path, no volume and other volumes never pair",
            [this] {
                // Copy 1 is the only one that meets every condition: copies 2 and 6 have status 2,
                // copy 3 has no path, copy 4 no volume, and copy 5 is on another volume. With
                // nothing left to pair it with, both searches are empty.
                addFile(1, "h1", "x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
                addCopy(2, 1, 1, "/B/x.jpg", 2);
                addCopy(3, 1, 1, "");
                addCopy(4, 1, std::nullopt, "/C/x.jpg");
                addCopy(5, 1, 2, "/D/x.jpg");
                addCopy(6, 1, 1, "/A/y.jpg", 2);
            },
            0, 0, 0},
        {"documents and audio never appear, videos do",
            [this] {
                // The last argument is the media type. Types 2 and 3 are left out by both searches
                // although their copies would pair by path; the video has type 1 and gives the one
                // expected group.
                addFile(1, "h1", "a.pdf", 2);
                addCopy(1, 1, 1, "/A/a.pdf");
                addCopy(2, 1, 1, "/B/a.pdf");
                addFile(2, "h2", "a.mp3", 3);
                addCopy(3, 2, 1, "/A/a.mp3");
                addCopy(4, 2, 1, "/A/b.mp3");
                addFile(3, "h3", "v.mov", 1);
                addCopy(5, 3, 1, "/A/v.mov");
                addCopy(6, 3, 1, "/B/v.mov");
            },
            1, 0, 1},
        {"two copies in A and one in B: two pairs in (A,B) and one same-folder pair",
            [this] {
                // Copies 1 and 2 each pair with copy 3, so (A,B) holds two pairs, and 1 with 2 is
                // the same-folder pair. The expected pair count of 1 is that of the same-folder
                // group; the two pairs in (A,B) are checked through the reference.
                addFile(1, "h1", "x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
                addCopy(2, 1, 1, "/A/x copia.jpg");
                addCopy(3, 1, 1, "/B/x.jpg");
            },
            1, 1, 1},
        {"a file at the volume's top folder pairs with one below",
            [this] {
                addFile(1, "h1", "x.jpg");
                // This path has no slash at all but is not empty, so the rule that drops empty
                // paths must not catch it.
                addCopy(1, 1, 1, "x.jpg");
                addCopy(2, 1, 1, "/sub/x.jpg");
            },
            1, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case reuses the same ids, so the tables are emptied first, with copies going before
        // the files and volumes they refer to.
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM volumes"));
        addVolume(1, "Archivio", "/media/u/Archivio");
        addVolume(2, "Backup", "/media/u/Backup");
        c.build();
        const ContentSearch found = content();
        const QList<StoredPairGroup> same = sameFolder();
        EXPECT_EQ(found.groups.size(), c.contentGroups);
        EXPECT_EQ(same.size(), c.sameFolderGroups);
        // Follows the rule of firstPairCount: the same-folder group is used when there is one.
        // When both lists are empty no pair count is checked.
        if (!same.isEmpty()) {
            EXPECT_EQ(same.first().pairs.size(), c.firstPairCount);
        } else if (!found.groups.isEmpty()) {
            EXPECT_EQ(found.groups.first().pairs.size(), c.firstPairCount);
        }
        expectAgreesWithReference();
    }
}

// A name holding the old separators stays one field: each pair keeps its own ids,
// name and fingerprint, and the pair count is the pairs read.
TEST_F(DuplicateSearchTest, NamesHoldingSeparatorsKeepTheirPairs)
{
    addVolume(1, "Archivio", "/media/u/Archivio");
    // Joined and split as text, this name would break off after the a and leave an entry that
    // begins with 7:::9, which reads like a pair of ids. Copies 7 and 9 exist below as a pair of
    // another file, so such a mix-up would point at real rows.
    addFile(1, "h1", "a|||7:::9.jpg");
    addFile(2, "h2", "b:::c.jpg");
    addFile(3, "h3", "other.jpg");
    addCopy(7, 3, 1, "/A/other.jpg");
    addCopy(9, 3, 1, "/Z/other.jpg");
    addCopy(20, 1, 1, "/A/a|||7:::9.jpg");
    addCopy(21, 1, 1, "/B/a|||7:::9.jpg");
    addCopy(30, 2, 1, "/A/b:::c.jpg");
    addCopy(31, 2, 1, "/A/b:::c copia.jpg");

    const ContentSearch found = content();
    QList<DuplicatePair> pairs;
    for (const StoredPairGroup &g : found.groups)
        pairs += g.pairs;
    // Points into pairs, so that list must not change while named is in use.
    const DuplicatePair *named = nullptr;
    for (const DuplicatePair &p : pairs)
        if (p.copyIdA == 20)
            named = &p;
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->copyIdB, 21);
    EXPECT_EQ(named->name, QStringLiteral("a|||7:::9.jpg"));
    EXPECT_EQ(named->hash, QStringLiteral("h1"));

    const QList<StoredPairGroup> same = sameFolder();
    ASSERT_EQ(same.size(), 1);
    ASSERT_EQ(same.first().pairs.size(), 1);
    // Copy A is the one with the lower path, not the lower id: a space sorts before a full stop,
    // so copy 31 comes ahead of copy 30.
    EXPECT_EQ(same.first().pairs.first().copyIdA, 31); // "b:::c copia.jpg" sorts first
    EXPECT_EQ(same.first().pairs.first().copyIdB, 30);
    // The name is that of the file entry, which both copies share, and not the last part of the
    // path of copy A.
    EXPECT_EQ(same.first().pairs.first().name, QStringLiteral("b:::c.jpg"));
    EXPECT_EQ(same.first().pairs.first().pathB, QStringLiteral("/A/b:::c.jpg"));
}

// Groups come out by volume name, larger groups first; folders become absolute and take
// their live-copy counts, -1 where a folder has none.
TEST_F(DuplicateSearchTest, GroupsAreOrderedAndMadeAbsolute)
{
    addVolume(1, "Zeta", "/media/u/Zeta", QStringLiteral("/media/u/Zeta/Foto"));
    // The volume with the higher id has the name that sorts first, so ordering by id instead of by
    // name would be noticed.
    addVolume(2, "Alfa", "/media/u/Alfa");
    addFile(1, "h1", "x.jpg");
    addFile(2, "h2", "y.jpg");
    addFile(3, "h3", "z.jpg");
    // On Zeta, x.jpg pairs A with B once, while y.jpg and z.jpg pair A with C twice. The larger
    // group (A,C) must come first, although (A,B) is first by folder name.
    addCopy(1, 1, 1, "/A/x.jpg");
    addCopy(2, 1, 1, "/B/x.jpg");
    addCopy(3, 2, 1, "/A/y.jpg");
    addCopy(4, 2, 1, "/C/y.jpg");
    addCopy(5, 3, 1, "/A/z.jpg");
    addCopy(6, 3, 1, "/C/z.jpg");
    addCopy(7, 1, 2, "/Q/x.jpg");
    addCopy(8, 1, 2, "/R/x.jpg");
    addCopy(9, 2, 1, "/C/doc.txt", 2); // not live: no count

    const ContentSearch found = content();
    ASSERT_EQ(found.groups.size(), 3);
    EXPECT_EQ(found.groups[0].volumeId, 2);
    EXPECT_EQ(found.groups[1].folderB, QStringLiteral("/C"));
    EXPECT_EQ(found.groups[1].pairs.size(), 2);
    EXPECT_EQ(found.groups[2].folderB, QStringLiteral("/B"));

    // The stored folder /A is relative to the scan folder of its volume, so with this root it
    // becomes /media/u/Zeta/Foto/A.
    const VolumeRootMap roots{{1, QStringLiteral("/media/u/Zeta/Foto")}};
    const FolderPairGroup group
        = toFolderPairGroup(found.groups[1], found.volumes.value(1), found.folderCounts, true, roots);
    EXPECT_EQ(group.volumeName, QStringLiteral("Zeta"));
    EXPECT_EQ(group.folderA, QStringLiteral("/media/u/Zeta/Foto/A"));
    // Counts cover all live copies in a folder, not just the paired ones: A holds copies 1, 3 and
    // 5. C holds 4 and 6, and copy 9 is left out because of its status 2.
    EXPECT_EQ(group.folderAFileCount, 3);
    EXPECT_EQ(group.folderBFileCount, 2);
    EXPECT_EQ(group.pairCount, 2);

    // With an empty count table both folders get -1, so an unknown count stays distinct from zero;
    // the review card shows no count for it.
    const FolderPairGroup uncounted = toFolderPairGroup(found.groups[1], found.volumes.value(1), {}, true, roots);
    EXPECT_EQ(uncounted.folderAFileCount, -1);
    EXPECT_EQ(uncounted.folderBFileCount, -1);
}

// Tests the search by capture time, which uses the date and media type of the files and does not
// need a volume.
class CloseShotSearchTest : public DuplicatesCatalogueTest {
protected:
    QList<qint64> candidateIds()
    {
        // The catalogue's worker has written the rows; the search opens its own connection.
        QList<qint64> ids;
        for (const CloseShotRow &row : findCloseShots(dbPath()))
            ids.append(row.fileId);
        return ids;
    }
};

// The close-shot rule, one row per case: file ids in the order of their times.
TEST_F(CloseShotSearchTest, CandidatesFollowTheFiveSecondRule)
{
    struct Case {
        const char *name;
        QList<qint64> times;
        QList<qint64> expected; // file ids, 1-based in the order of times
        int mediaType = 0;
    };
    // An arbitrary base time in milliseconds; only the distances between the times matter to the
    // rule.
    const qint64 t = 1'600'000'000'000;
    // The limit is inclusive: 5000 ms qualifies, 5001 does not. More than five photos at one time
    // make that time ignored as a whole, which leaves the photo one second later alone, and lets
    // photos 1 and 8 meet across it, 4 s apart. In the chain each photo is measured against its
    // neighbour: the third is 10 s from the first but 5 s from the second, while the fourth is 10
    // s from the third and drops out.
    const std::vector<Case> cases = {
        {"3 s apart", {t, t + 3000}, {1, 2}},
        {"5000 ms apart", {t, t + 5000}, {1, 2}},
        {"5001 ms apart", {t, t + 5001}, {}},
        {"five at one time", {t, t, t, t, t}, {1, 2, 3, 4, 5}},
        {"six at one time, one a second later", {t, t, t, t, t, t, t + 1000}, {}},
        {"an ignored time between two photos 4 s apart",
            {t, t + 2000, t + 2000, t + 2000, t + 2000, t + 2000, t + 2000, t + 4000}, {1, 8}},
        {"a chain of photos 5 s apart", {t, t + 5000, t + 10000, t + 20000}, {1, 2, 3}},
        {"videos are never close shots", {t, t + 1000}, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The volumes table needs no clearing here because these copies are added without a
        // volume.
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        // Ids start at 1 and follow the list of times, so the numbers in expected are positions in
        // times plus one.
        for (qsizetype i = 0; i < c.times.size(); ++i) {
            addFile(
                i + 1, QStringLiteral("h%1").arg(i + 1), QStringLiteral("p%1.jpg").arg(i + 1), c.mediaType, c.times[i]);
            addCopy(i + 1, i + 1, std::nullopt, QStringLiteral("/home/u/p%1.jpg").arg(i + 1));
        }
        // Compares lists, not sets, so the order by time is checked along with the choice of
        // files.
        EXPECT_EQ(candidateIds(), c.expected);
    }
}

// The representative copy is the file's lowest copy id with a path, and a photo
// without a date or copy never shows.
TEST_F(CloseShotSearchTest, RowsCarryTheRepresentativeCopy)
{
    addVolume(1, "Archivio", "/media/u/Archivio", QStringLiteral("/media/u/Archivio"));
    addFile(1, "h1", "a.jpg", 0, 1000, 500);
    addFile(2, "h2", "b.jpg", 0, 2000);
    // File 3 has a copy but no date, and file 4 has a date close enough to qualify but no copy.
    // Files 1 and 2, one second apart, are left as the only rows.
    addFile(3, "h3", "c.jpg", 0, std::nullopt);
    addFile(4, "h4", "d.jpg", 0, 2500);
    // Copy 5 has the lowest id but no path, so it is passed over. Copy 6 is taken in spite of its
    // status 2, ahead of copy 7, because status plays no part in the choice.
    addCopy(5, 1, 1, "", 0);
    addCopy(6, 1, 1, "/Foto/a.jpg", 2);
    addCopy(7, 1, 1, "/Altro/a.jpg");
    addCopy(8, 2, std::nullopt, "/home/u/b.jpg");
    addCopy(9, 3, std::nullopt, "/home/u/c.jpg");

    const QList<CloseShotRow> rows = findCloseShots(dbPath());
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].copyId, 6);
    EXPECT_EQ(rows[0].folder, QStringLiteral("/Foto"));
    EXPECT_EQ(rows[0].size, 500);
    EXPECT_EQ(rows[0].volumeId, 1);
    EXPECT_EQ(rows[0].scanFrom, QStringLiteral("/media/u/Archivio"));
    EXPECT_EQ(rows[1].fileId, 2);
    EXPECT_FALSE(rows[1].volumeId.has_value());

    // Stands in for the real path resolver: it puts a fixed root in front of the stored path and
    // ignores the other arguments, so the check below shows that the photo takes its path from the
    // resolver.
    const CloseShotPhoto photo = closeShotFromRow(rows[0], [](const QString &path, const auto &, const auto &, auto) {
        return QStringLiteral("/media/u/Archivio") + path;
    });
    EXPECT_EQ(photo.path, QStringLiteral("/media/u/Archivio/Foto/a.jpg"));
    EXPECT_EQ(photo.capturedAt, 1000);
}

// Another connection holding an exclusive lock for a moment only delays the search.
TEST_F(CloseShotSearchTest, WaitsForAnExclusiveLockOnAnotherConnection)
{
    addFile(1, "h1", "a.jpg", 0, 1000);
    addFile(2, "h2", "b.jpg", 0, 2000);
    addCopy(1, 1, std::nullopt, "/home/u/a.jpg");
    addCopy(2, 2, std::nullopt, "/home/u/b.jpg");

    auto other = side(1000);
    // The lock is in place before the search starts. The second thread releases it after 300 ms,
    // since this thread is waiting inside runTask() by then.
    other->execute(QStringLiteral("BEGIN EXCLUSIVE"));
    std::thread release([&other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other->execute(QStringLiteral("COMMIT"));
    });
    const QList<CloseShotRow> rows = runTask(findDuplicatesByTime(dbPath()));
    // Joining comes before the assertions because a failed ASSERT returns from the test at once,
    // and destroying a std::thread that is still joinable ends the program. It also keeps other
    // alive until the thread has finished with it.
    release.join();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].fileId, 2);
}

// Without a catalogue path, or with no file there, the search is empty and says why.
TEST_F(CloseShotSearchTest, FailuresGiveAnEmptyListAndALogLine)
{
    EXPECT_TRUE(runTask(findDuplicatesByTime(std::nullopt)).isEmpty());
    QString error;
    // The home folder exists but the file does not, so opening the database fails. The caller gets
    // an empty list, and the error text is what tells this apart from a search without results.
    EXPECT_TRUE(runTask(findDuplicatesByTime(home.path() + QStringLiteral("/missing.db"), &error)).isEmpty());
    EXPECT_FALSE(error.isEmpty());
    const QStringList lines = messages();
    // Guards the index below. The two searches log in the order they ran, so the line about the
    // null path is the last but one and that of the failed opening the last.
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(
        lines[lines.size() - 2], QStringLiteral("[findDuplicatesByTime] _dbFilePath null — DB non ancora aperto"));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("[findDuplicatesByTime] Errore isolate: ")));
}

} // namespace
