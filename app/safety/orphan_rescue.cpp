// Backup orphans: the banner, its dialog, and the rescue onto another backup disk.
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <filesystem>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "platform/clock.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"
#include "safety/repair_dialogs.h"
#include "safety/repair_host.h"
#include "safety/repair_support.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/safety_rule.h"
#include "texts/localization_scope.h"
#include "volumes/backup_folder.h"
#include "volumes/content_fingerprint.h"
#include "volumes/safe_write.h"

namespace corvanta {
namespace {

// Counts the unacknowledged rows of backup_orphan_log for a hint and a dialog, and copies files
// not counted as safe from backup volumes onto a chosen backup disk. The rescue checks the disk,
// gathers candidates from the catalogue, asks the user and takes the run lock. Then each file is
// copied on a worker, and its new place is recorded in the catalogue before the next one starts.
// Log rows are acknowledged only for files whose copy was recorded, and the hint is then counted
// afresh. The methods are coroutines that can outlive the part, so after a wait they test `alive`
// before touching it again.
constexpr qint64 kPhoneQuietMs = 15'000;
constexpr qint64 kFreeSpaceEvery = 50;
constexpr qint64 kRefusalNoticeMs = 4000;

QCoro::Task<qint64> unacknowledgedOrphans(const SqlExecutor &catalogue)
{
    CustomSelect select = customSelect(
        catalogue, QStringLiteral("SELECT COUNT(*) as cnt FROM backup_orphan_log WHERE acknowledged = 0"));
    // COUNT gives one row even for an empty table, so the zero fallbacks only cover a missing row
    // or value. It counts log rows, not distinct hashes.
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    co_return row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
}

// One file to rescue with the single source copy chosen for it. srcPath is kept as the catalogue
// stores it and becomes absolute only in the copy loop, with the help of the scan folder, the root
// path and the mounted roots.
struct RescueCandidate {
    qint64 fileId = 0;
    QString hash;
    QString name;
    QString srcPath;
    qint64 srcVolumeId = 0;
    std::optional<QString> srcScanFrom;
    std::optional<QString> srcRootPath;
};

// Reads the whole question from the disk, not from the catalogue: a regular file whose fingerprint
// at its current size equals the hash. lstat does not follow links, so a symbolic link to the
// right bytes gives false. A file that cannot be fingerprinted gives false too, and rescueCopy
// then treats its name as taken by something else.
bool carries(const QString &path, const QString &hash)
{
    struct stat s { };
    if (::lstat(QFile::encodeName(path).constData(), &s) != 0 || !S_ISREG(s.st_mode))
        return false;
    try {
        return fileFingerprintSync(path, qint64(s.st_size)) == hash;
    } catch (const FingerprintError &) {
        return false;
    }
}

// True for anything under that name, even a folder or a dangling link, which a test that follows
// links would report as absent.
bool standsAt(const QString &path)
{
    struct stat s { };
    return ::lstat(QFile::encodeName(path).constData(), &s) == 0;
}

// On a worker: the path now holding the file's bytes (copied, or found there already);
// an error text otherwise.
struct RescueCopy {
    std::optional<QString> path;
    QString error;
};

// Tries at most two names: the destination, then the one namesakePath derives from it and the
// hash. If a.jpg holds other bytes, the namesake is tried; if that holds other bytes as well, the
// copy is refused. A name that already carries the right bytes is returned without writing, so
// running the rescue again does not duplicate a file.
RescueCopy rescueCopy(const QString &source, const QString &destination, const QString &folder, const QString &hash,
    const std::atomic<bool> *stop, const SafeWriteWriter &writer)
{
    // The tail of the destination comes from a catalogue path, so it is held to the backup folder
    // before any folder is created or byte written.
    if (!isBelowRoot(destination, folder))
        return {std::nullopt, QStringLiteral("destinazione fuori dalla cartella di backup: ") + destination};
    QString target = destination;
    if (standsAt(target)) {
        if (carries(target, hash))
            return {target, {}};
        target = namesakePath(destination, hash);
        if (standsAt(target)) {
            if (carries(target, hash))
                return {target, {}};
            return {std::nullopt, QStringLiteral("destinazione occupata da altri file: ") + target};
        }
    }
    std::error_code folderError;
    // The parent is taken from `target`, which may be the namesake by now. With the error code
    // overload a failure comes back as text, and folders that already exist are no error.
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(QFileInfo(target).path()).toStdString()), folderError);
    if (folderError)
        return {std::nullopt, QString::fromStdString(folderError.message())};
    SafeWriteOptions options;
    // The catalogue's hash is what the written bytes must match. A source changed since it was
    // catalogued ends as Mismatch and is not recorded under a hash it no longer has.
    options.expectedFingerprint = hash;
    options.stop = stop;
    options.writer = writer;
    const SafeWriteResult written = safeWriteFile(SafeWriteSource::file(source), target, options);
    switch (written.status) {
    case SafeWriteStatus::Written:
        return {target, {}};
    // The name was free when tested above but taken by the time of the write. If the newcomer has
    // the same bytes, the file is where it should be and this counts as success.
    case SafeWriteStatus::NameTaken:
        if (carries(target, hash))
            return {target, {}};
        return {std::nullopt, QStringLiteral("destinazione occupata da altri file: ") + target};
    case SafeWriteStatus::Mismatch:
        return {std::nullopt, QStringLiteral("contenuto diverso dal catalogo")};
    case SafeWriteStatus::Stopped:
        return {std::nullopt, QStringLiteral("interrotto")};
    case SafeWriteStatus::Failed:
        break;
    }
    return {std::nullopt, written.error};
}

