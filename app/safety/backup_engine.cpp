// The backup run: SafetyPart's backup operations and the per-file copy step.
#include "safety/backup_engine.h"

#include <QDir>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/safety_rule.h"
#include "texts/localization_scope.h"
#include "volumes/content_fingerprint.h"
#include "volumes/file_job_queue.h"
#include "volumes/volume_registration.h"

namespace corvanta {
namespace {

// Rows worked between two checks for a stop, phone activity or a busy computer, and the most that
// one catalogue transaction records.
constexpr qsizetype kSliceRows = 300;
constexpr qint64 kPhoneQuietMs = 15'000;
// At most every five minutes a large disk's run may pause for a busy computer, for up to 4 waits
// of 15 seconds, one minute in all; then it copies on even if the computer is still in use.
constexpr qint64 kBusyCheckEveryMs = 300'000;
constexpr qint64 kBusyWaitMs = 15'000;
constexpr int kBusyWaits = 4;
constexpr qint64 kNotifyDelayMs = 30'000;
// A temporary file untouched this long belongs to no running write.
constexpr qint64 kStaleTemporaryMs = 2LL * 3600 * 1000;

// Records a good copy, or refreshes the row already there for the same file, device and path. The
// EXISTS test makes it do nothing when the file's row has gone or its hash has changed since the
// work list was read, so bytes of an older content are not recorded for the new one.
const QString kUpsertCopy
    = QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, uploaded_at, volume_id) "
                     "SELECT ?, ?, ?, 0, ?, ? WHERE EXISTS (SELECT 1 FROM files WHERE id = ? AND hash = ?) "
                     "ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status, "
                     "uploaded_at = excluded.uploaded_at, volume_id = excluded.volume_id");

QString errorText(const std::error_code &error)
{
    return QString::fromStdString(error.message());
}

struct FileStatus {
    bool exists = false;
    bool regular = false;
    qint64 size = 0;
};

// Any failure of the call, a denied permission included, answers as not existing. Without
// followLinks a symbolic link is reported as itself, so it is never regular and cannot pass for a
// copy.
FileStatus statusOf(const QString &path, bool followLinks)
{
    struct stat s { };
    const QByteArray native = QFile::encodeName(path);
    const int rc = followLinks ? ::stat(native.constData(), &s) : ::lstat(native.constData(), &s);
    if (rc != 0)
        return {};
    return {true, S_ISREG(s.st_mode), qint64(s.st_size)};
}

// Everything below the root as key -> on-disk relative paths; leftover temporary
// files are skipped, and deleted once stale.
struct Listing {
    QHash<QString, QStringList> keys;
    qint64 files = 0;
    std::optional<QString> error;
};

// Runs on a pool thread, so it logs nothing and hands its error back in the listing. An error ends
// the walk, but the keys found until then are kept and the run goes on with them.
Listing listBackupRoot(const QString &root)
{
    namespace fs = std::filesystem;
    Listing listing;
    std::error_code error;
    const fs::path base(QFile::encodeName(root).toStdString());
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError))
            continue;
        const QString name = QFile::decodeName(QByteArray::fromStdString(it->path().filename().string()));
        if (isSafeWriteTemporary(name)) {
            const auto written = fs::last_write_time(it->path(), typeError);
            if (!typeError) {
                const auto age = fs::file_time_type::clock::now() - written;
                // The limit is 7,200,000 ms: a temporary file last written three hours ago is
                // deleted, while one from ten minutes ago may belong to a write in progress and
                // stays. Neither is listed as a copy.
                if (std::chrono::duration_cast<std::chrono::milliseconds>(age).count() >= kStaleTemporaryMs)
                    fs::remove(it->path(), typeError);
            }
            continue;
        }
        const QString relative
            = QFile::decodeName(QByteArray::fromStdString(it->path().lexically_relative(base).generic_string()));
        // Names that differ only in case share a key: "2024/IMG.JPG" and "2024/img.jpg" both land
        // under "2024/img.jpg", each with its own spelling. This lets candidates find a copy on a
        // disk that ignores case.
        listing.keys[relative.toLower()].append(relative);
        ++listing.files;
    }
    if (error)
        listing.error = errorText(error);
    return listing;
}

} // namespace

// ---- the per-file step, on the copy worker ----

QString BackupFiles::storedPathOf(const QString &absolute) const
{
    // Must give the same form as copies.path, since correctRows is looked up with it: relative
    // when the volume has a scan folder, absolute otherwise.
    return scanFrom && !scanFrom->isEmpty() ? relativeToRoot(absolute, *scanFrom) : absolute;
}

QString BackupFiles::rowKeyOf(qint64 fileId, const QString &stored) const
{
    // File 7 at "2024/a.jpg" gives "7|2024/a.jpg". The id holds no bar, so two different pairs
    // cannot give the same key.
    return QString::number(fileId) + QLatin1Char('|') + stored;
}

