/*
 * Tests the rescue of files left with a single copy on a backup disk. SetUpRescue() adds source
 * volume 8 to the usual case, orphanOn() or manyOrphans() puts files and log rows there, and
 * rescue() copies them to volume 7. A copied file gets a copies row on volume 7 and its log entry
 * is acknowledged; what could not be copied stays unacknowledged, so unacknowledged() shows the
 * work left. The rescue shares its lock, progress and cancel request with the ordinary backup, so
 * the tests also check that neither disturbs the other's state.
 */
#include <gtest/gtest.h>

#include "repairs_fixture.h"

namespace corvanta::testing {
namespace {

// S (volume 8) is a backup disk holding files whose only copies are there; T is the
// backup volume 7, its scan folder HOME and its backup folder "<HOME>/Backup".
class OrphanRescueTest : public RepairsTest {
protected:
    // Called by each test, and again for each table entry. The source folder is emptied first so
    // that files of an earlier pass cannot be rescued in a later one.
    void SetUpRescue()
    {
        SetUpCase();
        sourcePath = diskDir.path() + QStringLiteral("/S");
        QDir(sourcePath).removeRecursively();
        QDir().mkpath(sourcePath);
        exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from, backup_path, is_backup) "
                            "VALUES (8, 'S', '/', ?, ?, 1)"),
            sqlArgs(sourcePath, sourcePath));
        // With HOME as scan folder and "<HOME>/Backup" as backup folder, a rescued a.jpg must be
        // recorded as "Backup/a.jpg". If the two folders were the same, a path taken relative to
        // the wrong one would go unnoticed.
        exec(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = 7"), sqlArgs(homePath));
        host->roots.insert(8, sourcePath);
        host->roots.insert(7, homePath);
        // The free space counter and its hook are reset last, so that a test counts only the
        // queries of its own rescue.
        host->freeSpaceQueries = 0;
        host->onFreeSpace = nullptr;
    }
    // With present set to false the rows are written but the file is not, which stands for a
    // source that can no longer be found. Returns the id of the files row.
    qint64 orphanOn(const QString &relative, const QByteArray &bytes, bool present = true)
    {
        if (present)
            write(sourcePath + QLatin1Char('/') + relative, bytes);
        const qint64 id = addRowOn(8, relative, bytes, QFileInfo(relative).fileName(), 0);
        // The id serves as detection time: it grows with each new file, so later orphans count as
        // newer without any waiting.
        exec(QStringLiteral("INSERT OR IGNORE INTO backup_orphan_log (hash, name, detected_at, acknowledged) "
                            "VALUES (?, ?, ?, 0)"),
            sqlArgs(bytesFingerprint(bytes), QFileInfo(relative).fileName(), id));
        return id;
    }
    // Orphans "f<i>.jpg" on S, their rows written in one go.
    void manyOrphans(int count)
    {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.jpg").arg(i);
            write(sourcePath + QLatin1Char('/') + name, QByteArray::number(i));
            names << name;
        }
        // One transaction covers every insert; 120 orphans make 360 of them. The names are
        // captured by value, so the task does not depend on this function's local list.
        runTask(runBulkTransaction<void>(*db, [names](SqliteConnection &c) {
            const auto file
                = c.prepare(QStringLiteral("INSERT INTO files (hash, name, size, media_type) VALUES (?, ?, ?, 0)"));
            // The file id is looked up by hash, so the files row has to be inserted before this
            // statement runs; otherwise the SELECT finds nothing and no copy is recorded, without
            // an error.
            const auto copy = c.prepare(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, "
                                                       "volume_id) SELECT id, '8', ?, 0, 8 FROM files WHERE hash = ?"));
            const auto orphan = c.prepare(QStringLiteral(
                "INSERT INTO backup_orphan_log (hash, name, detected_at, acknowledged) VALUES (?, ?, 0, 0)"));
            for (qsizetype i = 0; i < names.size(); ++i) {
                // The content is the index as text, the same bytes written to disk above: file 12
                // holds "12", size 2. Each file thus has its own hash, and the rows match the
                // files.
                const QByteArray bytes = QByteArray::number(i);
                const QString hash = bytesFingerprint(bytes);
                file->run(sqlArgs(hash, names[i], qint64(bytes.size())));
                copy->run(sqlArgs(names[i], hash));
                orphan->run(sqlArgs(hash, names[i]));
            }
        }));
    }
    qint64 unacknowledged()
    {
        return qint64(rows(QStringLiteral("SELECT 1 FROM backup_orphan_log WHERE acknowledged = 0")).size());
    }
    // Refused targets and cancelled runs pass through here as well, so those outcomes have to show
    // in notices, dialogs and the log, not in what drive() returns.
    void rescue() { EXPECT_FALSE(drive(safety().rescueOrphans(7))); }

    QString sourcePath;
};

