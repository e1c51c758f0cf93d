// The backup run: SafetyPart's backup operations and the per-file copy step.
#include "safety/backup_engine.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>
#include <system_error>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/copy_digests.h"
#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/settings_store.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "safety/safety_rule.h"
#include "texts/localization_scope.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_trash.h"
#include "volumes/file_job_queue.h"
#include "volumes/volume_registration.h"
#include "volumes/whole_digest.h"

namespace corvanta {
namespace {

constexpr qsizetype kSliceRows = 300;
constexpr qint64 kPhoneQuietMs = 15'000;
constexpr qint64 kBusyCheckEveryMs = 300'000;
constexpr qint64 kBusyWaitMs = 15'000;
constexpr int kBusyWaits = 4;
constexpr qint64 kNotifyDelayMs = 30'000;
// A temporary file untouched this long belongs to no running write.
constexpr qint64 kStaleTemporaryMs = 2LL * 3600 * 1000;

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
                if (std::chrono::duration_cast<std::chrono::milliseconds>(age).count() >= kStaleTemporaryMs)
                    fs::remove(it->path(), typeError);
            }
            continue;
        }
        const QString relative
            = QFile::decodeName(QByteArray::fromStdString(it->path().lexically_relative(base).generic_string()));
        listing.keys[relative.toLower()].append(relative);
        ++listing.files;
    }
    if (error)
        listing.error = errorText(error);
    return listing;
}

// One row a slice writes once its file is proven on the disk.
struct BackupWrite {
    qint64 fileId = 0;
    QString hash;
    qint64 sourceCopyId = 0;
    BackupCopyOutcome outcome;
    std::optional<qint64> deleteCopyId;
    // The row is right already: only the digest just proven is recorded.
    bool digestOnly = false;
    QString readBackError;

    static BackupWrite of(const BackupRow &row, const BackupCopyOutcome &outcome)
    {
        BackupWrite write;
        write.fileId = row.fileId;
        write.hash = row.hash;
        write.sourceCopyId = row.copyId;
        write.outcome = outcome;
        return write;
    }
};

// On a worker, after the flush: every file written by the slice read back from the disk
// itself; one whose bytes are not the source's is removed again and keeps no row.
std::vector<BackupWrite> readBackWritten(std::vector<BackupWrite> writes)
{
    for (BackupWrite &w : writes) {
        if (!w.outcome.written)
            continue;
        const WholeFileRead read = readWholeFile(w.outcome.path, true);
        if (!read.ok) {
            w.readBackError = read.error + QStringLiteral(": ") + w.outcome.path;
        } else if (read.digest != w.outcome.digest) {
            w.readBackError = QStringLiteral("copia scritta diversa dalla sorgente: ") + w.outcome.path;
            if (w.outcome.kind == BackupCopyOutcome::Kind::Copied)
                ::unlink(QFile::encodeName(w.outcome.path).constData());
        }
    }
    return writes;
}

QCoro::Task<QList<qint64>> unfinishedVolumes(const SqlExecutor &catalogue, const SettingsStore &settings)
{
    QCoro::Task<std::optional<QString>> reading = settings.getLocalSetting(catalogue, settingsKey::backupUnfinishedVolumes);
    const std::optional<QString> stored = co_await std::move(reading);
    QList<qint64> ids;
    if (!stored)
        co_return ids;
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
    for (const QJsonValue &value : document.array()) {
        if (value.isDouble())
            ids << qint64(value.toDouble());
    }
    co_return ids;
}

