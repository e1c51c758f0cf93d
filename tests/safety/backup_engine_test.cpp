#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "safety/backup_fixture.h"
#include "texts/localization_scope.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

QByteArray photo(char seed, int size = 3000)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(seed + i * 13);
    return bytes;
}

} // namespace

// HOME keeps its layout, other disks go by kind; rows name the target in decimal, status 0;
// a thorough re-run copies nothing, writes nothing, and still mirrors and notifies.
TEST_F(BackupTest, LayoutRowsAndThoroughRerun)
{
    const qint64 a = addFile(1, QStringLiteral("Pictures/2021/a.jpg"), photo('a'));
    const qint64 clip = addFile(2, QStringLiteral("clips/clip.MOV"), photo('c'), 1);
    const qint64 song = addFile(2, QStringLiteral("song.flac"), photo('s'), 2);
    const qint64 letter = addFile(2, QStringLiteral("x/letter.pdf"), photo('l'), 4);
    exec(QStringLiteral("UPDATE files SET media_type = NULL WHERE id = ?"), sqlArgs(letter)); // null counts as a photo

    backup();

    EXPECT_EQ(backupFiles(),
        QStringList({QStringLiteral("Music/song.flac"), QStringLiteral("Pictures/2021/a.jpg"),
            QStringLiteral("Pictures/letter.pdf"), QStringLiteral("Videos/clip.MOV")}));
    EXPECT_EQ(backupBytes(QStringLiteral("Videos/clip.MOV")), photo('c'));
    QStringList expected{QStringLiteral("%1 Pictures/2021/a.jpg 7 0").arg(a),
        QStringLiteral("%1 Videos/clip.MOV 7 0").arg(clip), QStringLiteral("%1 Music/song.flac 7 0").arg(song),
        QStringLiteral("%1 Pictures/letter.pdf 7 0").arg(letter)};
    expected.sort();
    EXPECT_EQ(backupRows(), expected);
    EXPECT_TRUE(backupLog().contains(QStringLiteral("Backup completato: 4 copiati (0 via rename in loco), 0 errori")));
    EXPECT_EQ(host->notifications,
        QStringList({QStringLiteral("Corvanta / ") + currentTexts().backupCompleteUnplugHintText()}));
    EXPECT_FALSE(safety().backupRunning());

    const auto stamps = rows(QStringLiteral("SELECT uploaded_at FROM copies WHERE volume_id = 7 ORDER BY id"));
    backup();
    const auto stampsAfter = rows(QStringLiteral("SELECT uploaded_at FROM copies WHERE volume_id = 7 ORDER BY id"));
    EXPECT_EQ(stampsAfter.size(), stamps.size());
    for (std::size_t i = 0; i < stamps.size(); ++i)
        EXPECT_EQ(readColumn<qint64>(stampsAfter[i], u"uploaded_at"), readColumn<qint64>(stamps[i], u"uploaded_at"));
    EXPECT_EQ(host->notifications.size(), 2);
}

