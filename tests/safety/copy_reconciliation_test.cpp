/*
 * Checks how the statuses of catalogued copies are brought in line with the files really on the
 * disks. Each test writes rows, changes the disk behind the catalogue's back, drives a run to its
 * end, then reads back statuses and log lines. Two entry points are covered: a run over the whole
 * catalogue, which records its time and is held back for a day, and a run for one volume. In these
 * tests status 2 marks a missing copy, and 1, or 0 on the backup volume, one that is there.
 */
#include <gtest/gtest.h>

#include "repairs_fixture.h"

namespace corvanta::testing {
namespace {

// Adds lookups that read the outcome from the database itself, and drivers that fail the test when
// a run ends with an exception. The lookups answer -1 when no row matches, which differs from
// every status used here, so a vanished row cannot pass for an unchanged one.
class ReconcileCopiesTest : public RepairsTest {
protected:
    qint64 copyIdOf(qint64 fileId, qint64 volume)
    {
        const auto found = rows(
            QStringLiteral("SELECT id FROM copies WHERE file_id = %1 AND volume_id = %2").arg(fileId).arg(volume));
        return found.empty() ? -1 : readColumn<qint64>(found.front(), u"id");
    }
    qint64 statusOfCopy(qint64 copyId)
    {
        const auto found = rows(QStringLiteral("SELECT status FROM copies WHERE id = %1").arg(copyId));
        return found.empty() ? -1 : readColumn<qint64>(found.front(), u"status");
    }
    // Empty until a run has been recorded, which is how the tests tell a postponed run from a
    // finished one.
    std::optional<qint64> lastRun()
    {
        return runTask(store->getLocalIntSetting(*db, settingsKey::reconcileStaleCopiesLastRun));
    }
    void reconcileAll() { EXPECT_FALSE(drive(safety().reconcileCopies())); }
    void reconcileVolume(qint64 id) { EXPECT_FALSE(drive(safety().reconcileVolumeCopies(id))); }
};

// A copy deleted while the program was closed is missing after the next start's run,
// which then waits a day before it runs again.
TEST_F(ReconcileCopiesTest, DeletedCopyBecomesMissingOncePerDay)
{
    SetUpCase();
    const qint64 gone = addOn(2, diskPath, QStringLiteral("a.jpg"), "a");
    const qint64 kept = addOn(2, diskPath, QStringLiteral("b.jpg"), "b");
    QFile::remove(diskPath + QStringLiteral("/a.jpg"));
    // The run has to be caught while it waits for the drives, so it is started by hand:
    // reconcileAll would drive it to its end and leave no moment to make them ready.
    repair->drives = false;
    const qint64 startedAt = clock.epochMs();
    bool done = false;
    QCoro::Task<> run = [](SafetyPart &part, bool &d) -> QCoro::Task<> {
        QCoro::Task<> reconciling = part.reconcileCopies();
        co_await std::move(reconciling);
        d = true;
    }(safety(), done);
    // A pending timer shows that the run has reached its wait; only then do the drives become
    // ready.
    ASSERT_TRUE(driveUntil([&] { return clock.pendingTimers() > 0; }));
    repair->drives = true;
    ASSERT_TRUE(driveUntil([&] { return done; }));
    EXPECT_EQ(statusOfCopy(copyIdOf(gone, 2)), 2);
    EXPECT_EQ(statusOfCopy(copyIdOf(kept, 2)), 1);
    EXPECT_EQ(
        linesWith(QStringLiteral("[ReconcileCopies] 1/2 copie fantasma corrette — /needed le riproporrà")).size(), 1);
    EXPECT_EQ(linesWith(QStringLiteral("[ReconcileCopies][DIAGNOSI] files=2 copies=2 volumes=3")).size(), 1);
    ASSERT_TRUE(lastRun());
    EXPECT_GE(*lastRun(), startedAt);
    const qint64 stored = *lastRun();

    // One second short of the 86,400,000 ms in a day, so the run is still skipped. The stored time
    // must not move either, or repeated starts could put the next run off forever.
    clock.advance(86'399'000);
    reconcileAll();
    EXPECT_EQ(linesWith(QStringLiteral("[ReconcileCopies] saltato: già eseguito meno di 24h fa")).size(), 1);
    EXPECT_EQ(*lastRun(), stored);
}

// Drives that never get set up: the run is put off and not recorded.
TEST_F(ReconcileCopiesTest, WaitsForTheDrivesAtMostAMinute)
{
    SetUpCase();
    const qint64 gone = addOn(2, diskPath, QStringLiteral("a.jpg"), "a");
    QFile::remove(diskPath + QStringLiteral("/a.jpg"));
    repair->drives = false;
    // The drives stay unready throughout, and the wait passes on the manual clock rather than in
    // real time.
    reconcileAll();
    EXPECT_EQ(linesWith(QStringLiteral("[ReconcileCopies] drive non pronti — rinviato")).size(), 1);
    EXPECT_EQ(statusOfCopy(copyIdOf(gone, 2)), 1);
    // With no time stored, the daily limit does not hold back the next attempt.
    EXPECT_FALSE(lastRun());
}

// A missing copy whose file is back comes back on reconnection, only with the same bytes.
TEST_F(ReconcileCopiesTest, ReturningFileIsRestoredOnlyWithItsBytes)
{
    // Here back is what the file holds when the disk returns, while status and restored are the
    // expected results. A restored copy gets 1 on the archive disk but 0 on the backup disk.
    struct Row {
        const char *name;
        qint64 volume;
        QByteArray back;
        qint64 status;
        int restored;
    };
    for (const Row &row : {Row{"archive disk", 2, "same", 1, 1}, Row{"backup disk", 7, "same", 0, 1},
             Row{"other bytes", 2, "other", 2, 0}}) {
        SCOPED_TRACE(row.name);
        SetUpCase();
        const QString folder = row.volume == 7 ? backupPath : diskPath;
        // The row starts as missing (2). The write that follows sets the bytes found at its path,
        // so in the last case a file is there but its content does not match and the row stays at
        // 2.
        const qint64 id = addOn(row.volume, folder, QStringLiteral("a.jpg"), "same", std::nullopt, 2);
        write(folder + QStringLiteral("/a.jpg"), row.back);
        reconcileVolume(row.volume);
        EXPECT_EQ(statusOfCopy(copyIdOf(id, row.volume)), row.status);
        EXPECT_EQ(
            linesWith(QStringLiteral("[ReconcileCopies] volume %1: 1 verificate, 0 segnate missing, %2 ripristinate")
                          .arg(row.volume)
                          .arg(row.restored))
                .size(),
            1);
    }
}

// Rows that cannot be judged stay as they are.
TEST_F(ReconcileCopiesTest, RowsThatCannotBeJudgedAreLeft)
{
    SetUpCase();
    // Unmounted volume, phone copy, empty path.
    const qint64 unmounted = addOn(3, otherPath, QStringLiteral("c.jpg"), "c");
    QFile::remove(otherPath + QStringLiteral("/c.jpg"));
    // Without its root the volume counts as unmounted, so the absent file proves nothing and the
    // row keeps status 1.
    host->roots.remove(3);
    const qint64 phone = addRowOn(2, QStringLiteral("p.jpg"), "p", QStringLiteral("p.jpg"));
    // The copy row just made on volume 2 is swapped for one that names a device and no volume, so
    // there is no disk folder to look in.
    exec(QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(phone));
    exec(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, 'phone1', 'DCIM/p.jpg', 1)"),
        sqlArgs(phone));
    // An empty path names no file below the volume's folder. In the expected text it shows as two
    // spaces in a row.
    const qint64 empty = addRowOn(2, QString(), "e", QStringLiteral("e.jpg"));
    reconcileAll();
    EXPECT_EQ(copiesOf(unmounted), QStringList{QStringLiteral("3 c.jpg 1 3")});
    EXPECT_EQ(copiesOf(phone), QStringList{QStringLiteral("phone1 DCIM/p.jpg 1 null")});
    EXPECT_EQ(copiesOf(empty), QStringList{QStringLiteral("2  1 2")});

