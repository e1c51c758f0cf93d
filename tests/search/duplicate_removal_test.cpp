#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include "host/host_channel.h"
#include "kit/fixture_disks.h"
#include "safety/system_trash.h"
#include "search/duplicate_removal.h"
#include "search/duplicate_search.h"
#include "search/duplicates_fixture.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

const QString kScan = QStringLiteral("/Foto");

// A disk mounted under the fixture base with real files, a real catalogue, the
// host's own Trash channel and the review's state as a fake.
class DuplicateRemovalTest
    : public DuplicatesCatalogueTest
    , protected FixtureDisks {
protected:
    void SetUp() override
    {
        DuplicatesCatalogueTest::SetUp();
        disk = mountDisk(QStringLiteral("Archivio"), QStringLiteral("S1"));
        addVolume(1, "Archivio", QString(), kScan, QStringLiteral("S1"));
        roots.insert(1, disk + kScan);
        findings.database = sharedDb();
        findings.volumeRoots = [this] { return roots; };
        findings.onChanged = [this]() -> QCoro::Task<> {
            ++changes;
            co_return;
        };
        findings.services.moveToTrash = [this](QString path) {
            trashed << path;
            return moveToSystemTrash(&channel, path);
        };
        findings.services.quickLookThumbnail
            = [this](QString path, int size) -> QCoro::Task<std::optional<QByteArray>> {
            quickLooks << QStringLiteral("%1@%2").arg(path).arg(size);
            co_return QByteArray("made");
        };
    }

    // Writes the bytes at the stored path of volume 1 and answers the absolute path.
    QString writeOnDisk(const QString &stored, const QByteArray &bytes)
    {
        const QString path = disk + kScan + stored;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    static QString fingerprintOf(const QString &path) { return runTask(contentFingerprint(path)); }

    // A file on the disk with a copy row; the file row is made from the first copy's bytes.
    QString addDiskCopy(qint64 copyId, qint64 fileId, const QString &stored, const QByteArray &bytes = "photo bytes",
        int mediaType = 0, std::optional<qint64> createdAt = std::nullopt)
    {
        const QString path = writeOnDisk(stored, bytes);
        if (count(QStringLiteral("SELECT COUNT(*) AS v FROM files WHERE id = %1").arg(fileId)) == 0)
            addFile(fileId, fingerprintOf(path), QFileInfo(path).fileName(), mediaType, createdAt, bytes.size());
        addCopy(copyId, fileId, 1, stored);
        return path;
    }
    QString hashOf(qint64 fileId)
    {
        return readColumn<QString>(
            rows(QStringLiteral("SELECT hash FROM files WHERE id = %1").arg(fileId)).front(), u"hash");
    }
    qint64 copies() { return count(QStringLiteral("SELECT COUNT(*) AS v FROM copies")); }
    bool hasCopy(qint64 id)
    {
        return count(QStringLiteral("SELECT COUNT(*) AS v FROM copies WHERE id = %1").arg(id)) == 1;
    }

    FolderPairGroup group(const QString &folderA, const QString &folderB, QList<DuplicatePair> pairs)
    {
        FolderPairGroup g;
        g.volumeName = QStringLiteral("Archivio");
        g.folderA = disk + kScan + folderA;
        g.folderB = disk + kScan + folderB;
        g.pairs = std::move(pairs);
        g.pairCount = g.pairs.size();
        return g;
    }
    DuplicatePair pair(qint64 a, qint64 b, qint64 fileId)
    {
        DuplicatePair p;
        p.copyIdA = a;
        p.copyIdB = b;
        p.name = QStringLiteral("file%1").arg(fileId);
        p.hash = hashOf(fileId);
        return p;
    }
    void decide(const FolderPairGroup &g, const QString &choice)
    {
        target->choices.insert(decisionKeyOfGroup(g), choice);
    }

    void runRemoval()
    {
        clock.advance(0);
        runTask(trashChosenDuplicates(target, findings));
    }
    QString trashFolder() const { return home.path() + QStringLiteral("/.local/share/Trash/files"); }
    QStringList inTrash() const
    {
        return QDir(trashFolder()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    }

    ManualClock clock;
    host::HostChannel channel{false, QStringLiteral("/usr/bin/corvanta")};
    QString disk;
    VolumeRootMap roots;
    DuplicatesFindings findings;
    std::shared_ptr<FakeRemovalTarget> target = std::make_shared<FakeRemovalTarget>();
    QStringList trashed;
    QStringList quickLooks;
    int changes = 0;
};

// "neither" over two pairs gives up A1, B1, A2, B2 in that order; the group is done.
TEST_F(DuplicateRemovalTest, NeitherGivesUpEachPairInOrder)
{
    const QString a1 = addDiskCopy(1, 1, "/A/one.jpg", "one");
    const QString b1 = addDiskCopy(2, 1, "/B/one.jpg", "one");
    const QString a2 = addDiskCopy(3, 2, "/A/two.jpg", "two");
    const QString b2 = addDiskCopy(4, 2, "/B/two.jpg", "two");
    const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1), pair(3, 4, 2)});
    target->content = {g};
    decide(g, pairChoice::neither);

    runRemoval();
    EXPECT_EQ(trashed, (QStringList{a1, b1, a2, b2}));
    EXPECT_EQ(inTrash().size(), 4);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 2); // pairs keep the file rows
    ASSERT_TRUE(target->result);
    EXPECT_TRUE(target->result->finishedGroupKeys.contains(decisionKeyOfGroup(g)));
    EXPECT_EQ(target->result->summaryLines, QStringList{QStringLiteral("✓ 4 file nel Cestino")});
    EXPECT_EQ(target->total, 4);
    EXPECT_EQ(target->done, 4);
    EXPECT_EQ(changes, 1);
}