// The banner counts the unacknowledged orphans; "Got it" acknowledges all of them,
// Escape nothing.
TEST_F(OrphanRescueTest, BannerAndItsDialog)
{
    SetUpRescue();
    orphanOn(QStringLiteral("a.jpg"), "a");
    orphanOn(QStringLiteral("b.jpg"), "b");
    EXPECT_FALSE(drive(safety().refreshOrphanNotice()));
    EXPECT_EQ(safety().backupHintText(), QStringLiteral("⚠ 2 files left with only one copy, on the backup disk"));

    // An empty answer is the dialog being dismissed, which must leave both entries open.
    answers.push_back(std::nullopt);
    EXPECT_FALSE(drive(safety().showBackupOrphanDialog()));
    EXPECT_EQ(unacknowledged(), 2);
    ASSERT_EQ(dialogs.size(), 1);
    // The newest comes first: b.jpg was added second and so has the later detection time.
    EXPECT_TRUE(dialogs[0].contains(QStringLiteral("(e.g. b.jpg, a.jpg)"))) << qPrintable(dialogs[0]);

    // Here false is the "Got it" button, not a refusal, so it is the answer that acknowledges.
    answers.push_back(false);
    EXPECT_FALSE(drive(safety().showBackupOrphanDialog()));
    EXPECT_EQ(unacknowledged(), 0);
    EXPECT_FALSE(safety().backupHintText());
    EXPECT_FALSE(host->mapHidden);
}

// The rescue copies below T's backup folder keeping the path, records rows relative to
// T's scan folder and leaves that folder alone.
TEST_F(OrphanRescueTest, RescueCopiesKeepingPaths)
{
    SetUpRescue();
    const qint64 a = orphanOn(QStringLiteral("2021/a.jpg"), "bytes a");
    const qint64 b = orphanOn(QStringLiteral("b.jpg"), "bytes b");
    // The missing file must count as one error without stopping the others.
    orphanOn(QStringLiteral("lost.jpg"), "bytes lost", false);
    // T's earlier row, made by a backup.
    const qint64 older = addOn(7, homePath, QStringLiteral("2020/o.jpg"), "older");
    rescue();
    EXPECT_EQ(read(backupPath + QStringLiteral("/2021/a.jpg")), QByteArray("bytes a"));
    EXPECT_EQ(read(backupPath + QStringLiteral("/b.jpg")), QByteArray("bytes b"));
    // contains() is used because the list also holds the row for the source copy on S.
    EXPECT_TRUE(copiesOf(a).contains(QStringLiteral("7 Backup/2021/a.jpg 0 7 uploaded")));
    EXPECT_TRUE(copiesOf(b).contains(QStringLiteral("7 Backup/b.jpg 0 7 uploaded")));
    EXPECT_EQ(
        readColumn<QString>(rows(QStringLiteral("SELECT scan_from FROM volumes WHERE id = 7")).front(), u"scan_from"),
        homePath);
    EXPECT_EQ(copiesOf(older), QStringList{QStringLiteral("7 2020/o.jpg 1 7")});
    // The older row is resolved to a real path as well: had the scan folder been moved without
    // adapting the rows, the text could still look right while pointing at nothing.
    EXPECT_TRUE(
        QFile::exists(absoluteCopyPath(QStringLiteral("2020/o.jpg"), homePath, QStringLiteral("/"), 7, host->roots)));
    EXPECT_EQ(
        linesWith(QStringLiteral("[RescueOrphans] completato: 2 copiati, 1 errori, destinazione Safe")).size(), 1);
    EXPECT_EQ(linesWith(QStringLiteral("[RescueOrphans] sorgente non trovata per lost.jpg (volume 8")).size(), 1);
    ASSERT_FALSE(dialogs.isEmpty());
    EXPECT_EQ(dialogs.last(),
        QStringLiteral("Orphaned files secured | 2 files copied to \"Safe\".\n\n1 not copied (source not found or disk "
                       "not connected) — try again later."));
    // Of three orphans two were copied, so only lost.jpg stays open for another attempt.
    EXPECT_EQ(unacknowledged(), 1);
    EXPECT_FALSE(safety().backupRunning());
    EXPECT_FALSE(safety().backupSourceLabel());
}

