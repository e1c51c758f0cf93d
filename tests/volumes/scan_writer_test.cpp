#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "kit/unprivileged.h"
#include "safety/backup_orphans.h"
#include "volumes/scan_fixture.h"
#include "volumes/scan_host_fake.h"
#include "volumes/scan_writer.h"
#include "volumes/volume_scan.h"

using namespace corvanta;
using corvanta::testing::FixtureTree;
using corvanta::testing::logLines;
using corvanta::testing::runTask;

namespace {

ScannedFile scanned(const QString &hash, const QString &name, const QString &relPath, std::optional<double> lat = {},
    std::optional<double> lng = {}, qint64 size = 10, qint64 createdAt = 1000)
{
    return ScannedFile{hash, name, relPath, QStringLiteral("photo"), size, createdAt, lat, lng};
}

QCoro::Task<> withoutAnswer(QCoro::Task<bool> task)
{
    co_await std::move(task);
}

class ScanWriterTest : public corvanta::testing::TempHomeTest {
protected:
    void SetUp() override
    {
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override { LogService::resetForTesting(); }

    void write(ScanBatch rows, const QString &owner = QStringLiteral("1"), int status = 1, qint64 volume = 1)
    {
        runTask(writeScannedBatch(host.catalogue(), std::move(rows), CopyTarget{owner, status, volume, {}}));
    }

    corvanta::testing::ManualClock clock;
    corvanta::testing::FakeScanHost host;
};

} // namespace

// A rescan without a position keeps the stored one, a new name replaces the old, and a
// size or date of 0 never overwrites a stored value.
TEST_F(ScanWriterTest, FileUpsertKeepsWhatTheRescanDoesNotKnow)
{
    write({scanned(QStringLiteral("h1"), QStringLiteral("old.jpg"), QStringLiteral("old.jpg"), 45.5, 9.25, 10, 1000)});
    write(
        {scanned(QStringLiteral("h1"), QStringLiteral("new.jpg"), QStringLiteral("old.jpg"), std::nullopt, 7.5, 0, 0)});
    EXPECT_EQ(host.fileRows(), QStringList{QStringLiteral("h1|new.jpg|10|1000|45.5|7.5|0")});
}

// A batch answers whether it changed rows that were there before: new files and new
// copies alone do not; the same file again, a second copy of a known file, and another
// file at a known path do (the pins read before must then be read anew).
TEST_F(ScanWriterTest, BatchTellsWhetherEarlierRowsChanged)
{
    const auto written = [&](ScanBatch rows, qint64 volume = 1) {
        return runTask(
            writeScannedBatch(host.catalogue(), std::move(rows), CopyTarget{QStringLiteral("1"), 1, volume, {}}));
    };
    EXPECT_FALSE(written({scanned(QStringLiteral("A"), QStringLiteral("a.jpg"), QStringLiteral("a.jpg")),
        scanned(QStringLiteral("B"), QStringLiteral("b.jpg"), QStringLiteral("b.jpg"))}));
    EXPECT_FALSE(written({scanned(QStringLiteral("C"), QStringLiteral("c.jpg"), QStringLiteral("c.jpg"))}));
    EXPECT_TRUE(written({scanned(QStringLiteral("A"), QStringLiteral("a.jpg"), QStringLiteral("a.jpg"))}));
    EXPECT_TRUE(written({scanned(QStringLiteral("B"), QStringLiteral("b.jpg"), QStringLiteral("copy/b.jpg"))}));
    EXPECT_TRUE(written({scanned(QStringLiteral("D"), QStringLiteral("c.jpg"), QStringLiteral("c.jpg"))}));
}

// A path that held file A and now holds file B loses A's copy there and gets B's, both
// by the statement on the path and by the copies the scan read at its start.
TEST_F(ScanWriterTest, ChangedFileAtAPathReplacesItsCopy)
{
    write({scanned(QStringLiteral("A"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))});
    write({scanned(QStringLiteral("B"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))});
    const auto hashes = [&] {
        QStringList out;
        for (const ResultRow &row : runTask(selectRows(customSelect(host.catalogue(),
                 QStringLiteral("SELECT f.hash AS hash, c.id AS id FROM copies c JOIN files f ON f.id = c.file_id")))))
            out << readColumn<QString>(row, QStringLiteral("hash")) + QLatin1Char('#')
                    + QString::number(readColumn<qint64>(row, QStringLiteral("id")));
        return out;
    };
    const QStringList afterB = hashes();
    ASSERT_EQ(afterB.size(), 1);
    EXPECT_TRUE(afterB.front().startsWith(QLatin1String("B#")));

    auto known = std::make_shared<CopiesAtPath>();
    (*known)[QStringLiteral("x.jpg")].append({afterB.front().section(u'#', 1).toLongLong(), QStringLiteral("B")});
    runTask(writeScannedBatch(host.catalogue(),
        {scanned(QStringLiteral("C"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))},
        CopyTarget{QStringLiteral("1"), 1, 1, known}));
    const QStringList afterC = hashes();
    ASSERT_EQ(afterC.size(), 1);
    EXPECT_TRUE(afterC.front().startsWith(QLatin1String("C#")));
}

// The copies read at the scan's start may be out of date: a row moved to another path
// since (a rename the watcher applied) is not the stale copy of the path it left.
TEST_F(ScanWriterTest, RowMovedSinceTheScanStartedIsKept)
{
    write({scanned(QStringLiteral("A"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))});
    const qint64 id = readColumn<qint64>(
        runTask(firstRowOf(customSelect(host.catalogue(), QStringLiteral("SELECT id FROM copies")))),
        QStringLiteral("id"));
    auto known = std::make_shared<CopiesAtPath>();
    (*known)[QStringLiteral("x.jpg")].append({id, QStringLiteral("A")});
    host.exec(QStringLiteral("UPDATE copies SET path = 'moved.jpg'"));

    runTask(writeScannedBatch(host.catalogue(),
        {scanned(QStringLiteral("B"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))},
        CopyTarget{QStringLiteral("1"), 1, 1, known}));
    EXPECT_EQ(host.copyRows(), (QStringList{QStringLiteral("1|moved.jpg|1|1"), QStringLiteral("1|x.jpg|1|1")}));
}

// A copy already recorded under another owner at the same place takes the scan's
// status and gets no second copy; rescanning the own copy changes nothing else.
TEST_F(ScanWriterTest, SameCopyUnderAnotherOwnerIsNotDuplicated)
{
    write({scanned(QStringLiteral("A"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))}, QStringLiteral("SERIAL"), 1,
        4);
    write({scanned(QStringLiteral("A"), QStringLiteral("x.jpg"), QStringLiteral("x.jpg"))}, QStringLiteral("4"), 0, 4);
    EXPECT_EQ(host.copyRows(), QStringList{QStringLiteral("SERIAL|x.jpg|0|4")});
    write({scanned(QStringLiteral("C"), QStringLiteral("y.jpg"), QStringLiteral("y.jpg"))}, QStringLiteral("4"), 0, 4);
    write({scanned(QStringLiteral("C"), QStringLiteral("y.jpg"), QStringLiteral("y.jpg"))}, QStringLiteral("4"), 0, 4);
    EXPECT_EQ(host.copyRows(), (QStringList{QStringLiteral("SERIAL|x.jpg|0|4"), QStringLiteral("4|y.jpg|0|4")}));
}

// A failing statement leaves nothing of its batch behind.
TEST_F(ScanWriterTest, FailedBatchLeavesNothing)
{
    host.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON copies WHEN NEW.path = 'bad.jpg' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // runWithClock, not runTask: QCoro's waitFor never returns from a task that throws.
    EXPECT_ANY_THROW(corvanta::testing::runWithClock(
        withoutAnswer(writeScannedBatch(host.catalogue(),
            {scanned(QStringLiteral("A"), QStringLiteral("a.jpg"), QStringLiteral("a.jpg")),
                scanned(QStringLiteral("B"), QStringLiteral("bad.jpg"), QStringLiteral("bad.jpg"))},
            CopyTarget{QStringLiteral("1"), 1, 1, {}})),
        clock));
    EXPECT_TRUE(host.fileRows().isEmpty());
    EXPECT_TRUE(host.copyRows().isEmpty());
}

// A full rescan after a file was deleted removes its copy row with the log line; the
// file, left with a copy on a backup volume only, becomes a backup orphan.
TEST_F(ScanWriterTest, FullRescanRemovesTheCopyOfADeletedFile)
{
    FixtureTree archive(home.path() + QStringLiteral("/Archive"));
    archive.file(QStringLiteral("keep.jpg"), "keep");
    const QString gone = archive.file(QStringLiteral("gone.jpg"), "gone");
    archive.file(QStringLiteral("notes.txt"), "t");
    FixtureTree backup(home.path() + QStringLiteral("/Backup"));
    backup.file(QStringLiteral("gone.jpg"), "gone");
    const qint64 id = host.addVolume(QStringLiteral("Archive"), archive.root());
    const qint64 backupId = host.addVolume(QStringLiteral("Backup"), backup.root(), true);
    host.roots.insert(id, archive.root());
    corvanta::testing::runWithClock(scanVolume(host, id, archive.root(), ScanFlags{false, true, true}), clock);
    corvanta::testing::runWithClock(scanVolume(host, backupId, backup.root(), ScanFlags{false, true, true}), clock);
    ASSERT_EQ(host.copyRows().size(), 3);
    QFile::remove(gone);
    corvanta::testing::runWithClock(scanVolume(host, id, archive.root(), ScanFlags{true, true, true}), clock);
    EXPECT_EQ(host.copyRows(),
        (QStringList{QStringLiteral("%1|gone.jpg|0|%1").arg(backupId), QStringLiteral("%1|keep.jpg|1|%1").arg(id)}));
    EXPECT_TRUE(logLines().contains(QStringLiteral("Riga DB rimossa (file non trovato sul disco): gone.jpg")));
    EXPECT_TRUE(logLines().contains(QStringLiteral("Rimosse 1 copie cancellate dal volume %1").arg(id)));
    const auto orphans
        = runTask(selectRows(customSelect(host.catalogue(), QStringLiteral("SELECT name FROM backup_orphan_log"))));
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(readColumn<QString>(orphans.front(), QStringLiteral("name")), QStringLiteral("gone.jpg"));
    EXPECT_EQ(host.orphanNotices, 1);
}

// The clean-up keeps every row when the scan root has vanished, and keeps the rows of
// files that cannot be checked (an unreadable folder), deleting only files really gone.
TEST_F(ScanWriterTest, CleanUpKeepsRowsItCannotProveGone)
{
    if (!corvanta::testing::continueUnprivileged())
        return;
    FixtureTree vol(home.path() + QStringLiteral("/Disk"));
    vol.file(QStringLiteral("locked/a.jpg"), "a");
    vol.file(QStringLiteral("b.jpg"), "b");
    const qint64 id = host.addVolume(QStringLiteral("Disk"), vol.root());
    host.roots.insert(id, vol.root());
    corvanta::testing::runWithClock(scanVolume(host, id, vol.root(), ScanFlags{false, true, true}), clock);
    ASSERT_EQ(host.copyRows().size(), 2);

    VanishedCopiesScope scope;
    scope.volumeId = id;
    scope.scanRoot = home.path() + QStringLiteral("/Unplugged");
    scope.seenPaths = {QStringLiteral("other.jpg")};
    scope.volumeRoots = host.roots;
    EXPECT_TRUE(runTask(removeVanishedCopies(host.catalogue(), scope)).isEmpty());
    EXPECT_EQ(host.copyRows().size(), 2);

    ::chmod(QFile::encodeName(vol.path(QStringLiteral("locked"))).constData(), 0);
    corvanta::testing::runWithClock(scanVolume(host, id, vol.root(), ScanFlags{true, true, true}), clock);
    ::chmod(QFile::encodeName(vol.path(QStringLiteral("locked"))).constData(), 0755);
    EXPECT_EQ(host.copyRows().size(), 2);
}

// A file is a backup orphan only when every copy lies on a backup volume; a phone copy
// counts as not on one.
TEST_F(ScanWriterTest, BackupOrphanNeedsEveryCopyOnABackupVolume)
{
    const qint64 backup = host.addVolume(QStringLiteral("B"), QStringLiteral("/b"), true);
    const qint64 archive = host.addVolume(QStringLiteral("A"), QStringLiteral("/a"));
    write({scanned(QStringLiteral("only"), QStringLiteral("only.jpg"), QStringLiteral("only.jpg"))},
        QStringLiteral("b"), 0, backup);
    write({scanned(QStringLiteral("both"), QStringLiteral("both.jpg"), QStringLiteral("both.jpg"))},
        QStringLiteral("b"), 0, backup);
    write({scanned(QStringLiteral("both"), QStringLiteral("both.jpg"), QStringLiteral("both.jpg"))},
        QStringLiteral("a"), 1, archive);
    write({scanned(QStringLiteral("phone"), QStringLiteral("phone.jpg"), QStringLiteral("phone.jpg"))},
        QStringLiteral("b"), 0, backup);
    host.exec(
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) SELECT id, 'PHONE1', '/DCIM/p.jpg', 1 "
                       "FROM files WHERE hash = 'phone'"));
    const auto idOf = [&](const char *hash) {
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(host.catalogue(), QStringLiteral("SELECT id FROM files WHERE hash = ?"),
                {SqlVariable::withString(QString::fromUtf8(hash))}))),
            u"id");
    };
    EXPECT_TRUE(runTask(recordBackupOrphan(host.catalogue(), idOf("only"))));
    EXPECT_TRUE(runTask(recordBackupOrphan(host.catalogue(), idOf("only"))));
    EXPECT_FALSE(runTask(recordBackupOrphan(host.catalogue(), idOf("both"))));
    EXPECT_FALSE(runTask(recordBackupOrphan(host.catalogue(), idOf("phone"))));
    EXPECT_FALSE(runTask(recordBackupOrphan(host.catalogue(), 999)));
    const auto logged = runTask(
        firstRowOf(customSelect(host.catalogue(), QStringLiteral("SELECT COUNT(*) AS n FROM backup_orphan_log"))));
    EXPECT_EQ(readColumn<qint64>(logged, QStringLiteral("n")), 1);
}