// One copy through the host's real channel: in the freedesktop Trash, its row gone,
// the start and end lines with their times.
TEST_F(DuplicateRemovalTest, OneCopyGoesToTheTrashThroughTheHostChannel)
{
    addDiskCopy(1, 1, "/A/one.jpg");
    const QString b = addDiskCopy(2, 1, "/B/one.jpg");
    const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
    target->content = {g};
    decide(g, pairChoice::a);

    runRemoval();
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_EQ(inTrash(), QStringList{QStringLiteral("one.jpg")});
    EXPECT_TRUE(hasCopy(1));
    EXPECT_FALSE(hasCopy(2));
    const QString t = QStringLiteral("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}");
    const QStringList lines = messages();
    EXPECT_EQ(lines
                  .filter(QRegularExpression(
                      QStringLiteral("^\\[Doppioni\\]\\[Cestino\\] avvio: 1 file da spostare, inizio ") + t + "$"))
                  .size(),
        1);
    EXPECT_EQ(lines
                  .filter(QRegularExpression(
                      QStringLiteral("^\\[Doppioni\\]\\[Cestino\\] fine: 1 nel Cestino, 0 già assenti, 0 saltati "
                                     "\\(disco non collegato\\), 0 errori — inizio ")
                      + t + ", fine " + t + ", durata 0s$"))
                  .size(),
        1)
        << lines.join('\n').toStdString();
}