// Quick mode asks the disk about this one path; full mode looks in the listing made at the start
// of the run plus what remember added, which also finds other spellings of the name. The results
// are only places to look: carries decides whether one holds the right bytes.
QStringList BackupFiles::candidates(const QString &destination) const
{
    if (!fullVerify) {
        // Quick mode trusts the catalogue but still looks once before writing.
        return statusOf(destination, false).exists ? QStringList{destination} : QStringList{};
    }
    // With root "/mnt/b" and destination "/mnt/b/2024/a.jpg", mid(7) leaves "2024/a.jpg". The
    // destination must lie below root, which settle checks before it gets here.
    const QString exact = destination.mid(root.size() + 1);
    QStringList found;
    for (const QString &relative : keys.value(backupRelativeKey(destination, root))) {
        const QString absolute = root + QLatin1Char('/') + relative;
        if (relative == exact)
            found.prepend(absolute);
        else
            found.append(absolute);
    }
    return found;
}

// Tests from cheap to costly: type and size, then the catalogue's word, then the file's
// fingerprint. The size is compared even when the catalogue is trusted, so a file cut short does
// not pass. Callers about to rename a copy, or to accept a file that turned up unexpectedly, pass
// false to have the fingerprint taken.
bool BackupFiles::carries(const QString &path, const BackupRow &row, bool trustCatalogue) const
{
    const FileStatus status = statusOf(path, false);
    if (!status.regular || status.size != row.size)
        return false;
    if (trustCatalogue && correctRows.contains(rowKeyOf(row.fileId, storedPathOf(path))))
        return true;
    try {
        return fileFingerprintSync(path) == row.hash;
    } catch (const FingerprintError &) {
        return false;
    }
}

void BackupFiles::remember(const QString &destination)
{
    // Adds the new file to the listing, so a later row with the same destination finds it in full
    // mode. Quick mode asks the disk and does not read keys.
    keys[backupRelativeKey(destination, root)].prepend(destination.mid(root.size() + 1));
}

BackupCopyOutcome BackupFiles::present(const QString &path, const BackupRow &row) const
{
    BackupCopyOutcome outcome;
    outcome.kind = BackupCopyOutcome::Kind::Present;
    outcome.storedPath = storedPathOf(path);
    outcome.rowCorrect = correctRows.contains(rowKeyOf(row.fileId, outcome.storedPath));
    return outcome;
}

