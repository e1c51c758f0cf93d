/*
 * Runs the removal of chosen duplicates on real files, a real catalogue and the host's Trash
 * channel, while a fake target plays the review and holds its groups, choices, marks and answers.
 * A test writes files and rows, puts groups and decisions into the target, runs the removal, then
 * compares the Trash folder, the rows, the log and the result. Files and rows come before groups,
 * because a pair reads its fingerprint from the catalogue. A second fixture adds a backup disk to
 * test the protection of a file's last verified copy, and the closing test uses the real review
 * dialog.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include "host/host_channel.h"
#include "kit/fixture_disks.h"
#include "kit/real_popup.h"
#include "safety/integrity_check.h"
#include "safety/system_trash.h"
#include "search/duplicate_removal.h"
#include "search/duplicate_search.h"
#include "search/duplicates_fixture.h"
#include "search/duplicates_review_screen.h"
#include "search/duplicates_review_widgets.h"
#include "texts/localization_scope.h"
#include "volumes/content_fingerprint.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Stored copy paths start below this folder: with the disk mounted at D, the row "/A/x.jpg" of
// volume 1 is the file D/Foto/A/x.jpg. The roots map holds D/Foto for that volume.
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
        // The serial S1 is given to the mounted disk and to the volume row alike. A later case
        // mounts S2 at the same place while the row keeps S1, and the removal has to notice the
        // difference.
        disk = mountDisk(QStringLiteral("Archivio"), QStringLiteral("S1"));
        addVolume(1, "Archivio", QString(), kScan, QStringLiteral("S1"));
        roots.insert(1, disk + kScan);
        findings.database = sharedDb();
        // Answers the map as it is at the moment of the call, so a test can unplug or add a volume
        // after SetUp and the removal sees it.
        findings.volumeRoots = [this] { return roots; };
        findings.onChanged = [this]() -> QCoro::Task<> {
            ++changes;
            co_return;
        };
        // Notes the path before the real move, so the list shows the order of the requests, even
        // of one that fails.
        findings.services.moveToTrash = [this](QString path) {
            trashed << path;
            return moveToSystemTrash(&channel, path);
        };
        // Answers fixed bytes and records "path@size", which lets the thumbnail test tell bytes
        // made on demand from bytes read out of the cache.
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
        // A file already at the path is overwritten and the catalogue isn't told, which is how the
        // cases with rewritten bytes come about.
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
        // Only the first copy of a file id sets the fingerprint and the size. A second copy
        // written with other bytes would therefore no longer match its own file row.
        if (count(QStringLiteral("SELECT COUNT(*) AS v FROM files WHERE id = %1").arg(fileId)) == 0)
            addFile(fileId, fingerprintOf(path), QFileInfo(path).fileName(), mediaType, createdAt, bytes.size());
        addCopy(copyId, fileId, 1, stored);
        return path;
    }
    QString hashOf(qint64 fileId)
    {
        // The file row must exist already, since front() needs at least one row; build the copies
        // before calling pair().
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
        // Group folders are absolute paths on the mounted disk, unlike the copy rows, which hold
        // paths below the volume root. Passing the same folder twice gives a same-folder group.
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
        // This label is what the log prints for a skipped pair, such as "file1", not the name of
        // the file on the disk.
        p.name = QStringLiteral("file%1").arg(fileId);
        p.hash = hashOf(fileId);
        return p;
    }
    void decide(const FolderPairGroup &g, const QString &choice)
    {
        // The key is made of the volume name and the two folders, so one choice covers every pair
        // of the group.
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
        // QDir::System is needed for links whose target is gone. In the symlink case under
        // "neither" the link and then its file are moved, so the link in the Trash points at
        // nothing and would otherwise not be listed.
        return QDir(trashFolder()).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    }

    ManualClock clock;
    host::HostChannel channel{false, QStringLiteral("/usr/bin/corvanta")};
    QString disk;
    VolumeRootMap roots;
    DuplicatesFindings findings;
    // Tests that loop over cases replace the whole target for each case, so no choice, mark or
    // result carries over.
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
    target->confirmAnswer = true;

    runRemoval();
    // One question that covers two files: the entry is a number of files, not a file id. Both
    // files would lose their last copy.
    EXPECT_EQ(target->confirmations, QList<qint64>{2});
    EXPECT_EQ(trashed, (QStringList{a1, b1, a2, b2}));
    EXPECT_EQ(inTrash().size(), 4);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 2); // pairs keep the file rows
    ASSERT_TRUE(target->result);
    EXPECT_TRUE(target->result->finishedGroupKeys.contains(decisionKeyOfGroup(g)));
    EXPECT_EQ(target->result->summaryLines, QStringList{QStringLiteral("✓ 4 file nel Cestino")});
    // Progress counts copies, not pairs: two pairs with both sides given up make four steps.
    EXPECT_EQ(target->total, 4);
    EXPECT_EQ(target->done, 4);
    // The change is reported once for the whole run, not once for each copy.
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
    // The choice names the side that is kept: "a" keeps copy 1 in /A and gives up copy 2 in /B.
    decide(g, pairChoice::a);

    runRemoval();
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_EQ(inTrash(), QStringList{QStringLiteral("one.jpg")});
    EXPECT_TRUE(hasCopy(1));
    EXPECT_FALSE(hasCopy(2));
    // The times differ on each run, so only their form down to the millisecond is matched; the
    // counts around them are literal.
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
                // Copy 1 is only a link to the file of copy 2. Choice "a" would keep the link and
                // move the real file, leaving a link to nothing and no photo, so the pair has to
                // be skipped.
                const QString real = addDiskCopy(2, 1, "/B/x.jpg");
                QDir().mkpath(disk + kScan + "/A");
                QFile::link(real, disk + kScan + "/A/x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
            },
            pairChoice::a, true, 0, false},
        {"symlink under neither",
            [this] {
                // Under "neither" both sides are to go, so one shared file is no reason to stop:
                // the link and the file both reach the Trash and no skip line is logged.
                const QString real = addDiskCopy(2, 1, "/B/x.jpg");
                QDir().mkpath(disk + kScan + "/A");
                QFile::link(real, disk + kScan + "/A/x.jpg");
                addCopy(1, 1, 1, "/A/x.jpg");
            },
            pairChoice::neither, true, 2, false},
        {"hard link in one folder under b",
            [this] {
                const QString real = addDiskCopy(2, 1, "/A/x.jpg");
                // QFile::link would make a symbolic link; the system call makes a second name for
                // the same file, which no look at the path alone can reveal. A failed ASSERT here
                // leaves just this lambda, not the test.
                ASSERT_EQ(::link(QFile::encodeName(real).constData(),
                              QFile::encodeName(disk + kScan + "/A/w.jpg").constData()),
                    0);
                addCopy(1, 1, 1, "/A/w.jpg");
            },
            pairChoice::b, true, 0, true},
        {"IMG.JPG and img.jpg under a",
            [this] {
                // These are two files only on a file system that tells upper from lower case.
                // Comparing the paths without regard to case would wrongly take them for one.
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
        // The log starts afresh for each case: the first case writes the skip line, and the second
        // expects it to be absent.
        LogService::resetForTesting();
        QFile::remove(home.supportFolder() + QStringLiteral("/corvanta.log"));
        LogService::initSync();
        target = std::make_shared<FakeRemovalTarget>();
        // Needed by the "neither" case, which gives up the last copies and would stop at the
        // question.
        target->confirmAnswer = true;
        c.build();
        const FolderPairGroup g
            = c.sameFolder ? group("/A", "/A", {pair(1, 2, 1)}) : group("/A", "/B", {pair(1, 2, 1)});
        // Same-folder groups are decided pair by pair and content groups as a whole, so both the
        // list and the key of the choice differ.
        if (c.sameFolder) {
            target->same = {g};
            target->choices.insert(decisionKeyOfPair(g, g.pairs.first()), c.choice);
        } else {
            target->content = {g};
            decide(g, c.choice);
        }
        // Asked before the removal, while both paths still lead to a file.
        EXPECT_EQ(runTask(isSamePhysicalFile(sharedDb(), roots, 1, 2)), c.sameFile);
        runRemoval();
        EXPECT_EQ(inTrash().size(), c.trashedCount);
        // A skipped pair keeps both of its rows, so 2 - 0 = 2; the pair of two real files ends
        // with 2 - 1 = 1.
        EXPECT_EQ(copies(), 2 - c.trashedCount);
        const QString skip = QStringLiteral("[Doppioni] saltata file1: stesso file fisico raggiunto da due path "
                                            "(symlink/junction) — nessun doppione reale da eliminare");
        EXPECT_EQ(messages().contains(skip), c.sameFile && c.choice != pairChoice::neither);
        ASSERT_TRUE(target->result);
        if (c.sameFolder) {
            // A pair skipped as one physical file counts as finished too and leaves the review,
            // since there is nothing in it to decide.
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
    // The outcome depends on the cause. A disk that is absent or replaced gives "skipped" and
    // leaves the group open for another try. Rewritten bytes give "not moved", yet the group is
    // finished. A file deleted by hand on a disk that is present loses its row, and the group is
    // finished as well.
    const std::vector<Case> cases = {
        {"unplugged", [this] { roots.clear(); }, false, {skipped}, QString(), false},
        {"empty mount folder",
            [this] {
                // The mount folder remains as an ordinary empty folder once the disk is gone.
                // Every file then looks deleted, so a missing file alone must not cost its row:
                // the disk has to be there first.
                disks.entries.clear();
                QDir(disk + kScan).removeRecursively();
                QDir().mkpath(disk);
            },
            false, {skipped}, QString(), false},
        {"another disk at the root with other bytes",
            [this] {
                // Same label and same mount folder, but another serial, and a file stands at the
                // very path the catalogue stores. That file belongs to the other disk and must not
                // be moved.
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
        // Earlier cases empty the disk table, put S2 at the mount or clear the roots, so the
        // original disk and its root are restored before any file is written.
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
        // Read after the change, so the later comparison asks whether the removal touched the
        // file, not whether it still has its first bytes.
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
        // An empty line means that the case makes no claim about the log.
        if (!c.line.isEmpty()) {
            EXPECT_EQ(messages().filter(c.line).size(), 1);
        }
    }
}

// A close shot's copy is the catalogue's last: confirmed, its file row and tags go with
// it. A photo only on the phone is never touched, even at an existing path in HOME.
TEST_F(DuplicateRemovalTest, CloseShotsTakeTheirFileRowWithTheLastCopy)
{
    addDiskCopy(1, 1, "/A/p.jpg", "p", 0, 1000);
    exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')"));
    const QString phonePath = home.writeFile(QStringLiteral("x.jpg"), "phone bytes");
    // The row carries the true fingerprint of the file in HOME, so a mismatch of bytes isn't what
    // protects the photo: its copy belongs to a phone.
    addFile(2, fingerprintOf(phonePath), "x.jpg", 0, 2000);
    addCopy(2, 2, std::nullopt, phonePath, 0, QStringLiteral("iphone-1"));

    CloseShotPhoto first{1, 1, hashOf(1), "p.jpg", disk + kScan + "/A/p.jpg", "/A", 1, 1000};
    CloseShotPhoto second{2, 2, hashOf(2), "x.jpg", phonePath, QString(), 11, 2000};
    target->shots = {first, second};
    // Index 5 lies beyond the two shots and has to be passed over without an effect on the counts.
    target->marks = {0, 1, 5};
    target->confirmAnswer = true;

    runRemoval();
    // The question names just the photo on the disk; the phone's photo isn't offered for giving
    // up.
    EXPECT_EQ(target->confirmations, QList<qint64>{1});
    // Close shots differ from pairs here: after "neither" on a pair the file row stays, as the
    // first test shows, but a close shot takes the row along with its last copy.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM files WHERE id = 1")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) AS v FROM tags")), 0);
    EXPECT_TRUE(QFileInfo::exists(phonePath));
    EXPECT_TRUE(hasCopy(2));
    EXPECT_EQ(messages()
                  .filter(QStringLiteral("[Doppioni][Cestino] non spostato (ultima copia verificata): x.jpg — "
                                         "nessuna copia sul computer, solo su disco di backup o telefono"))
                  .size(),
        1);
    ASSERT_TRUE(target->result);
    // The result names positions in target->shots, not file ids, so 0 stands for p.jpg.
    EXPECT_EQ(target->result->trashedCloseShotIndices, QList<int>{0});
    EXPECT_EQ(target->result->summaryLines,
        (QStringList{QStringLiteral("✓ 1 file nel Cestino"),
            QStringLiteral("⚠ 1 non spostati (ultima copia verificata — vedi log)")}));
    EXPECT_EQ(target->names, QStringList{QStringLiteral("p.jpg")});
    EXPECT_EQ(target->done, 1);
}

// The rows of a trashed copy go; a file standing at its path again is left alone.
TEST_F(DuplicateRemovalTest, DeletingACopyRecordLeavesTheDiskAlone)
{
    const QString path = addDiskCopy(1, 1, "/A/p.jpg");
    // Called on its own with nothing moved before, so the file stands at the path just as one
    // would that was written there again.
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
    // SQLite refuses the delete of row 2 with this text, which has to turn up in the log line of
    // that copy; the delete of row 4 passes.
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
    // The failed copy counts as a step too; otherwise the progress would stop one short of its
    // total.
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
    // If the ids were packed into one text with these separators, this name would be cut into 7
    // and 9, the ids of the two copies of other.jpg, and the wrong photos would go.
    addDiskCopy(20, 1, "/A/a|||7:::9.jpg", "first");
    addDiskCopy(21, 1, "/B/a|||7:::9.jpg", "first");
    addDiskCopy(30, 2, "/A/b:::c.jpg", "second");
    addDiskCopy(31, 2, "/B/b:::c.jpg", "second");

    // The pairs come from the real search and not from pair(), so the test follows the ids that
    // the search itself returns.
    const ContentSearch found
        = awaitTask(db->runOnWorker<ContentSearch>([](SqliteConnection &c) { return searchContentDuplicates(c); }));
    for (const StoredPairGroup &stored : found.groups) {
        const FolderPairGroup g = toFolderPairGroup(stored, found.volumes.value(1), found.folderCounts, true, roots);
        // The group of /A and /Z, which holds copies 7 and 9, gets no choice; only the two files
        // shared by /A and /B are given up.
        if (g.folderB.endsWith(QStringLiteral("/B"))) {
            target->content.append(g);
            decide(g, pairChoice::neither);
        }
    }
    target->confirmAnswer = true;
    // Both files must fall into one folder pair; without this check an empty search result would
    // leave nothing to remove and say little about the names.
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
    // The description is stored with blanks around it and reaches the warning trimmed.
    EXPECT_EQ(target->warnings.first().second, QStringList{QStringLiteral("Estate")});
    EXPECT_EQ(target->marks, QSet<int>{0});

    target->marks.clear();
    // Starts a removal from within the warning, after the photo was looked up and before its mark
    // is set.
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
    // Tags are gathered over both files and named once each: "mare" is on files 1 and 2 but
    // appears a single time.
    EXPECT_EQ(target->warnings.first().first, (QStringList{QStringLiteral("mare"), QStringLiteral("sole")}));
    EXPECT_EQ(target->choices.value(decisionKeyOfGroup(g)), pairChoice::b);

    target->choices.clear();
    // Closes the review while the warning is open, the last moment before the choice would be
    // stored.
    target->onWarning = [this] { target->shown = false; };
    // The call above passed no pair and decided the whole group; this one names a single pair and
    // stores under that pair's key.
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

    // The test makes the cache folder itself, because looking for an entry doesn't create it.
    QDir().mkpath(home.supportFolder() + QStringLiteral("/thumbnails/xx"));
    QFile cached(thumbnails.cachePathOf(photo.hash));
    ASSERT_TRUE(cached.open(QIODevice::WriteOnly));
    cached.write("cached");
    // Closing writes the buffered bytes out; the load below opens the file by its path and could
    // otherwise find it empty.
    cached.close();
    EXPECT_EQ(runTask(thumbnails.load(findings, photo)), QByteArray("cached"));
    // Still the one call from before: an entry in the cache spares making a thumbnail.
    EXPECT_EQ(quickLooks.size(), 1);
}

} // namespace

namespace {

// The review's removal beside a backup disk (volume 2), with the fixture's archive
// (volume 1): every case checks what is on disk and which rows remain afterwards.
class LastCopyTest : public DuplicateRemovalTest {
protected:
    void SetUp() override
    {
        DuplicateRemovalTest::SetUp();
        backupDisk = mountDisk(QStringLiteral("Backup"), QStringLiteral("S2"));
        addVolume(2, "Backup", QString(), kScan, QStringLiteral("S2"));
        // The backup flag decides several outcomes: close shots leave the copy on this volume, and
        // "neither" asks nothing while a good copy remains here.
        exec(QStringLiteral("UPDATE volumes SET is_backup = 1, type = 1 WHERE id = 2"));
        roots.insert(2, backupDisk + kScan);
    }
    QString writeAt(qint64 volume, const QString &stored, const QByteArray &bytes)
    {
        // The volume must be in roots: for an unknown id value() answers an empty string, and the
        // path would start at the root of the file system.
        const QString path = roots.value(volume) + stored;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // A copy row of file 1 (made from the bytes of its first copy) on a volume.
    QString copyOn(qint64 volume, qint64 copyId, const QString &stored, const QByteArray &bytes = "same photo")
    {
        const QString path = writeAt(volume, stored, bytes);
        // As in the base fixture, the first copy written fixes the fingerprint, so a case spoils a
        // copy by writing other bytes afterwards.
        if (count(QStringLiteral("SELECT COUNT(*) AS v FROM files WHERE id = 1")) == 0)
            addFile(1, fingerprintOf(path), QFileInfo(path).fileName(), 0, 1000, bytes.size());
        addCopy(copyId, 1, volume, stored);
        return path;
    }
    QList<qint64> copyIds()
    {
        QList<qint64> ids;
        for (const ResultRow &row : rows(QStringLiteral("SELECT id FROM copies ORDER BY id")))
            ids << readColumn<qint64>(row, u"id");
        return ids;
    }
    // Copies of file 1 whose row names a regular file carrying its fingerprint now.
    int verifiedCopies()
    {
        int n = 0;
        for (const ResultRow &row : rows(QStringLiteral(
                 "SELECT c.path AS path, c.volume_id AS volume_id, f.hash AS hash FROM copies c JOIN files f ON "
                 "f.id = c.file_id WHERE f.id = 1"))) {
            const QString path
                = roots.value(readColumn<qint64>(row, u"volume_id")) + readColumn<QString>(row, u"path");
            // A row alone proves nothing: a missing file or one with other bytes doesn't count.
            // After /A/one.jpg is edited by hand there are two rows but one verified copy, the one
            // in /B.
            if (QFileInfo(path).isFile() && fingerprintOf(path) == readColumn<QString>(row, u"hash"))
                ++n;
        }
        return n;
    }
    FolderPairGroup sameFolder(const QString &folder, QList<DuplicatePair> pairs)
    {
        return group(folder, folder, std::move(pairs));
    }
    void choose(const FolderPairGroup &g, int pairIndex, const QString &choice)
    {
        target->choices.insert(decisionKeyOfPair(g, g.pairs[pairIndex]), choice);
    }

    QString backupDisk;
};

} // namespace

// No removal costs the user the last verified copy of a file: the copy kept is proved
// like the copy given up, copies given up earlier in the run never count as kept,
// close shots keep the backup disk's copy, and the last copies go only with the
// user's confirmation.
TEST_F(LastCopyTest, NoRemovalCostsTheLastVerifiedCopy)
{
    const QString ruleLine = QStringLiteral("non spostati (ultima copia verificata — vedi log)");
    struct Case {
        const char *name;
        std::function<void()> build; // files, rows and the review's choices
        std::function<void()> change; // after building, before the removal
        bool confirm; // the answer to the last-copies question
        QList<qint64> confirmations; // the files each question named
        QList<qint64> rowsLeft;
        int inTrash;
        QStringList summary; // none: the removal never started
        bool givenUpOnPurpose; // the user confirmed giving up every copy
        bool pairStays = false; // in the review, its choice back to "both"
    };
    const std::vector<Case> cases = {
        {"keep A after A was deleted by hand",
            [this] {
                // Choice "a" trusts the copy in /A, but that file is gone when the removal runs,
                // so /B holds the last good bytes. Nothing moves and both rows stay.
                copyOn(1, 1, "/A/one.jpg");
                copyOn(1, 2, "/B/one.jpg");
                const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
                target->content = {g};
                decide(g, pairChoice::a);
            },
            [this] { QFile::remove(roots.value(1) + "/A/one.jpg"); }, false, {}, {1, 2}, 0,
            {QStringLiteral("⚠ 1 ") + ruleLine}, false, true},
        {"keep A after A was rewritten with other bytes",
            [this] {
                // Here the kept file exists but no longer has the photo's content, so a check for
                // existence alone would let the last true copy go.
                copyOn(1, 1, "/A/one.jpg");
                copyOn(1, 2, "/B/one.jpg");
                const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
                target->content = {g};
                decide(g, pairChoice::a);
            },
            [this] { writeAt(1, "/A/one.jpg", "edited by hand"); }, false, {}, {1, 2}, 0,
            {QStringLiteral("⚠ 1 ") + ruleLine}, false, true},
        {"three copies in one folder, cyclic choices",
            [this] {
                copyOn(1, 1, "/A/foto.jpg");
                copyOn(1, 2, "/A/foto Copia.jpg");
                copyOn(1, 3, "/A/foto Copia 2.jpg");
                const FolderPairGroup g = sameFolder("/A", {pair(1, 2, 1), pair(1, 3, 1), pair(2, 3, 1)});
                target->same = {g};
                // In order: keeping 2 gives up 1; keeping 1 would give up 3, but 1 is already
                // gone, so this step is refused; keeping 3 gives up 2. Copy 3 is left, with two
                // files in the Trash and one refusal.
                choose(g, 0, pairChoice::b); // keep 2
                choose(g, 1, pairChoice::a); // keep 1
                choose(g, 2, pairChoice::b); // keep 3
            },
            [] {}, false, {}, {3}, 2,
            {QStringLiteral("✓ 2 file nel Cestino"), QStringLiteral("⚠ 1 ") + ruleLine}, false},
        {"three folders in a content group, cyclic choices",
            [this] {
                copyOn(1, 1, "/A/x.jpg");
                copyOn(1, 2, "/B/x.jpg");
                copyOn(1, 3, "/C/x.jpg");
                // The same circle spread over three groups: the record of copies already given up
                // must carry over from one group to the next. Copy 1 goes for ab, ac is refused
                // because it relies on copy 1, and bc then gives up copy 2.
                const FolderPairGroup ab = group("/A", "/B", {pair(1, 2, 1)});
                const FolderPairGroup ac = group("/A", "/C", {pair(1, 3, 1)});
                const FolderPairGroup bc = group("/B", "/C", {pair(2, 3, 1)});
                target->content = {ab, ac, bc};
                decide(ab, pairChoice::b);
                decide(ac, pairChoice::a);
                decide(bc, pairChoice::b);
            },
            [] {}, false, {}, {3}, 2,
            {QStringLiteral("✓ 2 file nel Cestino"), QStringLiteral("⚠ 1 ") + ruleLine}, false},
        {"four copies, two pairs choosing each other",
            [this] {
                copyOn(1, 1, "/A/p.jpg");
                copyOn(1, 2, "/B/p.jpg");
                copyOn(1, 3, "/A/q.jpg");
                copyOn(1, 4, "/B/q.jpg");
                // The second group repeats the first with its sides swapped. ab keeps 1 and 3 and
                // gives up 2 and 4; ba would keep 2 and 4, which are gone by then, so both of its
                // steps are refused.
                const FolderPairGroup ab = group("/A", "/B", {pair(1, 2, 1), pair(3, 4, 1)});
                const FolderPairGroup ba = group("/B", "/A", {pair(2, 1, 1), pair(4, 3, 1)});
                target->content = {ab, ba};
                decide(ab, pairChoice::a);
                decide(ba, pairChoice::a);
            },
            [] {}, false, {}, {1, 3}, 2,
            {QStringLiteral("✓ 2 file nel Cestino"), QStringLiteral("⚠ 2 ") + ruleLine}, false},
        {"a close shot whose lowest-id copy is on the backup disk",
            [this] {
                // The shot carries the path of the backup copy, yet the mark stands for the photo:
                // the copy on the computer is moved and the one on the backup disk stays.
                const QString onBackup = copyOn(2, 1, "/x.jpg");
                copyOn(1, 2, "/A/x.jpg");
                target->shots = {CloseShotPhoto{1, 1, hashOf(1), "x.jpg", onBackup, "/", 10, 1000}};
                target->marks = {0};
            },
            [] {}, false, {}, {1}, 1,
            {QStringLiteral("✓ 1 file nel Cestino"),
                QStringLiteral(
                    "✓ 1 copia sul disco di backup conservata (gli scatti ravvicinati lasciano solo il computer)")},
            false},
        {"\"neither\" without the confirmation",
            [this] {
                // The question is asked once, for one file, and answered with no. The removal then
                // ends before any progress starts, which the empty summary stands for.
                copyOn(1, 1, "/A/one.jpg");
                copyOn(1, 2, "/B/one.jpg");
                const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
                target->content = {g};
                decide(g, pairChoice::neither);
            },
            [] {}, false, {1}, {1, 2}, 0, {}, false},
        {"\"neither\" with the confirmation",
            [this] {
                copyOn(1, 1, "/A/one.jpg");
                copyOn(1, 2, "/B/one.jpg");
                const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
                target->content = {g};
                decide(g, pairChoice::neither);
            },
            [] {}, true, {1}, {}, 2, {QStringLiteral("✓ 2 file nel Cestino")}, true},
        {"\"neither\" beside a copy on the backup disk asks nothing",
            [this] {
                // A verified copy remains on the backup disk, so no question is needed. The answer
                // is set to no, which would stop the removal if it were asked.
                copyOn(1, 1, "/A/one.jpg");
                copyOn(1, 2, "/B/one.jpg");
                copyOn(2, 3, "/one.jpg");
                const FolderPairGroup g = group("/A", "/B", {pair(1, 2, 1)});
                target->content = {g};
                decide(g, pairChoice::neither);
            },
            [] {}, false, {}, {3}, 2, {QStringLiteral("✓ 2 file nel Cestino")}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        for (const QString &root : roots)
            QDir(root).removeRecursively();
        QDir(trashFolder()).removeRecursively();
        target = std::make_shared<FakeRemovalTarget>();
        c.build();
        // Comes after the rows and choices are in place, so the review still believes in a copy
        // that has changed meanwhile.
        c.change();
        target->confirmAnswer = c.confirm;
        // Copied before the run, so the keys that were reset can be compared with what had been
        // chosen, whatever the run does to the target.
        const QMap<QString, QString> choices = target->choices;

        runRemoval();

        EXPECT_EQ(target->confirmations, c.confirmations);
        EXPECT_EQ(copyIds(), c.rowsLeft);
        EXPECT_EQ(inTrash().size(), c.inTrash);
        if (!c.givenUpOnPurpose) {
            EXPECT_GE(verifiedCopies(), 1);
        }
        // With no confirmation there is neither a result nor a total: the progress was never
        // opened.
        if (c.summary.isEmpty()) {
            EXPECT_FALSE(target->result);
            EXPECT_EQ(target->total, -1);
            continue;
        }
        ASSERT_TRUE(target->result);
        EXPECT_EQ(target->result->summaryLines, c.summary);
        // When the copy to be kept fails its check, the choice is reset and the group stays open.
        // In the circular cases the refused steps reset nothing, and the pairs leave the review.
        if (c.pairStays) {
            EXPECT_TRUE(target->result->finishedGroupKeys.isEmpty());
            EXPECT_EQ(target->result->resetDecisionKeys, QSet<QString>(choices.keyBegin(), choices.keyEnd()));
        } else {
            EXPECT_TRUE(target->result->resetDecisionKeys.isEmpty());
            EXPECT_TRUE(target->result->remainingSameFolderGroups.isEmpty());
        }
    }
    // The log isn't emptied between these cases, so this asks only that at least one refusal was
    // logged over the whole table.
    EXPECT_FALSE(messages().filter(QStringLiteral("[Doppioni][Cestino] non spostato (ultima copia verificata): "))
                     .isEmpty());
}

// The same folder registered as two volumes: the copy given up takes the rows of both
// volumes with it, so the integrity check finds nothing to repair; a row an older
// version left behind is listed as removed by the user and never restored.
TEST_F(LastCopyTest, RowsFollowTheBytesAndTheCheckNeverRestoresThem)
{
    addVolume(3, "Archivio bis", QString(), kScan, QStringLiteral("S1"));
    roots.insert(3, disk + kScan);
    copyOn(1, 1, "/A/foto.jpg");
    const QString copia = copyOn(1, 2, "/A/foto Copia.jpg");
    // Rows 3 and 4 name the same two files as rows 1 and 2, reached through volume 3, whose root
    // is the same folder.
    addCopy(3, 1, 3, "/A/foto.jpg", 1, QStringLiteral("bis"));
    addCopy(4, 1, 3, "/A/foto Copia.jpg", 1, QStringLiteral("bis"));
    const FolderPairGroup g = sameFolder("/A", {pair(1, 2, 1)});
    target->same = {g};
    choose(g, 0, pairChoice::a);

    runRemoval();
    EXPECT_EQ(inTrash(), QStringList{QStringLiteral("foto Copia.jpg")});
    // The pair names only copies 1 and 2, yet row 4 goes with row 2 because both led to the moved
    // file. Rows 1 and 3 still have theirs.
    EXPECT_EQ(copyIds(), (QList<qint64>{1, 3}));

    IntegrityServices services;
    services.catalogue = sharedDb();
    services.volumeRoots = roots;
    services.moveToTrash = [this](QString path) { return moveToSystemTrash(&channel, path); };
    EXPECT_TRUE(runTask(retroVerify(services, {}, {})).isEmpty());

    // Puts the leftover row back by hand. Its file is missing while a good copy stands beside it,
    // so it looks like damage that could be repaired from foto.jpg; a repair would bring back what
    // the user gave up.
    addCopy(4, 1, 3, "/A/foto Copia.jpg", 1, QStringLiteral("bis"));
    const QList<CopyIssue> issues = runTask(retroVerify(services, {}, {}));
    ASSERT_EQ(issues.size(), 1);
    EXPECT_EQ(issues.first().action(), RepairAction::removed);
    const VerifySummary summary = verifySummary(currentTexts(), issues);
    EXPECT_EQ(summary.fixable, 0);
    ASSERT_EQ(summary.rows.size(), 1);
    EXPECT_EQ(summary.rows.first().kind, VerifyRowKind::removed);
    // Proceed would be handed only the fixable issues; even handed this one, it restores nothing.
    EXPECT_EQ(runTask(retroApply(services, issues, {})), 0);
    EXPECT_FALSE(QFileInfo::exists(copia));
    EXPECT_EQ(inTrash(), QStringList{QStringLiteral("foto Copia.jpg")});
}

// The real review and its real question: Return on the question keeps the files
// (Cancel is the default), a click on "Sposta nel Cestino" gives them up.
TEST_F(LastCopyTest, TheReviewAsksBeforeTheLastCopiesGo)
{
    const QString a = copyOn(1, 1, "/A/one.jpg");
    const QString b = copyOn(1, 2, "/B/one.jpg");
    findings.contentGroups = {group("/A", "/B", {pair(1, 2, 1)})};
    const std::shared_ptr<DuplicatesReviewScreen> screen = DuplicatesReviewScreen::create(findings);
    auto dialog = std::make_unique<DuplicatesReviewDialog>(screen);
    dialog->show();
    // The choice is stored on the screen directly, under the key of the screen's own group, as the
    // removal will look it up there.
    screen->storeDecision(decisionKeyOfGroup(screen->contentGroups().first()), pairChoice::neither);

    // The question is a window of its own, so it is looked for among the visible top-level widgets
    // by name. The cast on the last return gives both returns the same type, which the lambda
    // needs.
    const auto question = [] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->objectName() == QLatin1String("lastCopiesConfirmation"))
                return qobject_cast<QDialog *>(widget);
        }
        return static_cast<QDialog *>(nullptr);
    };
    dialog->trashButton()->click();
    // The question opens while the event loop runs, not within the click, so the loop is turned
    // until it is visible.
    ASSERT_TRUE(spinUntil([&] { return question() != nullptr; }));
    QDialog *asked = question();
    EXPECT_TRUE(asked->findChild<QPushButton *>(QStringLiteral("lastCopiesCancel"))->isDefault());
    // The file has two copies, but the question counts files, so it says 1.
    EXPECT_TRUE(
        asked->findChild<QLabel *>(QStringLiteral("lastCopiesText"))->text().startsWith(QStringLiteral("1 file resterà")));
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // A key press goes to the widget with the focus, as from a keyboard; if none has it, the
    // dialog itself receives the key.
    QApplication::sendEvent(asked->focusWidget() ? asked->focusWidget() : asked, &press);
    // Waits for the removal task to end. Checked sooner, the files would exist simply because
    // nothing had happened yet.
    ASSERT_TRUE(spinUntil([&] { return screen->tasksRunning() == 0; }));
    EXPECT_TRUE(QFileInfo::exists(a));
    EXPECT_TRUE(QFileInfo::exists(b));
    EXPECT_EQ(copyIds(), (QList<qint64>{1, 2}));
    EXPECT_FALSE(screen->removalRunning());

    // Set up before the click, so that the answer is ready when the question appears.
    const std::shared_ptr<PopupAnswer> answer
        = answerNextDialog(QStringLiteral("Sposta nel Cestino"), QStringLiteral("lastCopiesConfirmation"));
    dialog->trashButton()->click();
    ASSERT_TRUE(spinUntil([&] { return answer->answered && screen->tasksRunning() == 0; }));
    EXPECT_FALSE(QFileInfo::exists(a));
    EXPECT_FALSE(QFileInfo::exists(b));
    EXPECT_EQ(inTrash().size(), 2);
    EXPECT_TRUE(copyIds().isEmpty());
    EXPECT_EQ(screen->removalMessage(), QStringLiteral("✓ 2 file nel Cestino"));
    // The dialog goes first; the test still holds the screen, so it can be marked closed
    // afterwards.
    dialog.reset();
    screen->markClosed();
}