// Two catalogue paths reaching one file are never a pair to thin out under "a" or
// "b"; two different files (names differing in case, a hard link aside) are.
TEST_F(DuplicateRemovalTest, OnePhysicalFileIsNeverThinnedOut)
{
    struct Case {
        const char *name;
        std::function<void()> build; // copies 1 (A) and 2 (B) of file 1
        QString choice;
        bool sameFile;
        int trashedCount;
        bool sameFolder;
    };
    const std::vector<Case> cases = {
        {"symlink under a",
            [this] {
                const QString real = addDiskCopy(2, 1, "/B/x.jpg");
                QDir().mkpath(disk + kScan + "/A");
                QFile::link(real, disk + kScan + "/A/x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
            },
            pairChoice::a, true, 0, false},
        {"symlink under neither",
            [this] {
                const QString real = addDiskCopy(2, 1, "/B/x.jpg");
                QDir().mkpath(disk + kScan + "/A");
                QFile::link(real, disk + kScan + "/A/x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
            },
            pairChoice::neither, true, 2, false},
        {"hard link in one folder under b",
            [this] {
                const QString real = addDiskCopy(2, 1, "/A/x.jpg");
                ASSERT_EQ(::link(QFile::encodeName(real).constData(),
                              QFile::encodeName(disk + kScan + "/A/w.jpg").constData()),
                    0);
                addCopy(1, 1, 1, "/A/w.jpg");
            },
            pairChoice::b, true, 0, true},
        {"IMG.JPG and img.jpg under a",
            [this] {
                addDiskCopy(1, 1, "/A/IMG.JPG");
                addDiskCopy(2, 1, "/A/img.jpg");
            },
            pairChoice::a, false, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        QDir(disk + kScan).removeRecursively();
        QDir(trashFolder()).removeRecursively();
        LogService::resetForTesting();
        QFile::remove(home.supportFolder() + QStringLiteral("/corvanta.log"));
        LogService::initSync();
        target = std::make_shared<FakeRemovalTarget>();
        c.build();
        const FolderPairGroup g
            = c.sameFolder ? group("/A", "/A", {pair(1, 2, 1)}) : group("/A", "/B", {pair(1, 2, 1)});
        if (c.sameFolder) {
            target->same = {g};
            target->choices.insert(decisionKeyOfPair(g, g.pairs.first()), c.choice);
        } else {
            target->content = {g};
            decide(g, c.choice);
        }
        EXPECT_EQ(runTask(isSamePhysicalFile(sharedDb(), roots, 1, 2)), c.sameFile);
        runRemoval();
        EXPECT_EQ(inTrash().size(), c.trashedCount);
        EXPECT_EQ(copies(), 2 - c.trashedCount);
        const QString skip = QStringLiteral("[Doppioni] saltata file1: stesso file fisico raggiunto da due path "
                                            "(symlink/junction) — nessun doppione reale da eliminare");
        EXPECT_EQ(messages().contains(skip), c.sameFile && c.choice != pairChoice::neither);
        ASSERT_TRUE(target->result);
        if (c.sameFolder) {
            EXPECT_TRUE(target->result->finishedPairKeys.contains(decisionKeyOfPair(g, g.pairs.first())));
            EXPECT_TRUE(target->result->remainingSameFolderGroups.isEmpty());
        }
    }
}

// What stays where it is: an unplugged disk, an empty mount folder, another disk at
// the mount root, bytes rewritten since the scan, a phone's copy; and a file deleted
// by hand, which only leaves the catalogue.
TEST_F(DuplicateRemovalTest, OnlyTheCataloguesOwnCopyLeaves)
{
    struct Case {
        const char *name;
        std::function<void()> change; // after copies 1 (/A) and 2 (/B) of file 1 exist
        bool bGone; // copy 2's file and row are gone
        QStringList summary;
        QString line;
        bool groupFinished;
    };
    const QString skipped = QStringLiteral("⏸ 1 saltati (disco non collegato — ricollegalo e riprova)");
    const QString notMoved = QStringLiteral("⚠ 1 non spostati (contenuto non verificato — vedi log)");
    const std::vector<Case> cases = {
        {"unplugged", [this] { roots.clear(); }, false, {skipped}, QString(), false},
        {"empty mount folder",
            [this] {
                disks.entries.clear();
                QDir(disk + kScan).removeRecursively();
                QDir().mkpath(disk);
            },
            false, {skipped}, QString(), false},
        {"another disk at the root with other bytes",
            [this] {
                disks.entries.clear();
                disks.devices.clear();
                mountDisk(QStringLiteral("Archivio"), QStringLiteral("S2"));
                writeOnDisk("/B/one.jpg", "a camera card's own photo");
            },
            false, {skipped}, QStringLiteral("[Doppioni][Cestino] non spostato (disco diverso): "), false},
        {"rewritten since the scan", [this] { writeOnDisk("/B/one.jpg", "rewritten"); }, false, {notMoved},
            QStringLiteral("[Doppioni][Cestino] non spostato (contenuto diverso): "), true},
        {"deleted by hand", [this] { QFile::remove(disk + kScan + "/B/one.jpg"); }, true,
            {QStringLiteral("✓ 1 rimossi dall'app (file già assenti)")}, QString(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        disks.entries.clear();
        disks.devices.clear();
        mountDisk(QStringLiteral("Archivio"), QStringLiteral("S1"));
        roots = {{1, disk + kScan}};
        QDir(disk + kScan).removeRecursively();
        QDir(trashFolder()).removeRecursively();
        target = std::make_shared<FakeRemovalTarget>();
        addDiskCopy(1, 1, "/A/one.jpg");
        const QString b = addDiskCopy(2, 1, "/B/one.jpg");
        c.change();
        const QByteArray changed = CatalogueTest::fileBytes(b);
        const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
        target->content = {g};
        decide(g, pairChoice::a);

        runRemoval();
        EXPECT_TRUE(inTrash().isEmpty());
        EXPECT_EQ(hasCopy(2), !c.bGone);
        EXPECT_TRUE(hasCopy(1));
        if (!c.bGone) {
            EXPECT_EQ(CatalogueTest::fileBytes(b), changed);
        }
        ASSERT_TRUE(target->result);
        EXPECT_EQ(target->result->summaryLines, c.summary);
        EXPECT_EQ(target->result->finishedGroupKeys.contains(decisionKeyOfGroup(g)), c.groupFinished);
        if (!c.line.isEmpty()) {
            EXPECT_EQ(messages().filter(c.line).size(), 1);
        }
    }
}

// A close shot's copy is the catalogue's last: its file row and tags go with it. A
// phone's copy is never touched, even at an existing path in HOME.
TEST_F(DuplicateRemovalTest, CloseShotsTakeTheirFileRowWithTheLastCopy)
{
    addDiskCopy(1, 1, "/A/p.jpg", "p", 0, 1000);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')"));
    const QString phonePath = home.writeFile(QStringLiteral("x.jpg"), "phone bytes");
    addFile(2, fingerprintOf(phonePath), "x.jpg", 0, 2000);
    addCopy(2, 2, std::nullopt, phonePath, 0, QStringLiteral("iphone-1"));

    CloseShotPhoto first{1, 1, hashOf(1), "p.jpg", disk + kScan + "/A/p.jpg", "/A", 1, 1000};
    CloseShotPhoto second{2, 2, hashOf(2), "x.jpg", phonePath, QString(), 11, 2000};
    target->shots = {first, second};
    target->marks = {0, 1, 5};

    runRemoval();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM files WHERE id = 1")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM tags")), 0);
    EXPECT_TRUE(QFileInfo::exists(phonePath));
    EXPECT_TRUE(hasCopy(2));
    EXPECT_EQ(messages()
                  .filter(QStringLiteral("[Doppioni][Cestino] non spostato (copia del dispositivo): ") + phonePath)
                  .size(),
        1);
    ASSERT_TRUE(target->result);
    EXPECT_EQ(target->result->trashedCloseShotIndices, QList<int>{0});
    EXPECT_EQ(target->result->summaryLines,
        (QStringList{QStringLiteral("✓ 1 file nel Cestino"),
            QStringLiteral("⚠ 1 non spostati (contenuto non verificato — vedi log)")}));
    EXPECT_EQ(target->names, (QStringList{QStringLiteral("p.jpg"), QStringLiteral("x.jpg")}));
    EXPECT_EQ(target->done, 2);
}

// The rows of a trashed copy go; a file standing at its path again is left alone.
TEST_F(DuplicateRemovalTest, DeletingACopyRecordLeavesTheDiskAlone)
{
    const QString path = addDiskCopy(1, 1, "/A/p.jpg");
    runTask(deleteCopyRecord(sharedDb(), 1, path, 1));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 0);
}

// A failing statement for one copy is that copy's error; the next copy is handled and
// the review's progress still ends with its result.
TEST_F(DuplicateRemovalTest, AFailingDeleteIsOneCopysError)
{
    addDiskCopy(1, 1, "/A/one.jpg", "one");
    const QString b1 = addDiskCopy(2, 1, "/B/one.jpg", "one");
    addDiskCopy(3, 2, "/A/two.jpg", "two");
    addDiskCopy(4, 2, "/B/two.jpg", "two");
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE DELETE ON copies WHEN old.id = 2 BEGIN SELECT RAISE(ABORT, "
                        "'copia bloccata'); END"));
    const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1), pair(3, 4, 2)});
    target->content = {g};
    decide(g, pairChoice::a);

    runRemoval();
    EXPECT_EQ(messages()
                  .filter(QStringLiteral("[Doppioni][Cestino] errore ") + b1 + QStringLiteral(": copia bloccata"))
                  .size(),
        1);
    EXPECT_FALSE(hasCopy(4));
    ASSERT_TRUE(target->result);
    EXPECT_EQ(target->done, 2);
    EXPECT_EQ(target->result->summaryLines,
        (QStringList{QStringLiteral("✓ 1 file nel Cestino"), QStringLiteral("⚠ 1 errori (file in uso)")}));
}