// Settles one row by the first step that applies: stop, missing source, a copy already at the
// destination or under the namesake, a rename of the copy this disk holds elsewhere, and last a
// real copy. The outcome tells backupCopySlice what to record; nothing here writes to the
// catalogue. It runs on the queue's worker and changes keys without a lock, so the queue must keep
// a single worker.
BackupCopyOutcome BackupFiles::settle(const BackupCopyJob &job)
{
    using Kind = BackupCopyOutcome::Kind;
    BackupCopyOutcome outcome;
    const BackupRow &row = job.row;
    if (stop && stop->load()) {
        outcome.kind = Kind::Stopped;
        return outcome;
    }
    if (!statusOf(job.source, true).exists) {
        outcome.kind = Kind::MissingSource;
        return outcome;
    }
    if (!isBelowRoot(job.destination, root)) {
        outcome.kind = Kind::Failed;
        outcome.error = QStringLiteral("destinazione fuori dalla cartella di backup: ") + job.destination;
        return outcome;
    }

    // Settle where the file belongs: its destination, or the namesake when other bytes hold it.
    QString target = job.destination;
    QStringList found = candidates(target);
    for (const QString &path : found) {
        if (carries(path, row, true))
            return present(path, row);
    }
    // Other bytes hold the destination, and they are not overwritten. The namesake is derived from
    // the hash, so a later run looks under the same name and finds its copy. If other bytes hold
    // that as well, the row fails.
    if (!found.isEmpty()) {
        target = namesakePath(job.destination, row.hash);
        found = candidates(target);
        for (const QString &path : found) {
            if (carries(path, row, true))
                return present(path, row);
        }
        if (!found.isEmpty()) {
            outcome.kind = Kind::Failed;
            outcome.error = QStringLiteral("destinazione occupata da altri file: ") + target;
            return outcome;
        }
    }

    // Renaming saves copying bytes the disk already has. Whatever goes wrong in here only sets
    // failure and falls through to the ordinary copy below; an old path that is the target itself
    // or no longer exists does so without a log line.
    if (job.rename) {
        const QString old = root + QLatin1Char('/') + job.rename->second;
        std::optional<QString> failure;
        if (!isBelowRoot(old, root)) {
            failure = QStringLiteral("fuori dalla cartella di backup: ") + old;
        } else if (QDir::cleanPath(old) != QDir::cleanPath(target) && statusOf(old, false).exists) {
            // The old copy's bytes are read despite the catalogue, because its row is about to be
            // replaced by one that vouches for the new path.
            if (!carries(old, row, false)) {
                failure = QStringLiteral("contenuto diverso: ") + old;
            } else {
                std::error_code error;
                std::filesystem::create_directories(
                    std::filesystem::path(QFile::encodeName(QFileInfo(target).path()).toStdString()), error);
                if (!error)
                    error = renameNoReplace(old, target);
                if (!error) {
                    remember(target);
                    log(QStringLiteral(
                        "[Backup] rename in loco (già presente altrove su questo disco): %1 \"%2\" -> \"%3\"")
                            .arg(row.name, old, target));
                    outcome.kind = Kind::Renamed;
                    outcome.storedPath = storedPathOf(target);
                    outcome.oldCopyId = job.rename->first;
                    return outcome;
                }
                failure = errorText(error);
            }
        }
        if (failure)
            log(QStringLiteral("[Backup] rename-in-place fallito per %1, ricopio normalmente: %2")
                    .arg(row.name, *failure));
    }

    std::error_code folderError;
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(QFileInfo(target).path()).toStdString()), folderError);
    if (folderError) {
        outcome.kind = Kind::Failed;
        outcome.error = errorText(folderError);
        return outcome;
    }
    SafeWriteOptions options;
    // The write is checked against the catalogue's hash, so a source edited since it was
    // catalogued ends as Mismatch and is reported as SourceChanged instead of being recorded under
    // the old hash.
    options.expectedFingerprint = row.hash;
    // Flushing is left to backupCopySlice, once for the slice, before it records the rows;
    // flushing each file would slow the run.
    options.sync = SafeWriteSync::Caller;
    options.stop = stop;
    options.writer = writer;
    const SafeWriteResult written = safeWriteFile(SafeWriteSource::file(job.source), target, options);
    switch (written.status) {
    case SafeWriteStatus::Written:
        remember(target);
        outcome.kind = Kind::Copied;
        outcome.storedPath = storedPathOf(target);
        return outcome;
    // In full mode this also happens when the listing ended early on an error and missed the file.
    // Matching bytes count as present; anything else is an error.
    case SafeWriteStatus::NameTaken:
        // Something arrived at the destination since it was looked at.
        if (carries(target, row, false))
            return present(target, row);
        outcome.kind = Kind::Failed;
        outcome.error = QStringLiteral("destinazione occupata da altri file: ") + target;
        return outcome;
    case SafeWriteStatus::Mismatch:
        outcome.kind = Kind::SourceChanged;
        return outcome;
    case SafeWriteStatus::Stopped:
        outcome.kind = Kind::Stopped;
        return outcome;
    case SafeWriteStatus::Failed:
        break;
    }
    outcome.kind = Kind::Failed;
    outcome.error = written.error;
    return outcome;
}

// ---- the run, on the UI event loop ----

namespace {

// Puts back everything a run set, however it ends.
struct RunFlagsReset {
    SafetyPart &part;
    BackupHost &host;
    std::function<void()> clearProgress;
    // runBackup raises each flag just before the change it stands for, so an exception or early
    // return after that point still undoes it. Lowering a flag means the run has already put that
    // part back itself.
    bool progress = false;
    bool mirror = false;
    bool paused = false;
    bool mapHidden = false;
    ~RunFlagsReset()
    {
        if (paused)
            host.setPauseText(QString());
        if (mapHidden)
            host.setHideMapWebView(false);
        if (mirror)
            part.setMirrorRunning(false);
        if (progress)
            clearProgress();
    }
};

// Reads the columns of runBackup's work list by name, so the two must change together. Of these,
// hash and file_id are read as required; the others may be null.
BackupRow rowOf(const ResultRow &r)
{
    BackupRow row;
    row.hash = readColumn<QString>(r, u"hash");
    row.name = readOptionalColumn<QString>(r, u"name").value_or(QString());
    row.size = readOptionalColumn<qint64>(r, u"size").value_or(0);
    if (const SqlValue *type = r.find(u"media_type"))
        row.mediaType = *type;
    row.path = readOptionalColumn<QString>(r, u"path").value_or(QString());
    row.fileId = readColumn<qint64>(r, u"file_id");
    row.volumeId = readOptionalColumn<qint64>(r, u"volume_id");
    row.scanFrom = readOptionalColumn<QString>(r, u"scan_from");
    row.rootPath = readOptionalColumn<QString>(r, u"root_path");
    row.srcLabel = readOptionalColumn<QString>(r, u"src_label");
    return row;
}

QCoro::Task<std::optional<Volume>> readVolume(const SqlExecutor &catalogue, qint64 volumeId)
{
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withInt(volumeId));
    CustomSelect select
        = customSelect(catalogue, QStringLiteral("SELECT * FROM volumes WHERE id = ?"), std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return rowToVolume(*row);
}

QString labelOr(const std::optional<Volume> &volume, qint64 volumeId)
{
    if (volume && !volume->label.isEmpty())
        return volume->label;
    return QString::number(volumeId);
}

// Lexically inside or equal: the stored paths of the target are relative to its scan folder.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    return QDir::cleanPath(path) == QDir::cleanPath(folder) || isBelowRoot(path, folder);
}

} // namespace