// What already stands at a destination: the same bytes are recorded, other bytes stay.
TEST_F(OrphanRescueTest, ExistingDestinations)
{
    SetUpRescue();
    const qint64 same = orphanOn(QStringLiteral("same.jpg"), "same bytes");
    const qint64 other = orphanOn(QStringLiteral("other.jpg"), "orphan bytes");
    // Both destinations are taken before the rescue starts, one by the orphan's own bytes and one
    // by a stranger's. Only the second needs a new name, formed with the first 8 characters of the
    // fingerprint.
    write(backupPath + QStringLiteral("/same.jpg"), "same bytes");
    write(backupPath + QStringLiteral("/other.jpg"), "someone else");
    rescue();
    EXPECT_TRUE(copiesOf(same).contains(QStringLiteral("7 Backup/same.jpg 0 7 uploaded")));
    const QString namesake
        = QStringLiteral("other_") + bytesFingerprint("orphan bytes").left(8) + QStringLiteral(".jpg");
    EXPECT_EQ(read(backupPath + QStringLiteral("/other.jpg")), QByteArray("someone else"));
    EXPECT_EQ(read(backupPath + QLatin1Char('/') + namesake), QByteArray("orphan bytes"));
    EXPECT_TRUE(copiesOf(other).contains(QStringLiteral("7 Backup/%1 0 7 uploaded").arg(namesake)));
}

// Free space before the first file and after every 50th.
TEST_F(OrphanRescueTest, FreeSpaceEveryFiftyFiles)
{
    SetUpRescue();
    manyOrphans(120);
    rescue();
    // For 120 files: once before the first, then after 50 and after 100.
    EXPECT_EQ(host->freeSpaceQueries, 3);
}

// A stop ends the loop before the next file; the closing steps still run.
TEST_F(OrphanRescueTest, StopEndsTheLoop)
{
    SetUpRescue();
    manyOrphans(120);
    // The second query comes after the 50th file, so a stop asked for there takes effect before
    // the 51st.
    host->onFreeSpace = [this](int count) {
        if (count == 2)
            safety().requestBackupCancel();
    };
    rescue();
    EXPECT_EQ(linesWith(QStringLiteral("[RescueOrphans] interrotto dall'utente")).size(), 1);
    EXPECT_EQ(linesWith(QStringLiteral("[RescueOrphans] completato: 50 copiati, 0 errori")).size(), 1);
    // 120 orphans less the 50 copied; a stop must not acknowledge files that were not reached.
    EXPECT_EQ(unacknowledged(), 70);
    EXPECT_FALSE(safety().backupRunning());
}