// Names holding the old separators: the search's pairs keep their own ids, so
// "neither" gives up exactly those copies and copies 7 and 9 stay.
TEST_F(DuplicateRemovalTest, SeparatorsInNamesNeverReachOtherCopies)
{
    addDiskCopy(7, 3, "/A/other.jpg", "other");
    addDiskCopy(9, 3, "/Z/other.jpg", "other");
    addDiskCopy(20, 1, "/A/a|||7:::9.jpg", "first");
    addDiskCopy(21, 1, "/B/a|||7:::9.jpg", "first");
    addDiskCopy(30, 2, "/A/b:::c.jpg", "second");
    addDiskCopy(31, 2, "/B/b:::c.jpg", "second");

    const ContentSearch found
        = awaitTask(db->runOnWorker<ContentSearch>([](SqliteConnection &c) { return searchContentDuplicates(c); }));
    for (const StoredPairGroup &stored : found.groups) {
        const FolderPairGroup g = toFolderPairGroup(stored, found.volumes.value(1), found.folderCounts, true, roots);
        if (g.folderB.endsWith(QStringLiteral("/B"))) {
            target->content.append(g);
            decide(g, pairChoice::neither);
        }
    }
    ASSERT_EQ(target->content.size(), 1);
    ASSERT_EQ(target->content.first().pairs.size(), 2);

    runRemoval();
    EXPECT_TRUE(hasCopy(7));
    EXPECT_TRUE(hasCopy(9));
    EXPECT_EQ(copies(), 2);
    EXPECT_EQ(inTrash().size(), 4);
}