// Returns without a word when the lock is not granted. run lives in this coroutine's frame and
// runBackup works on a reference to it, so the body has to be awaited here, not started and left.
QCoro::Task<> SafetyPart::backupToVolume(
    qint64 volumeId, QString backupPath, bool noBusyPause, bool fullVerify, bool silentIfNothing)
{
    QCoro::Task<std::optional<BackupRunLock::Guard>> acquiring = m_runLock.acquire(volumeId);
    std::optional<BackupRunLock::Guard> guard = co_await std::move(acquiring);
    if (!guard)
        co_return;
    // A stop belongs to the run it was meant for; this one starts clean.
    m_backupCancelRequested = false;
    // m_backupCancelRequested is read between slices on the UI loop; m_copyStop is handed to the
    // worker, which reads it before each file and passes it on to the write.
    m_copyStop = false;
    BackupRun run;
    run.volumeId = volumeId;
    run.backupPath = backupPath;
    run.noBusyPause = noBusyPause;
    run.fullVerify = fullVerify;
    run.silentIfNothing = silentIfNothing;
    // The guard travels in run so that runBackup can let go of the lock before its closing wait;
    // on an early return it goes with run.
    run.guard = std::move(guard);
    QCoro::Task<> body = runBackup(run);
    co_await std::move(body);
}

void SafetyPart::clearBackupProgress()
{
    // For callers outside a run: while a run holds the lock its progress must stay visible. The
    // run itself clears through clearProgressOfRun, which does not ask.
    if (m_runLock.held())
        return;
    clearProgressOfRun();
}

void SafetyPart::clearProgressOfRun()
{
    applyChange(host, [this] {
        m_backupRunning = false;
        m_progress.sourceLabel.reset();
        m_progress.currentFile.reset();
        m_progress.targetFree.reset();
    });
}