// Returns at once if no phone activity is known, otherwise polls until the last one is 15 seconds
// old. With activity at 100000 and the clock at 112000, only 12000 ms have passed, so it sleeps
// for stepMs and looks again. New activity starts the count over, and there is no upper limit. The
// activity time must come from the same monotonic clock. No stop flag is read here, so the copy
// loop tests its own afterwards.
QCoro::Task<> waitForQuietPhone(BackupHost &backup, qint64 stepMs)
{
    for (;;) {
        const std::optional<qint64> at = backup.lastPhoneActivityAt();
        if (!at || clock().monotonicMs() - *at >= kPhoneQuietMs)
            co_return;
        co_await sleepFor(stepMs);
    }
}

} // namespace

QCoro::Task<> SafetyPart::refreshOrphanNotice()
{
    BackupHost &backup = backupHost();
    QPointer<QObject> alive(host.context());
    qint64 count = 0;
    try {
        QCoro::Task<qint64> counting = unacknowledgedOrphans(backup.catalogue());
        count = co_await std::move(counting);
    } catch (const std::exception &) {
        // Asked for at start-up too: without an open catalogue there is nothing to count.
        co_return;
    }
    // The controller may have gone during the count, or there may be no home to show the hint in.
    if (!alive || !backup.homeExists())
        co_return;
    if (count > 0)
        setBackupHint(currentTexts().singleCopyOnBackupCountText(count));
    else
        setBackupHint(std::nullopt);
}

// Shows the dialog only when something is unacknowledged. Of the three outcomes, only the first
// button marks the rows as seen; the second leaves them for later and refreshes, and a dialog
// closed without an answer changes nothing.
QCoro::Task<> SafetyPart::showBackupOrphanDialog()
{
    BackupHost &backup = backupHost();
    const SqlExecutor &catalogue = backup.catalogue();
    QPointer<QObject> alive(host.context());
    if (!backup.homeExists())
        co_return;
    QCoro::Task<qint64> counting = unacknowledgedOrphans(catalogue);
    const qint64 count = co_await std::move(counting);
    if (count == 0 || !alive)
        co_return;
    QStringList names;
    {
        // Only the three latest names are read, while the text also gets the full count: with 7
        // rows it receives 7 and three names.
        CustomSelect select = customSelect(catalogue,
            QStringLiteral(
                "SELECT name FROM backup_orphan_log WHERE acknowledged = 0 ORDER BY detected_at DESC LIMIT 3"));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        for (const ResultRow &row : rows)
            names << readOptionalColumn<QString>(row, u"name").value_or(QString());
    }
    if (!alive)
        co_return;
    std::optional<bool> answer;
    {
        const AppLocalizations &t = currentTexts();
        // Tied to this block, so it ends with the dialog and before the answer is acted on.
        MapHiddenWhile hidden(backup, host.context());
        QCoro::Task<std::optional<bool>> asking = presentRepairDialog(host.uiContext(),
            {t.filesLeftOnlyOnBackupText(), t.singleCopyOnBackupWarningText(count, names.join(QStringLiteral(", "))),
                t.gotItText(), t.openVolumeManagerText()});
        answer = co_await std::move(asking);
    }
    if (!alive || !answer)
        co_return;
    // True stands for the last button, the volume manager. The rows stay unacknowledged and the
    // hint stays up, since the user has not yet dealt with them.
    if (*answer) {
        QCoro::Task<> refreshing = repairHost().refreshAll();
        co_await std::move(refreshing);
        co_return;
    }
    // Acknowledges every open row, not just the three named in the dialog, which is why the hint
    // can be cleared without counting again.
    QCoro::Task<> acknowledging
        = executeSql(catalogue, QStringLiteral("UPDATE backup_orphan_log SET acknowledged = 1 WHERE acknowledged = 0"));
    co_await std::move(acknowledging);
    if (alive)
        setBackupHint(std::nullopt);
}