// A backup holding the lock keeps its progress; the rescue runs after it, and a stop
// while the rescue waits ends the rescue alone.
TEST_F(OrphanRescueTest, WaitsForARunningBackup)
{
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped while waiting" : "runs after");
        SetUpRescue();
        orphanOn(QStringLiteral("a.jpg"), "bytes a");
        // The guard is kept behind a pointer so that the test can release the lock at a chosen
        // moment with reset(), while the rescue is waiting.
        auto held = std::make_unique<std::optional<BackupRunLock::Guard>>(
            runTask(safety().backupRunLock().acquire(qint64(2))));
        ASSERT_TRUE(held->has_value());
        // The test plays the running backup itself, setting the flag and progress that the waiting
        // rescue must not overwrite.
        safety().setBackupRunning(true);
        safety().showBackupProgress({QStringLiteral("Disk"), std::nullopt, std::nullopt, 1, 10});
        bool done = false;
        // The lambda takes its data as parameters and captures nothing. The closure is a temporary
        // that is gone after this statement, while the coroutine lives on; parameters are kept in
        // its frame, captures would dangle.
        QCoro::Task<> running = [](SafetyPart &part, bool &d) -> QCoro::Task<> {
            QCoro::Task<> rescuing = part.rescueOrphans(7);
            co_await std::move(rescuing);
            d = true;
        }(safety(), done);
        // The lock is busy from the start, so the dialog is the real sign that the rescue has got
        // under way and is being held up.
        ASSERT_TRUE(driveUntil([&] { return safety().backupRunLock().busy() && !dialogs.isEmpty(); }));
        EXPECT_FALSE(done);
        EXPECT_TRUE(safety().backupRunning());
        EXPECT_EQ(safety().backupSourceLabel(), QStringLiteral("Disk"));
        if (stop)
            safety().requestBackupCancel();
        // Releasing the lock lets the rescue go on, either to copy or to notice the stop request.
        held.reset();
        ASSERT_TRUE(driveUntil([&] { return done; }));
        if (stop) {
            EXPECT_EQ(linesWith(QStringLiteral("[RescueOrphans] interrotto dall'utente")).size(), 1);
            EXPECT_FALSE(QFile::exists(backupPath + QStringLiteral("/a.jpg")));
            // A rescue stopped while waiting never owned the progress, so it must leave the
            // backup's label in place. The test then clears it in the backup's stead.
            EXPECT_EQ(safety().backupSourceLabel(), QStringLiteral("Disk"));
            safety().clearBackupProgress();
        } else {
            EXPECT_TRUE(QFile::exists(backupPath + QStringLiteral("/a.jpg")));
            EXPECT_FALSE(safety().backupRunning());
        }
    }
}

// A target that cannot take the files gets nothing, and the user is told why: not
// there, not its own disk, not a backup disk, a backup folder that cannot be made, or
// one that only the system disk's root would hold together with its scan folder.
TEST_F(OrphanRescueTest, TargetThatCannotTakeTheFiles)
{
    // A "%1" in the notice is replaced by the backup folder's path; a null logLine means that no
    // log line is checked for that entry.
    struct Row {
        const char *name;
        std::function<void()> arrange;
        QString notice;
        const char *logLine;
    };
    const QString notConnected = QStringLiteral("Backup disk \"Safe\" not connected. Plug it in and try again. (4000 ms)");
    const std::vector<Row> table{
        {"unplugged", [this] { host->roots.remove(7); }, notConnected, nullptr},
        {"another disk at its root", [this] { host->otherDiskAtRoot.insert(7); }, notConnected, nullptr},
        {"not a backup disk", [this] { exec(QStringLiteral("UPDATE volumes SET is_backup = 0 WHERE id = 7")); },
            QStringLiteral("\"Safe\" is not a backup disk with a backup folder. Turn on backup for it in the volume "
                           "manager. (4000 ms)"),
            "[RescueOrphans] volume 7 non è un disco backup con cartella di backup"},
        {"only the system root holds both",
            [this] {
                // This folder and the backup folder have only "/" in common, so moving the scan
                // folder up would make it the whole system disk. The rescue has to refuse without
                // asking.
                exec(QStringLiteral("UPDATE volumes SET scan_from = '/srv-corvanta-elsewhere' WHERE id = 7"));
            },
            QStringLiteral("The backup folder \"%1\" lies outside the scanned folder \"/srv-corvanta-elsewhere\", and "
                           "only the system disk's root would hold both. Choose a backup folder inside "
                           "\"/srv-corvanta-elsewhere\". (4000 ms)"),
            "[RescueOrphans] cartella di backup fuori dalla cartella del volume 7"},
        {"backup folder cannot be made",
            [this] {
                // A plain file in the folder's place makes creating the folder fail. The expected
                // notice stops at the opening bracket, and the check below compares only the
                // beginning.
                QDir(backupPath).removeRecursively();
                write(backupPath, "a file where the folder goes");
            },
            QStringLiteral("Backup folder \"%1\" not found ("),
            "[RescueOrphans] Cartella \""},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        SetUpRescue();
        orphanOn(QStringLiteral("a.jpg"), "bytes a");
        row.arrange();
        rescue();
        // The folder test belongs to the last entry, where backupPath is itself a file.
        EXPECT_FALSE(QFile::exists(backupPath + QStringLiteral("/a.jpg")) && QFileInfo(backupPath).isDir());
        EXPECT_TRUE(dialogs.isEmpty());
        // arg() is called only when there is a placeholder, since Qt prints a warning for a string
        // without one.
        const QString notice = row.notice.contains(QStringLiteral("%1")) ? row.notice.arg(backupPath) : row.notice;
        ASSERT_EQ(host->notices.size(), 1);
        EXPECT_TRUE(host->notices.front().startsWith(notice)) << host->notices.front().toStdString();
        if (row.logLine) {
            EXPECT_EQ(linesWith(QString::fromUtf8(row.logLine)).size(), 1);
        }
        EXPECT_EQ(unacknowledged(), 1);
    }
}