// Runs the numbered steps on the UI loop and suspends at each wait, so other code can run in
// between; what later steps need is kept in run or in locals. The first steps end the run early
// when there is no disk, folder or work. Steps 9 to 11 gather what the disk and the catalogue
// know, for backupCopySlice to use.
QCoro::Task<> SafetyPart::runBackup(BackupRun &run)
{
    BackupHost &backup = backupHost();
    const SqlExecutor &catalogue = backup.catalogue();
    const qint64 volumeId = run.volumeId;
    RunFlagsReset reset{*this, backup, [this] { clearProgressOfRun(); }};

    // 1. The phone first.
    if (backup.isPhoneSyncActive())
        log(QStringLiteral("[Backup] telefono sta sincronizzando, attendo prima di partire su volume %1")
                .arg(volumeId));
    for (;;) {
        const std::optional<qint64> at = backup.lastPhoneActivityAt();
        // With the last activity at 100,000 ms the wait ends at the first look from 115,000 ms on;
        // a look comes every two seconds. No recorded activity means no wait.
        if (!at || clock().monotonicMs() - *at >= kPhoneQuietMs)
            break;
        co_await sleepFor(2000);
    }

    // 2. The target, and only if the disk at its root is really it.
    QCoro::Task<std::optional<Volume>> reading = readVolume(catalogue, volumeId);
    const std::optional<Volume> target = co_await std::move(reading);
    const VolumeRootMap roots = backup.volumeRoots();
    std::optional<QString> folder = mountedPath(roots, volumeId, run.backupPath);
    if (folder && target) {
        QCoro::Task<bool> checking = backup.isVolumeDiskMounted(*target);
        const bool ours = co_await std::move(checking);
        if (!ours)
            folder.reset();
    } else {
        // A volume missing from the catalogue is treated like an unplugged disk. Past the return
        // below target is therefore set, and later steps use it without asking again.
        folder.reset();
    }
    if (!folder) {
        const QString label = labelOr(target, volumeId);
        log(QStringLiteral("[Backup] Disco \"%1\" non connesso (volume %2 non in _volumeRoots)")
                .arg(label)
                .arg(volumeId));
        if (backup.homeExists())
            backup.showNotice(currentTexts().backupDiskNotConnectedTryAgainText(label), 4000);
        co_return;
    }
    // Rows hold paths relative to the scan folder, which a folder outside it cannot have.
    if (target->scanFrom && !target->scanFrom->isEmpty()) {
        const std::optional<QString> scanFolder = mountedPath(roots, volumeId, *target->scanFrom);
        if (!scanFolder || !isAtOrBelow(*folder, *scanFolder)) {
            log(QStringLiteral("[Backup] cartella di backup fuori dalla cartella del volume %1, salto: %2")
                    .arg(volumeId)
                    .arg(*folder));
            if (backup.homeExists())
                backup.showNotice(currentTexts().backupFolderOutsideScanFolderText(
                                      *folder, scanFolder.value_or(*target->scanFrom)),
                    4000);
            co_return;
        }
    }
    run.folder = *folder;
    run.root = run.folder.endsWith(QLatin1Char('\\')) ? run.folder.chopped(1) : run.folder;

    // 3. The backup folder.
    if (!QFileInfo(run.folder).isDir()) {
        std::error_code error;
        std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(run.folder).toStdString()), error);
        if (error || !QFileInfo(run.folder).isDir()) {
            const QString reason = error ? errorText(error) : QStringLiteral("not a folder");
            const QString label = labelOr(target, volumeId);
            log(QStringLiteral("[Backup] Cartella backup \"%1\" non creabile (%2) — abort").arg(run.folder, reason));
            if (backup.homeExists())
                backup.showNotice(currentTexts().backupFolderNotFoundText(run.folder, reason), 4000);
            co_return;
        }
        log(QStringLiteral("[Backup] Cartella backup \"%1\" creata").arg(run.folder));
    }

    // 4. Disks that take only rescued orphans.
    {
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
        CustomSelect select = customSelect(
            catalogue, QStringLiteral("SELECT orphan_backup_only FROM volumes WHERE id = ?"), std::move(variables));
        const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
        if (row && readOptionalColumn<qint64>(*row, u"orphan_backup_only").value_or(0) == 1) {
            log(QStringLiteral("[Backup] volume %1 è \"solo file orfani\": salto il mirror generale").arg(volumeId));
            co_return;
        }
    }

    // 5.
    log(QStringLiteral("Avvio backup su volume %1 (%2)").arg(volumeId).arg(run.folder));

    // 6. The work list.
    {
        // One row for each source copy, not for each file: a file held on volumes 2 and 3 comes
        // twice for target 5, so the second row can still succeed when the first source is
        // unplugged. Sorting by volume keeps the rows of one source disk together, so the label
        // shown changes seldom.
        QString sql = QStringLiteral(
            "SELECT mf.hash, mf.name, mf.size, mf.media_type, fc.path, fc.file_id, fc.volume_id, v.scan_from, "
            "v.root_path, v.label AS src_label FROM copies fc JOIN files mf ON mf.id = fc.file_id "
            "JOIN volumes v ON v.id = fc.volume_id WHERE fc.status IN (0, 1) AND fc.volume_id IS NOT NULL "
            "AND fc.volume_id != ? AND fc.path != ''");
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
        // Quick mode leaves out files the catalogue already records as good on the target. Full
        // mode keeps them, so that settle looks at each on the disk. The volume id is added a
        // second time because this text brings a second placeholder.
        if (!run.fullVerify) {
            sql += QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM copies okc WHERE okc.file_id = fc.file_id "
                                  "AND okc.volume_id = ? AND okc.status = 0)");
            variables.push_back(SqlVariable::withInt(volumeId));
        }
        sql += QStringLiteral(" ORDER BY fc.volume_id");
        CustomSelect select = customSelect(catalogue, sql, std::move(variables));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        run.rows.reserve(rows.size());
        for (const ResultRow &row : rows)
            run.rows.push_back(rowOf(row));
    }

    // 7. Nothing to do.
    if (run.rows.empty()) {
        if (backup.homeExists() && !run.silentIfNothing) {
            CustomSelect select = customSelect(catalogue,
                QStringLiteral("SELECT COUNT(*) AS n FROM files mf WHERE ") + unsafeMediaCondition()
                    + QStringLiteral(
                        " AND NOT EXISTS (SELECT 1 FROM copies fc3 JOIN volumes v3 ON v3.id = fc3.volume_id "
                        "WHERE fc3.file_id = mf.id)"));
            const ResultRow counted = co_await firstRowOf(std::move(select));
            const qint64 onlyOnPhone = readOptionalColumn<qint64>(counted, u"n").value_or(0);
            const AppLocalizations &t = currentTexts();
            reset.mapHidden = true;
            backup.setHideMapWebView(true);
            QCoro::Task<> dialog = backup.showMessageDialog(t.backupCompletedText(),
                onlyOnPhone < 1 ? t.allFilesAlreadyOnBackupText() : t.filesOnlyOnMobileDeviceText(onlyOnPhone));
            co_await std::move(dialog);
        }
        co_return;
    }

    // 8. Progress.
    reset.progress = true;
    m_backupRunning = true;
    m_progress.sourceLabel = run.rows.front().srcLabel;
    m_progress.totalCount = qint64(run.rows.size());
    m_progress.doneCount = 0;
    host.notifyChanged();
    if (run.fullVerify) {
        QCoro::Task<std::optional<QString>> free = backup.volumeFreeSpaceText(volumeId);
        m_progress.targetFree = co_await std::move(free);
        host.notifyChanged();
    }

    run.files = std::make_shared<BackupFiles>();
    BackupFiles &files = *run.files;
    files.root = run.root;
    files.fullVerify = run.fullVerify;
    files.scanFrom = target->scanFrom;
    files.stop = &m_copyStop;
    files.writer = backupWriterForTesting;

    // 9. What the disk holds already.
    if (run.fullVerify) {
        if (QFileInfo(run.root).isDir()) {
            QFuture<Listing> listing = QtConcurrent::run(listBackupRoot, run.root);
            Listing listed = co_await listing;
            files.keys = std::move(listed.keys);
            if (listed.error)
                log(QStringLiteral(
                    "[Backup] enumerazione destinazione fallita (continuo comunque con existsSync per-file): %1")
                        .arg(*listed.error));
            log(QStringLiteral("[Backup] enumerati %1 file già presenti su \"%2\"").arg(listed.files).arg(run.root));
        } else {
            log(QStringLiteral("[Backup] enumerati 0 file già presenti su \"%1\"").arg(run.root));
        }
    } else {
        log(QStringLiteral(
            "[Backup] modalità rapida: salto la riverifica completa della destinazione, mi fido del DB"));
    }

    // 10. Rows already right.
    try {
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
        CustomSelect select = customSelect(catalogue,
            QStringLiteral("SELECT file_id, path FROM copies WHERE volume_id = ? AND status = 0"),
            std::move(variables));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        for (const ResultRow &row : rows)
            files.correctRows.insert(files.rowKeyOf(
                readColumn<qint64>(row, u"file_id"), readOptionalColumn<QString>(row, u"path").value_or(QString())));
        log(QStringLiteral("[Backup] %1 righe copies già corrette per il volume %2")
                .arg(files.correctRows.size())
                .arg(volumeId));
    } catch (const std::exception &error) {
        // Survivable, because the set only saves work: without it carries reads the bytes, and
        // copies found in place have their rows written again.
        log(QStringLiteral("[Backup] lettura copies esistenti fallita (continuo comunque con upsert per-file): %1")
                .arg(QString::fromUtf8(error.what())));
    }

    // 11. Files this disk holds under another path.
    try {
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
        CustomSelect select = customSelect(catalogue,
            QStringLiteral("SELECT id, file_id, path FROM copies WHERE volume_id = ? AND path != ''"),
            std::move(variables));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        QSet<qint64> repeated;
        for (const ResultRow &row : rows) {
            const qint64 fileId = readColumn<qint64>(row, u"file_id");
            if (repeated.contains(fileId))
                continue;
            // A file with exactly one row on the disk may be renamed; with several it is unclear
            // which copy to move. For three rows of file 7 the first inserts it, the second
            // removes it and marks it repeated, and the third is skipped; without the mark the
            // third would insert it again.
            if (run.renameMap.contains(fileId)) {
                run.renameMap.remove(fileId);
                repeated.insert(fileId);
                continue;
            }
            run.renameMap.insert(fileId,
                {readColumn<qint64>(row, u"id"), readOptionalColumn<QString>(row, u"path").value_or(QString())});
        }
        log(QStringLiteral("[Backup] %1 file già presenti su questo volume sotto altro path")
                .arg(run.renameMap.size()));
    } catch (const std::exception &error) {
        log(QStringLiteral(
            "[Backup] lettura copie esistenti per rename-in-place fallita (continuo con copia normale): %1")
                .arg(QString::fromUtf8(error.what())));
    }

    // 12. Busy pauses.
    const bool busyPauses = !run.noBusyPause && isLargeVolume(target);
    qint64 busyClock = clock().monotonicMs();

    // 13. Slices.
    const auto total = qsizetype(run.rows.size());
    // 650 rows go as 0 to 300, 300 to 600 and 600 to 650. Each slice flushes and records its files
    // before the next starts, so a run cut short loses the records of one slice at most; files
    // already copied are then found by their bytes next time.
    for (qsizetype offset = 0; offset < total; offset += kSliceRows) {
        if (m_backupCancelRequested) {
            log(QStringLiteral("Backup interrotto dall'utente"));
            break;
        }
        if (busyPauses && clock().monotonicMs() - busyClock >= kBusyCheckEveryMs) {
            busyClock = clock().monotonicMs();
            backup.setStartNowRequested(false);
            for (int i = 0; i < kBusyWaits && !backup.startNowRequested(); ++i) {
                QCoro::Task<bool> idle = backup.isSystemIdle(1);
                const bool isIdle = co_await std::move(idle);
                if (isIdle)
                    break;
                reset.paused = true;
                backup.setPauseText(QStringLiteral("in pausa, il PC è in uso"));
                co_await sleepFor(kBusyWaitMs);
                if (m_backupCancelRequested)
                    break;
            }
            backup.setPauseText(QString());
        }
        for (;;) {
            const std::optional<qint64> at = backup.lastPhoneActivityAt();
            if (!at || clock().monotonicMs() - *at >= kPhoneQuietMs)
                break;
            co_await sleepFor(50);
        }
        QCoro::Task<> slice = backupCopySlice(run, offset, std::min(offset + kSliceRows, total));
        co_await std::move(slice);
    }

    // 14.
    log(QStringLiteral("Backup completato: %1 copiati (%2 via rename in loco), %3 errori")
            .arg(run.processed)
            .arg(run.renamed)
            .arg(run.errors));
    // Lowered because the run clears its progress itself here, before the pins and the mirror.
    // clearBackupProgress would do nothing, as the lock is still held.
    reset.progress = false;
    clearProgressOfRun();
    {
        QCoro::Task<> pins = backup.refreshPins();
        co_await std::move(pins);
    }

    // 15.
    reset.mirror = true;
    setMirrorRunning(true);
    {
        QCoro::Task<> mirror = runFolderMirror(run.folder);
        co_await std::move(mirror);
    }
    reset.mirror = false;
    setMirrorRunning(false);
    // Released before the wait, so another run can start during these 30 seconds.
    run.guard.reset();

    // 16.
    co_await sleepFor(kNotifyDelayMs);
    // A notification that fails must not turn a finished backup into a failed one, so anything
    // thrown is dropped.
    try {
        backup.notify(QStringLiteral("Corvanta"), currentTexts().backupCompleteUnplugHintText());
    } catch (...) {
    }
}