QCoro::Task<> storeUnfinishedVolumes(const SqlExecutor &catalogue, const SettingsStore &settings, QList<qint64> ids)
{
    QJsonArray array;
    for (const qint64 id : ids)
        array.append(double(id));
    QCoro::Task<> writing = settings.setLocalSetting(
        catalogue, settingsKey::backupUnfinishedVolumes, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
    co_await std::move(writing);
}

QCoro::Task<> markRunUnfinished(BackupHost &backup, qint64 volumeId)
{
    const SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    QCoro::Task<QList<qint64>> reading = unfinishedVolumes(backup.catalogue(), *settings);
    QList<qint64> ids = co_await std::move(reading);
    if (ids.contains(volumeId))
        co_return;
    ids << volumeId;
    QCoro::Task<> storing = storeUnfinishedVolumes(backup.catalogue(), *settings, ids);
    co_await std::move(storing);
}

QCoro::Task<> markRunFinished(BackupHost &backup, qint64 volumeId)
{
    const SettingsStore *settings = backup.settings();
    if (!settings)
        co_return;
    QCoro::Task<QList<qint64>> reading = unfinishedVolumes(backup.catalogue(), *settings);
    QList<qint64> ids = co_await std::move(reading);
    if (!ids.removeAll(volumeId))
        co_return;
    QCoro::Task<> storing = storeUnfinishedVolumes(backup.catalogue(), *settings, ids);
    co_await std::move(storing);
}

} // namespace

// ---- the per-file step, on the copy worker ----

QString BackupFiles::storedPathOf(const QString &absolute) const
{
    return scanFrom && !scanFrom->isEmpty() ? relativeToRoot(absolute, *scanFrom) : absolute;
}

QString BackupFiles::rowKeyOf(qint64 fileId, const QString &stored) const
{
    return QString::number(fileId) + QLatin1Char('|') + stored;
}