// A backup folder beside the scan folder: once the user says yes, the scan folder moves
// up to hold both and the volume's earlier rows gain the folders in between, so every
// row still names its file; the rescued files are recorded under the new scan folder.
TEST_F(OrphanRescueTest, ScanFolderMovesUpToHoldTheBackupFolder)
{
    // HOME/Elsewhere and HOME/Backup meet in HOME, so that becomes the new scan folder. The
    // earlier row "2020/o.jpg" then has to read "Elsewhere/2020/o.jpg" to name the same file.
    SetUpRescue();
    const QString elsewhere = homePath + QStringLiteral("/Elsewhere");
    exec(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = 7"), sqlArgs(elsewhere));
    const qint64 a = orphanOn(QStringLiteral("a.jpg"), "bytes a");
    const qint64 older = addOn(7, elsewhere, QStringLiteral("2020/o.jpg"), "older");

    // Cancelled at the question: nothing moves.
    answers.push_back(false);
    rescue();
    EXPECT_EQ(readColumn<QString>(rows(QStringLiteral("SELECT scan_from FROM volumes WHERE id = 7")).front(), u"scan_from"),
        elsewhere);
    EXPECT_EQ(copiesOf(older), QStringList{QStringLiteral("7 2020/o.jpg 1 7")});

    // No answer is queued this time, which the dialogs treat as a yes. The orphan is still there
    // to rescue because the cancelled run did not acknowledge it.
    rescue();
    EXPECT_EQ(readColumn<QString>(rows(QStringLiteral("SELECT scan_from FROM volumes WHERE id = 7")).front(), u"scan_from"),
        homePath);
    EXPECT_EQ(copiesOf(older), QStringList{QStringLiteral("7 Elsewhere/2020/o.jpg 1 7")});
    EXPECT_TRUE(QFile::exists(
        absoluteCopyPath(QStringLiteral("Elsewhere/2020/o.jpg"), homePath, QStringLiteral("/"), 7, host->roots)));
    EXPECT_EQ(read(backupPath + QStringLiteral("/a.jpg")), QByteArray("bytes a"));
    EXPECT_TRUE(copiesOf(a).contains(QStringLiteral("7 Backup/a.jpg 0 7 uploaded")));
    // One line over both runs: the cancelled one must not report a move.
    EXPECT_EQ(linesWith(QStringLiteral("[RescueOrphans] scan_from del volume 7 ora")).size(), 1);
    EXPECT_EQ(unacknowledged(), 0);
}

} // namespace
} // namespace corvanta::testing