    // Another disk at the root of a volume: nothing on it is judged.
    SetUpCase();
    const qint64 swapped = addOn(2, diskPath, QStringLiteral("a.jpg"), "a");
    QFile::remove(diskPath + QStringLiteral("/a.jpg"));
    // The root is still listed, but the fake host now answers that the volume's own disk is not
    // mounted there. Judging by the path alone would mark the copy missing.
    host->otherDiskAtRoot.insert(2);
    reconcileVolume(2);
    reconcileAll();
    EXPECT_EQ(copiesOf(swapped), QStringList{QStringLiteral("2 a.jpg 1 2")});
    EXPECT_TRUE(linesWith(QStringLiteral("[ReconcileCopies] volume 2")).isEmpty());

    // A volume without copies says nothing.
    SetUpCase();
    reconcileVolume(3);
    EXPECT_TRUE(linesWith(QStringLiteral("[ReconcileCopies]")).isEmpty());
}

// A disk pulled mid-run: the rows after it keep their status.
TEST_F(ReconcileCopiesTest, DiskPulledMidRunMarksNothingMore)
{
    SetUpCase();
    // Each file holds its own number as bytes, so all twenty have different fingerprints and get
    // separate files rows. With every file deleted, an undisturbed run would find all of them
    // missing.
    addDiskFiles(20, [](int i) { return QByteArray::number(i); });
    for (int i = 0; i < 20; ++i)
        QFile::remove(diskPath + QStringLiteral("/f%1.jpg").arg(i));
    int probes = 0;
    // Calls 1 to 11 answer device 1: one for the disk test and one for each of the first ten rows.
    // Call 12, for the eleventh row, sees device 2, so marking stops at ten.
    setMountDeviceProbe([&probes](const QString &) -> std::optional<dev_t> {
        // The disk test's probe, then ten rows; then the root is another device.
        return ++probes <= 11 ? dev_t(1) : dev_t(2);
    });
    reconcileVolume(2);
    EXPECT_EQ(rows(QStringLiteral("SELECT 1 FROM copies WHERE status = 2")).size(), 10u);
    // The first number counts all the rows looked at, including the ten left alone after the
    // device changed.
    EXPECT_EQ(linesWith(QStringLiteral("[ReconcileCopies] volume 2: 20 verificate, 10 segnate missing, 0 ripristinate"))
                  .size(),
        1);
}

} // namespace
} // namespace corvanta::testing