// Queues the rows from start up to but not including end, collects the outcomes as they arrive and
// turns them into catalogue writes held back until the end. The order matters: copy, flush the
// disk, write the rows in one transaction, then add them to correctRows.
QCoro::Task<> SafetyPart::backupCopySlice(BackupRun &run, qsizetype start, qsizetype end)
{
    using Kind = BackupCopyOutcome::Kind;
    BackupHost &backup = backupHost();
    const VolumeRootMap roots = backup.volumeRoots();
    const QString home = homeDirectory();
    std::shared_ptr<BackupFiles> files = run.files;

    // One worker: the copies go to one disk, and rows sharing a destination must meet in order.
    JobQueue<BackupCopyJob, BackupCopyOutcome> queue(
        1, [files](const BackupCopyJob &job) { return files->settle(job); },
        [](const BackupCopyJob &, const QString &error) {
            BackupCopyOutcome outcome;
            outcome.kind = Kind::Failed;
            outcome.error = error;
            return outcome;
        });
    for (qsizetype i = start; i < end; ++i) {
        const BackupRow &row = run.rows[std::size_t(i)];
        BackupCopyJob job;
        job.row = row;
        // A relative path is resolved through its source volume's scan folder and mount root, so
        // the same catalogue path works wherever that disk is mounted now.
        job.source = isAbsoluteMacPath(row.path)
            ? row.path
            : absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
        job.destination = backupDestination(run.root, job.source, row.name, row.mediaType, home);
        const auto mapped = run.renameMap.constFind(row.fileId);
        if (mapped != run.renameMap.constEnd())
            job.rename = *mapped;
        queue.submit(std::move(job));
    }

    struct Write {
        qint64 fileId;
        QString hash;
        QString storedPath;
        std::optional<qint64> deleteCopyId;
    };
    std::vector<Write> writes;
    bool moved = false;
    qsizetype handled = 0;
    const qsizetype count = end - start;
    if (count > 0)
        m_progress.currentFile = run.rows[std::size_t(start)].name;
    // Each queued row must bring an outcome, stopped and failed ones included, and handled grows
    // before the switch for that reason; a row that never answered would leave this waiting
    // forever.
    while (handled < count) {
        QFuture<void> arrived = queue.arrival(1);
        co_await arrived;
        for (auto &[sequence, outcome] : queue.take()) {
            // The sequence counts from the slice's first job: with start 300, sequence 5 is row
            // 305. Jobs must therefore be queued one for each row and in row order.
            const BackupRow &row = run.rows[std::size_t(start + sequence)];
            ++handled;
            if (row.srcLabel && row.srcLabel != run.lastLabel) {
                run.lastLabel = row.srcLabel;
                m_progress.sourceLabel = row.srcLabel;
            }
            // In the cases below continue leaves the row out of processed, while break goes on to
            // count it. Missing and changed sources are logged but do not count as errors.
            switch (outcome.kind) {
            case Kind::Stopped:
                continue;
            case Kind::MissingSource: {
                QString where = isAbsoluteMacPath(row.path)
                    ? row.path
                    : absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
                if (row.volumeId && !roots.contains(*row.volumeId)) {
                    QCoro::Task<std::optional<Volume>> reading = readVolume(backup.catalogue(), *row.volumeId);
                    const std::optional<Volume> source = co_await std::move(reading);
                    if (source)
                        where = QStringLiteral("solo su \"%1\", non collegato ora").arg(source->label);
                }
                log(QStringLiteral("BACKUP: sorgente non trovata, skip — %1 (%2)").arg(row.name, where));
                continue;
            }
            case Kind::SourceChanged:
                log(QStringLiteral("BACKUP: sorgente diversa dal catalogo, skip — %1 (%2)")
                        .arg(row.name,
                            isAbsoluteMacPath(row.path)
                                ? row.path
                                : absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots)));
                continue;
            case Kind::Failed:
                log(QStringLiteral("Errore copia: ") + outcome.error);
                ++run.errors;
                continue;
            case Kind::Present:
                ++run.alreadyPresent;
                // The bytes are there but the catalogue does not say so; this write repairs the
                // row. Two rows of one file in a slice may both ask for it, which the upsert
                // absorbs.
                if (!outcome.rowCorrect)
                    writes.push_back({row.fileId, row.hash, outcome.storedPath, std::nullopt});
                break;
            case Kind::Renamed:
                ++run.renamed;
                moved = true;
                writes.push_back({row.fileId, row.hash, outcome.storedPath, outcome.oldCopyId});
                break;
            case Kind::Copied:
                moved = true;
                writes.push_back({row.fileId, row.hash, outcome.storedPath, std::nullopt});
                break;
            }
            ++run.processed;
            m_progress.doneCount = run.processed;
            // processed includes files already present: 100 processed with 40 present logs 60
            // copied, renames among them.
            if (run.processed % 100 == 0) {
                log(QStringLiteral("Backup: %1 elaborati (%2 copiati, %3 già presenti)")
                        .arg(run.processed)
                        .arg(run.processed - run.alreadyPresent)
                        .arg(run.alreadyPresent));
                QCoro::Task<std::optional<QString>> free = backup.volumeFreeSpaceText(run.volumeId);
                m_progress.targetFree = co_await std::move(free);
            }
        }
        if (handled < count)
            m_progress.currentFile = run.rows[std::size_t(start + handled)].name;
        host.notifyChanged();
    }

    if (writes.empty())
        co_return;
    // The rows say the bytes are on the disk, so the bytes reach the disk first.
    if (moved) {
        QFuture<std::error_code> syncing = QtConcurrent::run([root = run.root] { return syncFileSystemOf(root); });
        const std::error_code flushed = co_await syncing;
        // Without the flush no row is written and all of them count as errors. The files stay on
        // the disk, and a later run finds them by their bytes and records them.
        if (flushed) {
            log(QStringLiteral("Errore copia: ") + errorText(flushed));
            run.errors += qint64(writes.size());
            co_return;
        }
    }
    const qint64 now = clock().epochMs();
    const qint64 target = run.volumeId;
    QCoro::Task<> writing = runBulkTransaction<void>(backup.catalogue(), [writes, now, target](SqliteConnection &db) {
        const auto remove = db.prepare(QStringLiteral("DELETE FROM copies WHERE id = ?"));
        const auto upsert = db.prepare(kUpsertCopy);
        for (const Write &w : writes) {
            // Deleted first, in the same transaction, so a rename never leaves the old path
            // recorded beside the new one.
            if (w.deleteCopyId)
                remove->run(sqlArgs(*w.deleteCopyId));
            upsert->run(sqlArgs(w.fileId, QString::number(target), w.storedPath, now, target, w.fileId, w.hash));
        }
    });
    co_await std::move(writing);
    // Later slices that meet the same file at the same place then find its row correct and skip
    // both the hashing and a second write. All jobs of this slice have answered, so the worker is
    // not reading the set while it changes.
    for (const Write &w : writes)
        files->correctRows.insert(files->rowKeyOf(w.fileId, w.storedPath));
}

void SafetyPart::setBackupHost(std::unique_ptr<BackupHost> backupHost)
{
    m_backupHost = std::move(backupHost);
}

BackupHost &SafetyPart::backupHost()
{
    if (!m_backupHost)
        throw std::runtime_error("backup host not set");
    return *m_backupHost;
}

} // namespace corvanta