// The step numbers do not follow the running order: step 5 comes after the user's yes and the run
// lock, because it may change the volume's scan folder. Before that point the catalogue is only
// read, and the one thing that may be made on disk is the backup folder itself. Copying, recording
// and acknowledging come after the lock.
QCoro::Task<> SafetyPart::rescueOrphans(qint64 volumeId)
{
    BackupHost &backup = backupHost();
    const SqlExecutor &catalogue = backup.catalogue();
    QPointer<QObject> alive(host.context());
    QObject *const ui = host.uiContext();

    // 1.
    co_await waitForQuietPhone(backup, 2000);
    if (!alive)
        co_return;

    // 2. A backup disk with a backup folder, else nothing at all.
    QCoro::Task<std::optional<Volume>> reading = readVolumeRow(catalogue, volumeId);
    const std::optional<Volume> target = co_await std::move(reading);
    // An unknown volume id ends without a notice, as there is no label to name the disk by.
    if (!alive || !target)
        co_return;
    const QString label = target->label;
    if (!target->isBackup || !target->backupPath || target->backupPath->isEmpty()) {
        log(QStringLiteral("[RescueOrphans] volume %1 non è un disco backup con cartella di backup").arg(volumeId));
        if (backup.homeExists())
            backup.showNotice(currentTexts().notABackupDiskText(label), kRefusalNoticeMs);
        co_return;
    }

    // 3. Mounted, and the disk at its root is this one.
    const VolumeRootMap roots = backup.volumeRoots();
    // `roots` is a snapshot used for the target and later for the sources, so a disk connected
    // during the run is not noticed. A different disk found at the expected place clears `folder`,
    // so that case and an unmounted disk share the refusal below.
    std::optional<QString> folder = mountedPath(roots, volumeId, *target->backupPath);
    if (folder) {
        QCoro::Task<bool> testing = backup.isVolumeDiskMounted(*target);
        const bool ours = co_await std::move(testing);
        if (!alive)
            co_return;
        if (!ours)
            folder.reset();
    }
    if (!folder) {
        if (backup.homeExists())
            backup.showNotice(currentTexts().backupDiskNotConnectedTryAgainText(label), 4000);
        co_return;
    }
    // The copies are stored relative to the scan folder, so it must be able to hold the
    // backup folder (step 5 moves it there once the user has said yes).
    const bool rootAllowed = !volumeRootOf(*folder).isEmpty();
    // Used twice: here as an early check, and again under the run lock if coverBackupFolder
    // refuses. It dereferences `folder`, so it may be called only once that is known to be set.
    const auto refuseOutsideScanFolder = [&](const QString &scanFolder) {
        log(QStringLiteral("[RescueOrphans] cartella di backup fuori dalla cartella del volume %1, salto: %2")
                .arg(volumeId)
                .arg(*folder));
        if (backup.homeExists())
            backup.showNotice(currentTexts().backupFolderOutsideScanFolderText(*folder, scanFolder), kRefusalNoticeMs);
    };
    // Refuses before the user is asked anything. A volume without a scan folder passes here and is
    // settled by coverBackupFolder under the lock.
    if (target->scanFrom && !scanFolderCovering(*target->scanFrom, *target->backupPath, rootAllowed)) {
        refuseOutsideScanFolder(mountedPath(roots, volumeId, *target->scanFrom).value_or(*target->scanFrom));
        co_return;
    }

    // 4.
    if (!QFileInfo(*folder).isDir()) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(*folder).toStdString()), error);
        // The folder is tested again because the lack of an error code does not by itself prove
        // that a folder stands there; `reason` then has its own wording.
        if (error || !QFileInfo(*folder).isDir()) {
            const QString reason = error ? QString::fromStdString(error.message()) : QStringLiteral("not a folder");
            log(QStringLiteral("[RescueOrphans] Cartella \"") + *folder + QStringLiteral("\" non creabile: ") + reason);
            if (backup.homeExists())
                backup.showNotice(currentTexts().backupFolderNotFoundText(*folder, reason), kRefusalNoticeMs);
            co_return;
        }
    }

    // 6. Candidates: unsafe files whose present copies lie on backup volumes, none on the target.
    std::vector<RescueCandidate> candidates;
    {
        std::vector<SqlVariable> variables;
        // Binds the only placeholder, the target volume in the NOT EXISTS part.
        // safeFileCondition() is joined in as plain text ahead of it, so a placeholder added there
        // would take this value and shift the binding.
        variables.push_back(SqlVariable::withInt(volumeId));
        // Gives one row for each usable source copy, so a file can appear several times. A target
        // row with status 2 does not exclude the file; the upsert in step 10 may turn that same
        // row back to status 0.
        CustomSelect select = customSelect(catalogue,
            QStringLiteral("SELECT mf.id AS file_id, mf.hash, mf.name, fc.path AS src_path, fc.volume_id AS "
                           "src_volume_id, v.scan_from AS src_scan_from, v.root_path AS src_root_path "
                           "FROM files mf JOIN copies fc ON fc.file_id = mf.id JOIN volumes v ON v.id = fc.volume_id "
                           "WHERE fc.status IN (0, 1) AND fc.volume_id IS NOT NULL AND fc.path != '' "
                           "AND v.is_backup = 1 AND mf.media_type IN (0, 1, 2, 3) AND NOT ")
                + safeFileCondition()
                + QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM copies ft WHERE ft.file_id = mf.id "
                                 "AND ft.volume_id = ? AND ft.status != 2) ORDER BY mf.id, fc.id"),
            std::move(variables));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        // Keeps the first row of each file, which the ordering makes the copy with the lowest id.
        // If file 7 has copies 12 and 15, copy 12 becomes the source and 15 is skipped.
        QSet<qint64> seen;
        for (const ResultRow &row : rows) {
            const qint64 fileId = readColumn<qint64>(row, u"file_id");
            if (seen.contains(fileId))
                continue;
            seen.insert(fileId);
            // Filled by position, so the values must stay in the order of RescueCandidate's
            // fields.
            candidates.push_back({fileId, readColumn<QString>(row, u"hash"),
                readOptionalColumn<QString>(row, u"name").value_or(QString()),
                readOptionalColumn<QString>(row, u"src_path").value_or(QString()),
                readColumn<qint64>(row, u"src_volume_id"), readOptionalColumn<QString>(row, u"src_scan_from"),
                readOptionalColumn<QString>(row, u"src_root_path")});
        }
    }
    if (!alive)
        co_return;

    // 7.
    if (candidates.empty()) {
        if (backup.homeExists()) {
            const AppLocalizations &t = currentTexts();
            MapHiddenWhile hidden(backup, host.context());
            QCoro::Task<std::optional<bool>> shown = presentRepairDialog(
                ui, {t.moveOrphanedFilesText(), t.noOrphanedFilesText(), t.okText(), std::nullopt});
            co_await std::move(shown);
        }
        co_return;
    }

    // 8.
    {
        const AppLocalizations &t = currentTexts();
        MapHiddenWhile hidden(backup, host.context());
        QCoro::Task<std::optional<bool>> asking = presentRepairDialog(ui,
            {t.moveOrphanedFilesText(), t.orphanedFilesMovePromptText(qint64(candidates.size()), label), t.cancelText(),
                t.proceedText()});
        // An optional compared with true: both a refusal and a dialog closed without an answer end
        // the rescue here.
        const std::optional<bool> answer = co_await std::move(asking);
        if (!alive || answer != true)
            co_return;
    }

    // One backup at a time: a running one ends first; a stop while waiting ends this.
    QCoro::Task<std::optional<BackupRunLock::Guard>> acquiring = m_runLock.acquire(std::nullopt);
    // Held in an optional so that it can be given back before the closing dialog; on an early
    // return it goes with the coroutine.
    std::optional<BackupRunLock::Guard> guard = co_await std::move(acquiring);
    if (!alive)
        co_return;
    if (!guard) {
        log(QStringLiteral("[RescueOrphans] interrotto dall'utente"));
        co_return;
    }

    // 5. Under the run lock, so no backup records copies against the old scan folder.
    std::optional<QString> scanFrom = target->scanFrom;
    {
        QCoro::Task<BackupFolderCover> covering = coverBackupFolder(catalogue, volumeId, rootAllowed);
        const BackupFolderCover cover = co_await std::move(covering);
        if (!alive)
            co_return;
        if (cover.result == BackupFolderCover::Result::Refused) {
            const QString stored = cover.scanFolder.value_or(QString());
            refuseOutsideScanFolder(mountedPath(roots, volumeId, stored).value_or(stored));
            co_return;
        }
        if (cover.result == BackupFolderCover::Result::Widened)
            log(QStringLiteral("[RescueOrphans] scan_from del volume %1 ora \"%2\": contiene la cartella di backup")
                    .arg(volumeId)
                    .arg(*cover.scanFolder));
        // The paths recorded below must be relative to the scan folder as it is now.
        // target->scanFrom was read before the dialog and the wait for the lock, and may have been
        // widened since.
        scanFrom = cover.scanFolder;
    }

    // 9.
    struct ProgressReset {
        // Clears the progress on any exit that leaves this set, including an exception. It must be
        // set to null wherever `alive` has failed, or the destructor would call into a part that
        // is gone.
        SafetyPart *part;
        ~ProgressReset()
        {
            if (part)
                part->clearProgressOfRun();
        }
    } progressReset{this};
    // Both stop flags are reset only once the lock is held, so a stop meant for the run before
    // does not end this one. m_copyStop is the atomic handed to the worker's write;
    // m_backupCancelRequested is what the loop reads between files.
    m_copyStop = false;
    applyChange(host, [&] {
        m_backupCancelRequested = false;
        m_backupRunning = true;
        m_progress.sourceLabel = label;
        m_progress.totalCount = qint64(candidates.size());
        m_progress.doneCount = 0;
    });
    backup.setHideMapWebView(false);
    {
        QCoro::Task<std::optional<QString>> free = backup.volumeFreeSpaceText(volumeId);
        const std::optional<QString> freeText = co_await std::move(free);
        if (!alive) {
            progressReset.part = nullptr;
            co_return;
        }
        applyChange(host, [&] { m_progress.targetFree = freeText; });
    }
    qint64 copied = 0;
    qint64 failed = 0;
    QStringList rescued;

    // 10.
    for (const RescueCandidate &candidate : candidates) {
        if (m_backupCancelRequested) {
            log(QStringLiteral("[RescueOrphans] interrotto dall'utente"));
            break;
        }
        // Asks for the free space again after every 50 files handled, failures included. With 120
        // candidates that is before the 51st and the 101st; the test for more than zero avoids
        // repeating the query just made above.
        if ((copied + failed) > 0 && (copied + failed) % kFreeSpaceEvery == 0) {
            QCoro::Task<std::optional<QString>> free = backup.volumeFreeSpaceText(volumeId);
            const std::optional<QString> freeText = co_await std::move(free);
            if (!alive) {
                progressReset.part = nullptr;
                co_return;
            }
            applyChange(host, [&] { m_progress.targetFree = freeText; });
        }
        co_await waitForQuietPhone(backup, 50);
        if (!alive) {
            progressReset.part = nullptr;
            co_return;
        }
        // A stop that came during the waits ends the loop before the next file.
        if (m_backupCancelRequested) {
            log(QStringLiteral("[RescueOrphans] interrotto dall'utente"));
            break;
        }
        QString source;
        // A source volume missing from the snapshot leaves the path empty, and the file counts as
        // failed without ending the run.
        if (roots.contains(candidate.srcVolumeId))
            source = absoluteCopyPath(
                candidate.srcPath, candidate.srcScanFrom, candidate.srcRootPath, candidate.srcVolumeId, roots);
        if (source.isEmpty() || !QFileInfo(source).isFile()) {
            log(QStringLiteral("[RescueOrphans] sorgente non trovata per %1 (volume %2 non collegato o file assente)")
                    .arg(candidate.name)
                    .arg(candidate.srcVolumeId));
            ++failed;
        } else {
            applyChange(host, [&] { m_progress.currentFile = candidate.name; });
            // The source's subfolders are kept under the backup folder: "/foto/a.jpg" with the
            // folder "/mnt/b/backup" gives "/mnt/b/backup/foto/a.jpg". Two source disks may hold
            // different files under the same relative path; rescueCopy's second name deals with
            // that.
            QString relative = candidate.srcPath;
            if (relative.startsWith(QLatin1Char('/')))
                relative.remove(0, 1);
            const QString destination = *folder + QLatin1Char('/') + relative;
            // Fingerprinting and writing block, so they run on the thread pool. Awaiting each
            // result here keeps the copies one after another.
            QFuture<RescueCopy> copying = QtConcurrent::run(
                rescueCopy, source, destination, *folder, candidate.hash, &m_copyStop, backupWriterForTesting);
            const RescueCopy result = co_await copying;
            if (!alive) {
                progressReset.part = nullptr;
                co_return;
            }
            bool ok = false;
            QString error = result.error;
            if (result.path) {
                // The bytes are on the disk before the row is written. If the insert fails, the
                // file counts as failed but stays there; a later run that picks it again finds it
                // through carries and only has to record it.
                try {
                    const QString stored = storedCopyPath(*result.path, scanFrom);
                    // The volume id serves as the device id too, as text. A row already there for
                    // the same file, device and path is updated, so finding an existing copy does
                    // not break the uniqueness rule.
                    QCoro::Task<> writing = executeSql(catalogue,
                        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, uploaded_at, volume_id) "
                                       "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(file_id, device_id, path) DO UPDATE SET "
                                       "status = excluded.status, uploaded_at = excluded.uploaded_at, "
                                       "volume_id = excluded.volume_id"),
                        sqlArgs(candidate.fileId, QString::number(volumeId), stored, qint64(0), clock().epochMs(),
                            volumeId));
                    co_await std::move(writing);
                    ok = true;
                } catch (const std::exception &failure) {
                    error = QString::fromUtf8(failure.what());
                }
            }
            // The part may have gone during the insert, whether that succeeded or threw, so the
            // test stands after the try block.
            if (!alive) {
                progressReset.part = nullptr;
                co_return;
            }
            if (ok) {
                ++copied;
                // Remembered only once the row is in, so a log entry is not acknowledged for a
                // copy the catalogue does not know.
                rescued << candidate.hash;
            } else {
                log(QStringLiteral("[RescueOrphans] errore copiando %1: %2").arg(candidate.name, error));
                ++failed;
            }
        }
        // Failures count as done, so a run that is not stopped reaches the total even when some
        // files could not be copied.
        applyChange(host, [&] { m_progress.doneCount = copied + failed; });
    }

    // 11.
    for (const QString &hash : std::as_const(rescued)) {
        // Also reached after a stop, for the files already rescued. Each hash has its own try, so
        // one failed update does not keep the others from being acknowledged.
        try {
            QCoro::Task<> acknowledging = executeSql(catalogue,
                QStringLiteral("UPDATE backup_orphan_log SET acknowledged = 1 WHERE hash = ?"), sqlArgs(hash));
            co_await std::move(acknowledging);
        } catch (const std::exception &error) {
            log(QStringLiteral("[RescueOrphans] errore: ") + QString::fromUtf8(error.what()));
        }
        if (!alive) {
            progressReset.part = nullptr;
            co_return;
        }
    }

    // 12, 13.
    log(QStringLiteral("[RescueOrphans] completato: %1 copiati, %2 errori, destinazione %3")
            .arg(copied)
            .arg(failed)
            .arg(label));
    // The order matters. The helper is disarmed so the progress is not cleared a second time, and
    // the clearing comes before the lock is released, or it could wipe the progress of the next
    // run. The lock goes before the dialog, so a waiting backup need not wait for the user to
    // close it.
    progressReset.part = nullptr;
    clearProgressOfRun();
    guard.reset();
    {
        QCoro::Task<> pins = backup.refreshPins();
        co_await std::move(pins);
        if (!alive)
            co_return;
        // Counts again after the acknowledgements: the hint disappears at zero, otherwise it shows
        // what is left.
        QCoro::Task<> notice = refreshOrphanNotice();
        co_await std::move(notice);
        if (!alive)
            co_return;
    }

    // 14.
    if (backup.homeExists()) {
        const AppLocalizations &t = currentTexts();
        // `copied` includes files found already in place. With 10 of those and 2 failures the text
        // gets a second paragraph for the 2; candidates not reached because of a stop are in
        // neither number.
        QString text = t.filesCopiedToText(copied, label);
        if (failed >= 1)
            text += QStringLiteral("\n\n") + t.filesNotCopiedText(failed);
        MapHiddenWhile hidden(backup, host.context());
        QCoro::Task<std::optional<bool>> shown
            = presentRepairDialog(ui, {t.orphanedFilesSecuredText(), text, t.okText(), std::nullopt});
        co_await std::move(shown);
    }
}

} // namespace corvanta