// A target that is not there, or not really there, or whose folder lies outside its scan
// folder, gets its line, and the user a notice of why; a disk that takes only orphans
// gets its line alone.
TEST_F(BackupTest, TargetRefusals)
{
    addFile(1, QStringLiteral("Pictures/a.jpg"), photo('a'));
    struct Case {
        const char *name;
        std::function<void()> set;
        QString line;
        QString notice;
    };
    const QString notConnected = QStringLiteral("[Backup] Disco \"Safe\" non connesso (volume 7 non in _volumeRoots)");
    const QString notConnectedNotice = currentTexts().backupDiskNotConnectedTryAgainText(QStringLiteral("Safe"));
    const Case cases[] = {
        {"unmounted", [this] { host->roots.remove(7); }, notConnected, notConnectedNotice},
        {"another disk at its root", [this] { host->otherDiskAtRoot.insert(7); }, notConnected, notConnectedNotice},
        {"orphans only", [this] { exec(QStringLiteral("UPDATE volumes SET orphan_backup_only = 1 WHERE id = 7")); },
            QStringLiteral("[Backup] volume 7 è \"solo file orfani\": salto il mirror generale"), QString()},
        {"backup folder outside the scan folder",
            [this] { exec(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = 7"), sqlArgs(diskPath)); },
            QStringLiteral("[Backup] cartella di backup fuori dalla cartella del volume 7, salto: ") + backupPath,
            currentTexts().backupFolderOutsideScanFolderText(backupPath, diskPath)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpCase();
        c.set();
        const QStringList before = backupLog();

        backup();

        QStringList added = backupLog().mid(before.size());
        if (QLatin1String(c.name) == QLatin1String("orphans only")) {
            added.removeAll(QStringLiteral("[Backup] Cartella backup \"%1\" creata").arg(backupPath));
        }
        EXPECT_EQ(added, QStringList({c.line}));
        EXPECT_EQ(host->notices.size(), c.notice.isEmpty() ? 0 : 1);
        if (!c.notice.isEmpty()) {
            EXPECT_EQ(host->notices.value(0), c.notice + QStringLiteral(" (4000 ms)"));
        }
        EXPECT_TRUE(backupRows().isEmpty());
        EXPECT_TRUE(host->notifications.isEmpty());
        if (QLatin1String(c.name) != QLatin1String("orphans only")) {
            EXPECT_FALSE(QFileInfo::exists(backupPath));
        }
    }
}

// Only bytes seen to carry the fingerprint get a row; other bytes are never overwritten.
TEST_F(BackupTest, WhatStandsAtTheDestination)
{
    struct Case {
        const char *name;
        QByteArray atDestination; // empty: nothing there
        const char *destinationName;
        QString expectedRowPath; // with "%H" for the first 8 of the fingerprint
        bool copied;
    };
    const QByteArray bytes = photo('p');
    const QString hash8 = bytesFingerprint(bytes).left(8);
    const Case cases[] = {
        {"same bytes in another case", bytes, "pictures/a.JPG", QStringLiteral("pictures/a.JPG"), false},
        {"a short file", QByteArray(10, 'x'), "Pictures/a.jpg", QStringLiteral("Pictures/a_%H.jpg"), true},
        {"another photo of the same size", photo('q'), "Pictures/a.jpg", QStringLiteral("Pictures/a_%H.jpg"), true},
        {"nothing", QByteArray(), "", QStringLiteral("Pictures/a.jpg"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpCase();
        const qint64 id = addFile(2, QStringLiteral("a.jpg"), bytes);
        if (!c.atDestination.isEmpty())
            putBackup(QString::fromLatin1(c.destinationName), c.atDestination);

        backup();

        const QString rowPath = QString(c.expectedRowPath).replace(QStringLiteral("%H"), hash8);
        EXPECT_EQ(backupRows(), QStringList({QStringLiteral("%1 %2 7 0").arg(id).arg(rowPath)}));
        EXPECT_EQ(backupBytes(rowPath), bytes);
        if (!c.atDestination.isEmpty()) {
            EXPECT_EQ(backupBytes(QString::fromLatin1(c.destinationName)), c.atDestination);
        }
        EXPECT_EQ(backupLog().filter(QStringLiteral("Backup completato")).last(),
            QStringLiteral("Backup completato: 1 copiati (0 via rename in loco), 0 errori"));

        // A second run changes nothing.
        const QStringList files = backupFiles();
        backup();
        EXPECT_EQ(backupFiles(), files);
        EXPECT_EQ(backupRows().size(), 1);
    }
}

// Sources that are gone, changed or unreadable, and names that lead elsewhere, leave no
// row and no temporary file; the next run copies what it can.
TEST_F(BackupTest, RowsThatCannotBeCopied)
{
    const qint64 changed = addFile(2, QStringLiteral("changed.jpg"), photo('c'));
    QFile::remove(diskPath + QStringLiteral("/changed.jpg"));
    QFile edit(diskPath + QStringLiteral("/changed.jpg"));
    ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
    edit.write(photo('d'));
    edit.close();
    addRow(2, QStringLiteral("gone.jpg"), photo('g'), 0, QStringLiteral("gone.jpg"));
    addFile(2, QStringLiteral("escape.jpg"), photo('e'), 0, QStringLiteral("../../x.jpg"));
    exec(QStringLiteral("INSERT INTO volumes (id, label, root_path, scan_from) VALUES (3, 'Away', '/', '/nowhere')"));
    addRow(3, QStringLiteral("far.jpg"), photo('f'), 0, QStringLiteral("far.jpg"));
    const QString longName = QString(246, QLatin1Char('n')) + QStringLiteral(".jpg");
    const qint64 longId = addFile(2, longName, photo('n'));

    backup();

    const QStringList log = backupLog();
    EXPECT_TRUE(log.contains(
        QStringLiteral("BACKUP: sorgente diversa dal catalogo, skip — changed.jpg (%1/changed.jpg)").arg(diskPath)));
    EXPECT_TRUE(
        log.contains(QStringLiteral("BACKUP: sorgente non trovata, skip — gone.jpg (%1/gone.jpg)").arg(diskPath)));
    EXPECT_TRUE(log.contains(
        QStringLiteral("BACKUP: sorgente non trovata, skip — far.jpg (solo su \"Away\", non collegato ora)")));
    EXPECT_EQ(log.filter(QStringLiteral("Errore copia: destinazione fuori dalla cartella di backup")).size(), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Backup completato: 1 copiati (0 via rename in loco), 1 errori")));
    EXPECT_EQ(backupFiles(), QStringList({QStringLiteral("Pictures/") + longName}));
    EXPECT_EQ(backupRows(), QStringList({QStringLiteral("%1 Pictures/%2 7 0").arg(longId).arg(longName)}));
    EXPECT_FALSE(QFileInfo::exists(homePath + QStringLiteral("/x.jpg")));
    EXPECT_FALSE(QFileInfo::exists(QDir::cleanPath(backupPath + QStringLiteral("/../x.jpg"))));
    Q_UNUSED(changed)
}

// A copy failing halfway leaves no temporary file, nothing at its destination and no
// row; the next run copies it whole.
TEST_F(BackupTest, InterruptedCopyLeavesNothing)
{
    const QByteArray big = photo('b', 3 << 20);
    const qint64 id = addFile(2, QStringLiteral("big.jpg"), big);
    safety().backupWriterForTesting = [](int fd, const char *data, qint64 count) -> qint64 {
        if (::lseek(fd, 0, SEEK_CUR) >= (1 << 20)) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size_t(count));
    };

    backup();

    EXPECT_TRUE(backupFiles().isEmpty());
    EXPECT_TRUE(backupRows().isEmpty());
    EXPECT_TRUE(backupLog().contains(QStringLiteral("Errore copia: No space left on device")));

    safety().backupWriterForTesting = nullptr;
    backup();
    EXPECT_EQ(backupBytes(QStringLiteral("Pictures/big.jpg")), big);
    EXPECT_EQ(backupRows(), QStringList({QStringLiteral("%1 Pictures/big.jpg 7 0").arg(id)}));
}

// A file the disk holds at an old place moves, but only a file carrying its fingerprint
// and only from inside the backup folder.
TEST_F(BackupTest, RenameInPlace)
{
    struct Case {
        const char *name;
        QString oldRow;
        QByteArray atOld;
        bool moved;
    };
    const QByteArray bytes = photo('r');
    const Case cases[] = {
        {"the file itself", QStringLiteral("Old/a.jpg"), bytes, true},
        {"other bytes at the old place", QStringLiteral("Old/a.jpg"), photo('z'), false},
        {"a path leading out of the folder", QStringLiteral("../Disk/a.jpg"), QByteArray(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpCase();
        const qint64 id = addFile(2, QStringLiteral("a.jpg"), bytes);
        exec(
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, '7', ?, 0, 7)"),
            sqlArgs(id, c.oldRow));
        if (!c.atOld.isEmpty())
            putBackup(c.oldRow, c.atOld);

        backup();

        EXPECT_EQ(backupBytes(QStringLiteral("Pictures/a.jpg")), bytes);
        EXPECT_EQ(QFileInfo::exists(diskPath + QStringLiteral("/a.jpg")), true);
        if (c.moved) {
            EXPECT_FALSE(QFileInfo::exists(backupPath + QLatin1Char('/') + c.oldRow));
            EXPECT_EQ(backupRows(), QStringList({QStringLiteral("%1 Pictures/a.jpg 7 0").arg(id)}));
            EXPECT_TRUE(
                backupLog().contains(QStringLiteral("Backup completato: 1 copiati (1 via rename in loco), 0 errori")));
        } else {
            if (!c.atOld.isEmpty()) {
                EXPECT_EQ(backupBytes(c.oldRow), c.atOld);
            }
            EXPECT_EQ(backupLog().filter(QStringLiteral("rename-in-place fallito per a.jpg")).size(), 1);
            EXPECT_TRUE(
                backupLog().contains(QStringLiteral("Backup completato: 1 copiati (0 via rename in loco), 0 errori")));
        }
    }
}

// Quick mode with every file saved: the dialog, no mirror, no notification.
TEST_F(BackupTest, QuickModeWithNothingToDo)
{
    const qint64 id = addFile(2, QStringLiteral("a.jpg"), photo('a'));
    exec(
        QStringLiteral(
            "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, '7', 'Pictures/a.jpg', 0, 7)"),
        sqlArgs(id));
    safety().setMirrorFolders({home.makeDir(QStringLiteral("Documents"))});

    backup(false);

    const AppLocalizations &t = currentTexts();
    EXPECT_EQ(host->dialogs,
        QStringList({t.backupCompletedText() + QStringLiteral(" / ") + t.allFilesAlreadyOnBackupText()
            + QStringLiteral(" hidden=1")}));
    EXPECT_FALSE(host->mapHidden);
    EXPECT_TRUE(host->notifications.isEmpty());
    EXPECT_TRUE(backupLog().filter(QStringLiteral("[Mirror]")).isEmpty());
}

// 301 rows go in two slices, with the progress line at 100.
TEST_F(BackupTest, SlicesAndProgress)
{
    addDiskFiles(301, [](int i) { return photo(char(i), 200 + i); });

    backup();

    const QStringList log = backupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Backup: 100 elaborati (100 copiati, 0 già presenti)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Backup: 300 elaborati (300 copiati, 0 già presenti)")));
    EXPECT_TRUE(log.contains(QStringLiteral("Backup completato: 301 copiati (0 via rename in loco), 0 errori")));
    EXPECT_EQ(backupRows().size(), 301);
}

// A stop after a slice's first copy keeps that copy and its row and copies nothing more;
// the run still ends as usual: its line, the mirror, the notification.
TEST_F(BackupTest, CancelAfterASlicesFirstCopy)
{
    for (const char *name : {"a.jpg", "b.jpg", "c.jpg"})
        addFile(2, QString::fromLatin1(name), photo(name[0]));
    const QString missing = homePath + QStringLiteral("/Missing");
    safety().setMirrorFolders({missing});
    std::atomic<int> writes = 0;
    std::atomic<bool> cancelled = false;
    safety().backupWriterForTesting = [&](int fd, const char *data, qint64 count) -> qint64 {
        // Each file is one buffer: the second write begins the second copy.
        if (writes++ == 1)
            cancelled = onUiThread([this] { safety().requestBackupCancel(); });
        return ::write(fd, data, size_t(count));
    };

    backup();

    EXPECT_TRUE(cancelled);
    EXPECT_EQ(writes.load(), 2);
    const QStringList files = backupFiles();
    ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
    const QStringList rows = backupRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front().section(QLatin1Char(' '), 1, 1), files.front());
    const QStringList log = backupLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Backup completato: 1 copiati (0 via rename in loco), 0 errori")));
    EXPECT_TRUE(log.contains(QStringLiteral("[Mirror] cartella sorgente non trovata, salto: ") + missing));
    EXPECT_EQ(host->notifications,
        QStringList({QStringLiteral("Corvanta / ") + currentTexts().backupCompleteUnplugHintText()}));
    EXPECT_FALSE(safety().backupRunning());
}

namespace {

QCoro::Task<> runStatement(const SqlExecutor *db, QString sql, bool select, qint64 fileId)
{
    if (select) {
        QCoro::Task<std::vector<ResultRow>> reading = selectRows(customSelect(*db, sql));
        co_await std::move(reading);
    } else {
        QCoro::Task<> writing = executeSql(*db, sql, sqlArgs(fileId));
        co_await std::move(writing);
    }
}

} // namespace

// A slice's copies leave the catalogue to others: another job's statement returns while a
// copy is still being written; a file whose row went, or changed its fingerprint,
// meanwhile gets no copy row.
TEST_F(BackupTest, CatalogueChangesDuringASlice)
{
    struct Case {
        const char *name;
        const char *sql;
        bool select;
        bool rowKept;
    };
    const Case cases[] = {
        {"another job's select", "SELECT COUNT(*) AS n FROM copies", true, true},
        {"file row removed", "DELETE FROM files WHERE id = ?", false, false},
        {"fingerprint changed", "UPDATE files SET hash = 'changed' WHERE id = ?", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpCase();
        const qint64 big = addFile(2, QStringLiteral("big.jpg"), photo('b', 5000));
        const qint64 small = addFile(2, QStringLiteral("small.jpg"), photo('s'));
        std::atomic<bool> returned = false;
        safety().backupWriterForTesting = [&](int fd, const char *data, qint64 count) -> qint64 {
            if (count == 5000) {
                const SqlExecutor *executor = db.get();
                const QString sql = QString::fromLatin1(c.sql);
                returned
                    = awaitOnUiThread([executor, sql, &c, big] { return runStatement(executor, sql, c.select, big); });
            }
            return ::write(fd, data, size_t(count));
        };

        backup();

        EXPECT_TRUE(returned);
        QStringList expected{QStringLiteral("%1 Pictures/small.jpg 7 0").arg(small)};
        if (c.rowKept)
            expected << QStringLiteral("%1 Pictures/big.jpg 7 0").arg(big);
        expected.sort();
        EXPECT_EQ(backupRows(), expected);
        EXPECT_EQ(backupBytes(QStringLiteral("Pictures/big.jpg")), photo('b', 5000));
    }
}

// On a large disk a busy computer pauses the run before the first slice that starts
// 300 s or more after the start, at most four times 15 s; never when told not to pause
// or when the computer is idle.
TEST_F(BackupTest, BusyPauses)
{
    addDiskFiles(301, [](int i) { return photo(char(i), 200 + i); });
    struct Case {
        const char *name;
        bool noBusyPause;
        bool idle;
        int pauses;
    };
    const Case cases[] = {
        {"busy", false, false, 4},
        {"busy, told not to pause", true, false, 0},
        {"idle", false, true, 0},
    };
    // The smallest disk that counts as large.
    exec(QStringLiteral("UPDATE volumes SET total_size = 322122547200 WHERE id = 7"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        exec(QStringLiteral("DELETE FROM copies WHERE volume_id = 7"));
        QDir(backupPath).removeRecursively();
        host->idle = c.idle;
        host->pauses.clear();
        const qint64 start = clock.monotonicMs();
        std::atomic<int> writes = 0;
        std::atomic<qint64> firstSliceAt = -1;
        std::atomic<qint64> secondSliceAt = -1;
        safety().backupWriterForTesting = [&](int fd, const char *data, qint64 count) -> qint64 {
            const int write = writes++;
            if (write == 0) {
                firstSliceAt = clock.monotonicMs();
                // The first slice takes five minutes.
                onUiThread([this] { clock.advance(300'000); });
            } else if (write == 300) {
                secondSliceAt = clock.monotonicMs();
            }
            return ::write(fd, data, size_t(count));
        };

        EXPECT_FALSE(drive(safety().backupToVolume(7, backupPath, c.noBusyPause)));

        EXPECT_EQ(writes.load(), 301);
        EXPECT_LT(firstSliceAt - start, 1000);
        EXPECT_EQ(host->pauses, QStringList(c.pauses, QStringLiteral("in pausa, il PC è in uso")));
        EXPECT_TRUE(host->pause.isEmpty());
        const qint64 paused = secondSliceAt - start - 300'000;
        EXPECT_GE(paused, c.pauses * 15'000);
        EXPECT_LT(paused, c.pauses * 15'000 + 1000);
        EXPECT_EQ(backupRows().size(), 301);
    }
}

// One run at a time: the second call waits for the first, and both run whole.
TEST_F(BackupTest, RunLock)
{
    addFile(2, QStringLiteral("a.jpg"), photo('a'));
    QStringList order;
    QCoro::Task<> first = [](SafetyPart &part, QString path, QStringList &order) -> QCoro::Task<> {
        co_await part.backupToVolume(7, path, true);
        order << QStringLiteral("first ended");
        part.clearBackupProgress();
        order << QStringLiteral("running after clear=%1").arg(int(part.backupRunning()));
    }(safety(), backupPath, order);
    EXPECT_TRUE(safety().backupActiveFor(7));
    QCoro::Task<> second = [](SafetyPart &part, QString path, QStringList &order) -> QCoro::Task<> {
        co_await part.backupToVolume(7, path, true);
        order << QStringLiteral("second ended");
    }(safety(), backupPath, order);
    const std::exception_ptr error = drive(std::move(second));
    EXPECT_FALSE(error);
    EXPECT_EQ(backupLog().filter(QStringLiteral("Avvio backup su volume 7")).size(), 2);
    EXPECT_EQ(order.first(), QStringLiteral("first ended"));
    EXPECT_FALSE(safety().backupActiveFor(7));
    Q_UNUSED(first)
}

// The second of two calls starts after the first's mirror; an outside clear of the
// progress, and the first caller's own, leave the running flag alone while a run holds
// the lock, whether the other call waits for it or holds it.
TEST_F(BackupTest, SecondCallStartsAfterTheFirstsMirror)
{
    addFile(2, QStringLiteral("a.jpg"), photo('a'));
    const QString missing = homePath + QStringLiteral("/Missing");
    safety().setMirrorFolders({missing});
    std::promise<void> firstBack;
    std::future<void> firstBackSeen = firstBack.get_future();
    std::atomic<int> writes = 0;
    bool runningAfterOutsideClear = false;
    std::atomic<bool> secondCopyHeld = false;
    safety().backupWriterForTesting = [&](int fd, const char *data, qint64 count) -> qint64 {
        if (writes++ == 0) {
            // The first run: cleared from outside mid-copy, then its copy fails.
            onUiThread([&] {
                safety().clearBackupProgress();
                runningAfterOutsideClear = safety().backupRunning();
            });
            errno = ENOSPC;
            return -1;
        }
        // The second run holds on until the first caller is back and has cleared.
        secondCopyHeld = firstBackSeen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        return ::write(fd, data, size_t(count));
    };
    bool runningAfterFirstCallerClear = false;
    QCoro::Task<> first = [](SafetyPart &part, QString path, bool &running, std::promise<void> &back) -> QCoro::Task<> {
        QCoro::Task<> run = part.backupToVolume(7, path, true);
        co_await std::move(run);
        part.clearBackupProgress();
        running = part.backupRunning();
        back.set_value();
    }(safety(), backupPath, runningAfterFirstCallerClear, firstBack);
    QCoro::Task<> second = safety().backupToVolume(7, backupPath, true);
    // Time stands still until the second run copies, so the first caller comes back only then.
    ASSERT_TRUE(spinUntil([&] { return writes.load() == 2; }));

    EXPECT_FALSE(drive(std::move(second)));
    EXPECT_FALSE(drive(std::move(first)));

    EXPECT_TRUE(runningAfterOutsideClear);
    EXPECT_TRUE(secondCopyHeld);
    EXPECT_TRUE(runningAfterFirstCallerClear);
    QStringList milestones;
    for (const QString &line : backupLog()) {
        if (line.startsWith(QLatin1String("Avvio backup")) || line.startsWith(QLatin1String("Backup completato"))
            || line.startsWith(QLatin1String("[Mirror]")))
            milestones << line;
    }
    const QString started = QStringLiteral("Avvio backup su volume 7 (%1)").arg(backupPath);
    EXPECT_EQ(milestones,
        QStringList({started, QStringLiteral("Backup completato: 0 copiati (0 via rename in loco), 1 errori"),
            QStringLiteral("[Mirror] cartella sorgente non trovata, salto: ") + missing, started,
            QStringLiteral("Backup completato: 1 copiati (0 via rename in loco), 0 errori"),
            QStringLiteral("[Mirror] skip: ultimo giro 0.0h fa, minimo 1 giorni")}));
    EXPECT_EQ(backupFiles(), QStringList({QStringLiteral("Pictures/a.jpg")}));
    EXPECT_EQ(host->notifications.size(), 2);
    EXPECT_FALSE(safety().backupRunning());
    EXPECT_FALSE(safety().backupRunLock().busy());
}

// Escape (the stop request) while a second call waits, the first waiting for the phone
// or mirroring: the second never starts, and neither copies anything more.
TEST_F(BackupTest, EscapeWhileASecondCallWaits)
{
    struct Case {
        const char *name;
        bool phoneBeforeStart;
        std::function<bool()> reached; // when Escape comes
        int writes; // the first run's, all there may be
        int filesCopied;
    };
    const Case cases[] = {
        {"the first waits for the phone", true, [] { return true; }, 0, 0},
        {"the first mirrors", false, [this] { return safety().mirrorRunning(); }, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUpCase();
        addFile(2, QStringLiteral("a.jpg"), photo('a'));
        addFile(2, QStringLiteral("b.jpg"), photo('b'));
        const QString missing = homePath + QStringLiteral("/Missing");
        safety().setMirrorFolders({missing});
        safety().setMirrorMinIntervalDays(0);
        host->phoneAt = c.phoneBeforeStart ? std::optional<qint64>(clock.monotonicMs()) : std::nullopt;
        std::atomic<int> writes = 0;
        safety().backupWriterForTesting = [&](int fd, const char *data, qint64 count) -> qint64 {
            const int write = writes++;
            if (write == 0 && !c.phoneBeforeStart) {
                // The phone speaks up: the first run's mirror will wait for it.
                onUiThread([this] { host->phoneAt = clock.monotonicMs(); });
            } else if (write == 1) {
                // The other file fails, so a second run would have something to copy.
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, size_t(count));
        };
        QCoro::Task<> holder = safety().backupToVolume(7, backupPath, true);
        QCoro::Task<> waiter = safety().backupToVolume(7, backupPath, true);
        ASSERT_TRUE(driveUntil(c.reached));

        // What Escape and the stop button test before asking.
        EXPECT_TRUE(safety().backupRunLock().busy());
        safety().requestBackupCancel();
        EXPECT_FALSE(drive(std::move(waiter)));
        EXPECT_FALSE(drive(std::move(holder)));

        EXPECT_EQ(writes.load(), c.writes);
        EXPECT_EQ(backupFiles().size(), c.filesCopied);
        EXPECT_EQ(backupLog().filter(QStringLiteral("Avvio backup su volume 7")).size(), 1);
        EXPECT_EQ(backupLog().filter(QStringLiteral("[Mirror] cartella sorgente non trovata")).size(), 1);
        EXPECT_FALSE(safety().backupRunLock().busy());
        EXPECT_FALSE(safety().backupActiveFor(7));
    }
}

// A failing bulk write ends the run with its error, clears its flags and frees the lock.
TEST_F(BackupTest, FailingRowWrite)
{
    addFile(2, QStringLiteral("a.jpg"), photo('a'));
    exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON copies WHEN NEW.volume_id = 7 "
                        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    const std::exception_ptr error = drive(safety().backupToVolume(7, backupPath, true));

    EXPECT_TRUE(error);
    EXPECT_FALSE(safety().backupRunning());
    EXPECT_FALSE(safety().mirrorRunning());
    EXPECT_FALSE(safety().backupRunLock().busy());
    exec(QStringLiteral("DROP TRIGGER refuse"));
    backup();
    EXPECT_EQ(backupRows().size(), 1);
}

// Temporary files a crash left in the backup folder are never taken for files, and go
// once nothing has written them for two hours.
TEST_F(BackupTest, LeftoverTemporaryFiles)
{
    const qint64 id = addFile(2, QStringLiteral("a.jpg"), photo('a'));
    putBackup(QStringLiteral("Pictures/.old.jpg.corvanta-part"), "stale");
    putBackup(QStringLiteral("Pictures/.new.jpg.corvanta-part"), "being written");
    QFile stale(backupPath + QStringLiteral("/Pictures/.old.jpg.corvanta-part"));
    ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
    ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTime().addSecs(-3 * 3600), QFileDevice::FileModificationTime));
    stale.close();

    backup();

    EXPECT_EQ(backupFiles(),
        QStringList({QStringLiteral("Pictures/.new.jpg.corvanta-part"), QStringLiteral("Pictures/a.jpg")}));
    EXPECT_TRUE(
        backupLog().contains(QStringLiteral("[Backup] enumerati 0 file già presenti su \"%1\"").arg(backupPath)));
    EXPECT_EQ(backupRows(), QStringList({QStringLiteral("%1 Pictures/a.jpg 7 0").arg(id)}));
}

// A phone that was just heard from goes first: nothing is copied until 15 s after it.
TEST_F(BackupTest, WaitsForAQuietPhone)
{
    addFile(2, QStringLiteral("a.jpg"), photo('a'));
    clock.advance(1000);
    host->phoneAt = clock.monotonicMs();
    std::atomic<qint64> firstWriteAt = -1;
    safety().backupWriterForTesting = [this, &firstWriteAt](int fd, const char *data, qint64 count) -> qint64 {
        qint64 unset = -1;
        firstWriteAt.compare_exchange_strong(unset, clock.monotonicMs());
        return ::write(fd, data, size_t(count));
    };

    backup();

    EXPECT_TRUE(backupLog().contains(
        QStringLiteral("[Backup] telefono sta sincronizzando, attendo prima di partire su volume 7")));
    EXPECT_GE(firstWriteAt.load(), 1000 + 15'000);
}