// A mark looked up while a removal started is dropped: its index may name another
// photo by now. Without a removal the mark lands after the warning.
TEST_F(DuplicateRemovalTest, AMarkOutlivedByARemovalStartIsDropped)
{
    addDiskCopy(1, 1, "/A/p.jpg", "p", 0, 1000);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')"));
    exec(QStringLiteral("UPDATE files SET description = '  Estate  ' WHERE id = 1"));

    runTask(loadCompareDetails(target, findings, hashOf(1), 0));
    ASSERT_EQ(target->warnings.size(), 1);
    EXPECT_EQ(target->warnings.first().first, QStringList{QStringLiteral("mare")});
    EXPECT_EQ(target->warnings.first().second, QStringList{QStringLiteral("Estate")});
    EXPECT_EQ(target->marks, QSet<int>{0});

    target->marks.clear();
    target->onWarning = [this] { target->beginRemovalProgress(0); };
    runTask(loadCompareDetails(target, findings, hashOf(1), 0));
    EXPECT_TRUE(target->marks.isEmpty());
    EXPECT_EQ(messages().last(), QStringLiteral("[Doppioni] segno scartato: rimozione avviata nel frattempo"));
}

// A choice on a group reads every pair's file; it is stored after the warning, and
// not at all once the review has closed.
TEST_F(DuplicateRemovalTest, PairDetailsWarnThenStoreTheChoice)
{
    addDiskCopy(1, 1, "/A/one.jpg", "one");
    addDiskCopy(2, 1, "/B/one.jpg", "one");
    addDiskCopy(3, 2, "/A/two.jpg", "two");
    addDiskCopy(4, 2, "/B/two.jpg", "two");
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare'), (2, 'mare'), (2, 'sole')"));
    const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1), pair(3, 4, 2)});

    runTask(loadPairDetails(target, findings, g, pairChoice::b, std::nullopt, decisionKeyOfGroup(g)));
    ASSERT_EQ(target->warnings.size(), 1);
    EXPECT_EQ(target->warnings.first().first, (QStringList{QStringLiteral("mare"), QStringLiteral("sole")}));
    EXPECT_EQ(target->choices.value(decisionKeyOfGroup(g)), pairChoice::b);

    target->choices.clear();
    target->onWarning = [this] { target->shown = false; };
    runTask(
        loadPairDetails(target, findings, g, pairChoice::a, g.pairs.first(), decisionKeyOfPair(g, g.pairs.first())));
    EXPECT_TRUE(target->choices.isEmpty());
}

// The cache entry of a one-character fingerprint is looked for under "xx"; without
// one the bytes are made at 280 and no cache folder appears.
TEST_F(DuplicateRemovalTest, CloseShotThumbnailReadsTheCacheOrMakesBytes)
{
    const CloseShotThumbnails thumbnails;
    CloseShotPhoto photo;
    photo.hash = QStringLiteral("a");
    photo.path = QStringLiteral("/media/x/a.jpg");
    EXPECT_TRUE(thumbnails.cachePathOf(photo.hash).endsWith(QStringLiteral("/thumbnails/xx/a.jpg")));

    EXPECT_EQ(runTask(thumbnails.load(findings, photo)), QByteArray("made"));
    EXPECT_EQ(quickLooks, QStringList{QStringLiteral("/media/x/a.jpg@280")});
    EXPECT_FALSE(QFileInfo::exists(home.supportFolder() + QStringLiteral("/thumbnails")));

    QDir().mkpath(home.supportFolder() + QStringLiteral("/thumbnails/xx"));
    QFile cached(thumbnails.cachePathOf(photo.hash));
    ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
    cached.write("cached");
    cached.close();
    EXPECT_EQ(runTask(thumbnails.load(findings, photo)), QByteArray("cached"));
    EXPECT_EQ(quickLooks.size(), 1);
}

} // namespace