QStringList BackupFiles::candidates(const QString &destination) const
{
    if (!fullVerify) {
        // Quick mode trusts the catalogue but still looks once before writing.
        return statusOf(destination, false).exists ? QStringList{destination} : QStringList{};
    }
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

const std::optional<QString> &BackupFiles::Reference::get()
{
    if (row.fileDigest && !digest)
        digest = row.fileDigest;
    if (digest || read)
        return digest;
    read = true;
    const WholeFileRead source = readWholeFile(this->source);
    if (!source.ok)
        error = source.error;
    else if (source.changed)
        error = QStringLiteral("sorgente modificata durante la lettura");
    else if (source.fingerprint != row.hash)
        sourceDiffers = true;
    else
        digest = source.digest;
    return digest;
}

BackupFiles::Judged BackupFiles::judge(const QString &path, const BackupRow &row, Reference &reference) const
{
    Judged judged;
    // A copy of ours is one this file's row names at that path; other bytes there were ours.
    const bool ours = correctRows.contains(rowKeyOf(row.fileId, storedPathOf(path)));
    const FileStatus status = statusOf(path, false);
    if (!status.regular || status.size != row.size) {
        judged.standing = ours && status.regular ? Standing::Changed : Standing::Other;
        return judged;
    }
    const WholeFileRead there = readWholeFile(path);
    if (!there.ok || there.changed) {
        judged.standing = Standing::Unreadable;
        judged.error = there.ok ? QStringLiteral("destinazione modificata durante la lettura: ") + path
                                : there.error + QStringLiteral(": ") + path;
        return judged;
    }
    if (there.fingerprint != row.hash) {
        judged.standing = ours ? Standing::Changed : Standing::Other;
        return judged;
    }
    const std::optional<QString> &expected = reference.get();
    if (!expected) {
        judged.standing = Standing::Unreadable;
        judged.error = reference.sourceDiffers ? QStringLiteral("contenuto diverso dal catalogo")
                                               : reference.error + QStringLiteral(": ") + reference.source;
        return judged;
    }
    if (there.digest != *expected) {
        judged.standing = ours ? Standing::Changed : Standing::Other;
        return judged;
    }
    judged.standing = Standing::Same;
    judged.digest = there.digest;
    judged.size = there.size;
    judged.mtimeMs = there.mtimeMs;
    return judged;
}

void BackupFiles::remember(const QString &destination)
{
    keys[backupRelativeKey(destination, root)].prepend(destination.mid(root.size() + 1));
}

void BackupFiles::forget(const QString &destination)
{
    const QString key = backupRelativeKey(destination, root);
    auto found = keys.find(key);
    if (found == keys.end())
        return;
    found->removeAll(destination.mid(root.size() + 1));
    if (found->isEmpty())
        keys.erase(found);
}

BackupCopyOutcome BackupFiles::present(const QString &path, const BackupRow &row, const Judged &judged) const
{
    BackupCopyOutcome outcome;
    outcome.kind = BackupCopyOutcome::Kind::Present;
    outcome.path = path;
    outcome.storedPath = storedPathOf(path);
    outcome.rowCorrect = correctRows.contains(rowKeyOf(row.fileId, outcome.storedPath));
    outcome.digest = judged.digest;
    outcome.size = judged.size;
    outcome.mtimeMs = judged.mtimeMs;
    return outcome;
}

BackupCopyOutcome BackupFiles::copyTo(const QString &target, const BackupCopyJob &job, Reference &reference)
{
    using Kind = BackupCopyOutcome::Kind;
    const BackupRow &row = job.row;
    BackupCopyOutcome outcome;
    if (const std::error_code error = anchor->makeFolders(QFileInfo(target).path())) {
        outcome.kind = isDiskGone(error) ? Kind::Disconnected : Kind::Failed;
        outcome.error = errorText(error);
        return outcome;
    }
    SafeWriteOptions options;
    options.expectedFingerprint = row.hash;
    options.sync = SafeWriteSync::Caller;
    options.stop = stop;
    options.writer = writer;
    options.anchor = &*anchor;
    options.wholeDigest = true;
    SafeWriteResult written;
    // A file being saved while it is read gets a second chance once it has settled.
    for (int attempt = 0; attempt < 2; ++attempt) {
        written = safeWriteFile(SafeWriteSource::file(job.source), target, options);
        if (written.status != SafeWriteStatus::SourceChanged)
            break;
    }
    switch (written.status) {
    case SafeWriteStatus::Written:
        if (row.fileDigest && written.digest != *row.fileDigest) {
            // The source no longer holds the bytes its copies were proven with.
            ::unlink(QFile::encodeName(target).constData());
            outcome.kind = Kind::Failed;
            outcome.error = QStringLiteral("sorgente diversa dalla copia verificata: ") + job.source;
            return outcome;
        }
        remember(target);
        reference.digest = written.digest;
        outcome.kind = Kind::Copied;
        outcome.path = target;
        outcome.storedPath = storedPathOf(target);
        outcome.digest = written.digest;
        outcome.size = written.size;
        outcome.mtimeMs = written.modifiedMs;
        outcome.written = true;
        return outcome;
    case SafeWriteStatus::NameTaken: {
        // Something arrived at the destination since it was looked at.
        const Judged judged = judge(target, row, reference);
        if (judged.standing == Standing::Same)
            return present(target, row, judged);
        outcome.kind = Kind::Failed;
        outcome.error = QStringLiteral("destinazione occupata da altri file: ") + target;
        return outcome;
    }
    case SafeWriteStatus::Mismatch:
        outcome.kind = Kind::SourceDiffers;
        return outcome;
    case SafeWriteStatus::SourceChanged:
        outcome.kind = Kind::SourceChanging;
        return outcome;
    case SafeWriteStatus::Disconnected:
        outcome.kind = Kind::Disconnected;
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

BackupCopyOutcome BackupFiles::settle(const BackupCopyJob &job)
{
    using Kind = BackupCopyOutcome::Kind;
    BackupCopyOutcome outcome;
    const BackupRow &row = job.row;
    if (stop && stop->load()) {
        outcome.kind = Kind::Stopped;
        return outcome;
    }
    // Nothing is looked at, or written, on a disk that is no longer the run's.
    if (!anchor || !anchor->holds()) {
        outcome.kind = Kind::Disconnected;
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
    Reference reference{row, job.source, std::nullopt, QString(), false, false};

    // Settle where the file belongs: its destination, or the namesake when other bytes
    // hold it. A copy of ours holding other bytes now is replaced where it stands.
    QString target = job.destination;
    std::optional<QString> changed;
    for (int round = 0; round < 2 && !changed; ++round) {
        const QStringList found = candidates(target);
        bool others = false;
        for (const QString &path : found) {
            const Judged judged = judge(path, row, reference);
            switch (judged.standing) {
            case Standing::Same:
                return present(path, row, judged);
            case Standing::Changed:
                if (!changed)
                    changed = path;
                break;
            case Standing::Unreadable:
                outcome.kind = reference.sourceDiffers ? Kind::SourceDiffers : Kind::Failed;
                outcome.error = judged.error;
                return outcome;
            case Standing::Other:
                others = true;
                break;
            }
        }
        if (changed || !others)
            break;
        if (round == 0) {
            target = namesakePath(job.destination, row.hash);
        } else {
            outcome.kind = Kind::Failed;
            outcome.error = QStringLiteral("destinazione occupata da altri file: ") + target;
            return outcome;
        }
    }
    if (changed) {
        if (!anchor->holds()) {
            outcome.kind = Kind::Disconnected;
            return outcome;
        }
        if (!moveToTrashOnItsDisk(*changed)) {
            outcome.kind = Kind::Failed;
            outcome.error = QStringLiteral("copia cambiata, non spostata nel Cestino: ") + *changed;
            return outcome;
        }
        log(QStringLiteral("[Backup] copia cambiata spostata nel Cestino del disco, la ricopio: %1 \"%2\"")
                .arg(row.name, *changed));
        forget(*changed);
        target = *changed;
        BackupCopyOutcome copied = copyTo(target, job, reference);
        copied.replaced = copied.kind == Kind::Copied;
        return copied;
    }

    if (job.rename) {
        const QString old = root + QLatin1Char('/') + job.rename->second;
        std::optional<QString> failure;
        if (!isBelowRoot(old, root)) {
            failure = QStringLiteral("fuori dalla cartella di backup: ") + old;
        } else if (QDir::cleanPath(old) != QDir::cleanPath(target) && statusOf(old, false).exists) {
            const Judged judged = judge(old, row, reference);
            if (judged.standing != Standing::Same) {
                failure = QStringLiteral("contenuto diverso: ") + old;
            } else {
                std::error_code error = anchor->makeFolders(QFileInfo(target).path());
                if (!error)
                    error = renameNoReplace(old, target);
                if (!error && !anchor->holds())
                    error = diskGoneError();
                if (isDiskGone(error)) {
                    outcome.kind = Kind::Disconnected;
                    return outcome;
                }
                if (!error) {
                    forget(old);
                    remember(target);
                    log(QStringLiteral(
                        "[Backup] rename in loco (già presente altrove su questo disco): %1 \"%2\" -> \"%3\"")
                            .arg(row.name, old, target));
                    outcome.kind = Kind::Renamed;
                    outcome.path = target;
                    outcome.storedPath = storedPathOf(target);
                    outcome.oldCopyId = job.rename->first;
                    outcome.digest = judged.digest;
                    outcome.size = judged.size;
                    outcome.mtimeMs = judged.mtimeMs;
                    outcome.written = true;
                    return outcome;
                }
                failure = errorText(error);
            }
        }
        if (failure)
            log(QStringLiteral("[Backup] rename-in-place fallito per %1, ricopio normalmente: %2")
                    .arg(row.name, *failure));
    }
    return copyTo(target, job, reference);
}

// ---- the run, on the UI event loop ----

namespace {

// Puts back everything a run set, however it ends.
struct RunFlagsReset {
    SafetyPart &part;
    BackupHost &host;
    std::function<void()> clearProgress;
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
    row.copyId = readOptionalColumn<qint64>(r, u"copy_id").value_or(0);
    row.fileDigest = readOptionalColumn<QString>(r, u"file_digest");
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

QCoro::Task<> SafetyPart::backupToVolume(
    qint64 volumeId, QString backupPath, bool noBusyPause, bool fullVerify, bool silentIfNothing)
{
    QCoro::Task<std::optional<BackupRunLock::Guard>> acquiring = m_runLock.acquire(volumeId);
    std::optional<BackupRunLock::Guard> guard = co_await std::move(acquiring);
    if (!guard)
        co_return;
    // A stop belongs to the run it was meant for; this one starts clean.
    m_backupCancelRequested = false;
    m_copyStop = false;
    BackupRun run;
    run.volumeId = volumeId;
    run.backupPath = backupPath;
    run.noBusyPause = noBusyPause;
    run.fullVerify = fullVerify;
    run.silentIfNothing = silentIfNothing;
    run.guard = std::move(guard);
    QCoro::Task<> body = runBackup(run);
    co_await std::move(body);
}

void SafetyPart::clearBackupProgress()
{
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
        if (!at || clock().monotonicMs() - *at >= kPhoneQuietMs)
            break;
        co_await sleepFor(2000);
    }

    // 2. The target, and only if the disk at its root is really it; its mount is pinned
    // here, and every write and every row of the run is checked against it.
    QCoro::Task<std::optional<Volume>> reading = readVolume(catalogue, volumeId);
    const std::optional<Volume> target = co_await std::move(reading);
    const VolumeRootMap roots = backup.volumeRoots();
    std::optional<QString> folder = mountedPath(roots, volumeId, run.backupPath);
    std::optional<DiskAnchor> anchor;
    if (folder && target) {
        QCoro::Task<bool> checking = backup.isVolumeDiskMounted(*target);
        const bool ours = co_await std::move(checking);
        if (ours)
            anchor = DiskAnchor::pin(anchorRootFor(*folder));
        if (!anchor)
            folder.reset();
    } else {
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

    // 3. The backup folder, made from the disk's own root: never a folder on the
    // computer's disk under an empty mount folder.
    if (!QFileInfo(run.folder).isDir()) {
        const std::error_code error = anchor->makeFolders(run.folder);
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
        QString sql = QStringLiteral(
            "SELECT mf.hash, mf.name, mf.size, mf.media_type, fc.path, fc.file_id, fc.volume_id, v.scan_from, "
            "v.root_path, v.label AS src_label, fc.id AS copy_id, ")
            + fileDigestColumn("fc")
            + QStringLiteral(" FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                             "JOIN volumes v ON v.id = fc.volume_id WHERE fc.status IN (0, 1) AND fc.volume_id IS "
                             "NOT NULL AND fc.volume_id != ? AND fc.path != ''");
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(volumeId));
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
        QCoro::Task<> finished = markRunFinished(backup, volumeId);
        co_await std::move(finished);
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

    // 8. Progress. Until the run reaches its end, the disk counts as unfinished: a crash
    // or a pull leaves it so, and the next start backs it up again.
    {
        QCoro::Task<> unfinished = markRunUnfinished(backup, volumeId);
        co_await std::move(unfinished);
    }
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
    files.anchor = anchor;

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
        // Still the disk the run began on, at its place and with its serial.
        if (files.anchor->holds()) {
            QCoro::Task<bool> checking = backup.isVolumeDiskMounted(*target);
            const bool ours = co_await std::move(checking);
            if (!ours || !files.anchor->holds())
                run.disconnected = true;
        } else {
            run.disconnected = true;
        }
        if (run.disconnected)
            break;
        QCoro::Task<> slice = backupCopySlice(run, offset, std::min(offset + kSliceRows, total));
        co_await std::move(slice);
        if (run.disconnected)
            break;
    }

    // A pulled disk ends the run here: nothing more is written, no mirror, and nothing
    // says the backup is complete.
    if (run.disconnected) {
        const QString label = labelOr(target, volumeId);
        log(QStringLiteral("[Backup] Disco \"%1\" scollegato durante il backup (volume %2): interrotto, %3 copiati, "
                           "%4 non copiati")
                .arg(label)
                .arg(volumeId)
                .arg(run.processed)
                .arg(qint64(run.rows.size()) - run.processed));
        reset.progress = false;
        clearProgressOfRun();
        QCoro::Task<> pins = backup.refreshPins();
        co_await std::move(pins);
        if (backup.homeExists())
            backup.showNotice(currentTexts().backupDiskNotConnectedTryAgainText(label), 4000);
        co_return;
    }

    // 14.
    log(QStringLiteral("Backup completato: %1 copiati (%2 via rename in loco), %3 errori")
            .arg(run.processed)
            .arg(run.renamed)
            .arg(run.errors));
    const qint64 notCopied = run.errors + run.changing;
    QString why;
    if (notCopied > 0) {
        qint64 most = 0;
        for (auto it = run.reasons.cbegin(); it != run.reasons.cend(); ++it) {
            if (it.value() > most || (it.value() == most && it.key() < why)) {
                most = it.value();
                why = it.key();
            }
        }
        log(QStringLiteral("[Backup] %1 file non copiati (%2)").arg(notCopied).arg(why));
    }
    reset.progress = false;
    clearProgressOfRun();
    // Ended here, by its end or by the user's stop: nothing to resume at the next start.
    {
        QCoro::Task<> finished = markRunFinished(backup, volumeId);
        co_await std::move(finished);
    }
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
    run.guard.reset();

    // 16. "You can unplug it" only after a run that copied everything it had to; otherwise
    // how many were not copied, and why.
    co_await sleepFor(kNotifyDelayMs);
    try {
        backup.notify(QStringLiteral("Corvanta"),
            notCopied > 0 ? currentTexts().backupFilesNotCopiedText(notCopied, why)
                          : currentTexts().backupCompleteUnplugHintText());
    } catch (...) {
    }
}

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
        job.source = isAbsoluteMacPath(row.path)
            ? row.path
            : absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
        job.destination = backupDestination(run.root, job.source, row.name, row.mediaType, home);
        const auto mapped = run.renameMap.constFind(row.fileId);
        if (mapped != run.renameMap.constEnd())
            job.rename = *mapped;
        queue.submit(std::move(job));
    }

    std::vector<BackupWrite> writes;
    bool moved = false;
    qsizetype handled = 0;
    const qsizetype count = end - start;
    if (count > 0)
        m_progress.currentFile = run.rows[std::size_t(start)].name;
    while (handled < count) {
        QFuture<void> arrived = queue.arrival(1);
        co_await arrived;
        for (auto &[sequence, outcome] : queue.take()) {
            const BackupRow &row = run.rows[std::size_t(start + sequence)];
            ++handled;
            if (row.srcLabel && row.srcLabel != run.lastLabel) {
                run.lastLabel = row.srcLabel;
                m_progress.sourceLabel = row.srcLabel;
            }
            const auto sourceText = [&] {
                return isAbsoluteMacPath(row.path)
                    ? row.path
                    : absoluteCopyPath(row.path, row.scanFrom, row.rootPath, row.volumeId, roots);
            };
            switch (outcome.kind) {
            case Kind::Stopped:
                continue;
            case Kind::Disconnected:
                run.disconnected = true;
                continue;
            case Kind::MissingSource: {
                QString where = sourceText();
                if (row.volumeId && !roots.contains(*row.volumeId)) {
                    QCoro::Task<std::optional<Volume>> reading = readVolume(backup.catalogue(), *row.volumeId);
                    const std::optional<Volume> source = co_await std::move(reading);
                    if (source)
                        where = QStringLiteral("solo su \"%1\", non collegato ora").arg(source->label);
                }
                log(QStringLiteral("BACKUP: sorgente non trovata, skip — %1 (%2)").arg(row.name, where));
                continue;
            }
            case Kind::SourceDiffers:
                log(QStringLiteral("BACKUP: sorgente diversa dal catalogo, skip — %1 (%2)").arg(row.name, sourceText()));
                continue;
            case Kind::SourceChanging:
                log(QStringLiteral("BACKUP: sorgente modificata durante la copia, saltata — %1 (%2)")
                        .arg(row.name, sourceText()));
                ++run.changing;
                ++run.reasons[QStringLiteral("modificati durante la copia")];
                continue;
            case Kind::Failed:
                log(QStringLiteral("Errore copia: ") + outcome.error);
                run.failed(outcome.error.section(QStringLiteral(": "), 0, 0));
                continue;
            case Kind::Present:
                ++run.alreadyPresent;
                writes.push_back(BackupWrite::of(row, outcome));
                // A row already right gets only the digest just proven.
                writes.back().digestOnly = outcome.rowCorrect;
                break;
            case Kind::Renamed:
                ++run.renamed;
                moved = true;
                writes.push_back(BackupWrite::of(row, outcome));
                writes.back().deleteCopyId = outcome.oldCopyId;
                break;
            case Kind::Copied:
                moved = true;
                writes.push_back(BackupWrite::of(row, outcome));
                break;
            }
            ++run.processed;
            m_progress.doneCount = run.processed;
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

    // The rows say the bytes are on the disk: the disk the run began on is flushed, what
    // was written is read back from it, and only then, with the disk still there, rows.
    const auto unproven = [&run, &writes] {
        for (const BackupWrite &w : writes) {
            if (w.outcome.written) {
                --run.processed;
                if (w.outcome.kind == Kind::Renamed)
                    --run.renamed;
            }
        }
    };
    if (run.disconnected) {
        unproven();
        co_return;
    }
    if (writes.empty())
        co_return;
    if (moved) {
        const DiskAnchor anchor = *files->anchor;
        QFuture<std::error_code> syncing = QtConcurrent::run([anchor] { return anchor.syncDisk(); });
        const std::error_code flushed = co_await syncing;
        if (isDiskGone(flushed)) {
            run.disconnected = true;
            unproven();
            co_return;
        }
        if (flushed) {
            log(QStringLiteral("Errore copia: ") + errorText(flushed));
            for (const BackupWrite &w : writes) {
                if (w.outcome.written) {
                    run.failed(errorText(flushed));
                    --run.processed;
                }
            }
            std::erase_if(writes, [](const BackupWrite &w) { return w.outcome.written; });
        }
        QFuture<std::vector<BackupWrite>> checking = QtConcurrent::run(readBackWritten, std::move(writes));
        writes = co_await checking;
        for (const BackupWrite &w : writes) {
            if (w.readBackError.isEmpty())
                continue;
            log(QStringLiteral("Errore copia: ") + w.readBackError);
            run.failed(QStringLiteral("copia scritta diversa dalla sorgente"));
            --run.processed;
            if (w.outcome.kind == Kind::Renamed)
                --run.renamed;
        }
        std::erase_if(writes, [](const BackupWrite &w) { return !w.readBackError.isEmpty(); });
    }
    if (!files->anchor->holds()) {
        run.disconnected = true;
        unproven();
        co_return;
    }
    const qint64 now = clock().epochMs();
    const qint64 target = run.volumeId;
    QCoro::Task<> writing = runBulkTransaction<void>(backup.catalogue(), [writes, now, target](SqliteConnection &db) {
        const auto remove = db.prepare(QStringLiteral("DELETE FROM copies WHERE id = ?"));
        const auto upsert = db.prepare(kUpsertCopy);
        const auto idOf = db.prepare(
            QStringLiteral("SELECT id FROM copies WHERE file_id = ? AND device_id = ? AND path = ? AND status = 0"));
        for (const BackupWrite &w : writes) {
            if (w.digestOnly && w.outcome.digest.isEmpty())
                continue;
            if (w.deleteCopyId)
                remove->run(sqlArgs(*w.deleteCopyId));
            if (!w.digestOnly)
                upsert->run(sqlArgs(
                    w.fileId, QString::number(target), w.outcome.storedPath, now, target, w.fileId, w.hash));
            if (w.outcome.digest.isEmpty())
                continue;
            const std::vector<ResultRow> ids = idOf->query(sqlArgs(w.fileId, QString::number(target), w.outcome.storedPath));
            if (ids.empty())
                continue;
            const CopyDigest digest{w.outcome.digest, w.outcome.size, w.outcome.mtimeMs};
            recordCopyDigest(db, readColumn<qint64>(ids.front(), u"id"), digest, now);
            // The source's bytes were these too (the copy was checked against them).
            if (w.sourceCopyId > 0)
                db.prepare(QStringLiteral("INSERT INTO copy_digests (copy_id, digest, size, mtime, checked_at) "
                                          "SELECT id, ?, ?, NULL, ? FROM copies WHERE id = ? "
                                          "ON CONFLICT(copy_id) DO UPDATE SET checked_at = excluded.checked_at "
                                          "WHERE copy_digests.digest = excluded.digest"))
                    ->run(sqlArgs(w.outcome.digest, w.outcome.size, now, w.sourceCopyId));
        }
    });
    co_await std::move(writing);
    for (const BackupWrite &w : writes)
        files->correctRows.insert(files->rowKeyOf(w.fileId, w.outcome.storedPath));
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
