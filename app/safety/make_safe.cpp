// Make-safe: phone-only rows forgotten (their tags and title kept until the file
// returns), copies found by name recorded, files known at one place only copied to the
// first backup volume.
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <filesystem>

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "core/path_service.h"
#include "platform/clock.h"
#include "safety/backup_host.h"
#include "safety/backup_paths.h"
#include "safety/copy_removal.h"
#include "safety/repair_dialogs.h"
#include "safety/repair_host.h"
#include "safety/repair_support.h"
#include "safety/safety_host.h"
#include "safety/safety_part.h"
#include "texts/localization_scope.h"
#include "volumes/content_fingerprint.h"
#include "volumes/safe_write.h"

namespace corvanta {
namespace {

// Copies that are on the computer: on a volume, received from the phone outside every
// volume ("pc_local"), or a drive-letter path of another system.
const QString kComputerCopy
    = QStringLiteral("(fc_pc.volume_id IS NOT NULL OR fc_pc.device_id = 'pc_local' OR fc_pc.path LIKE '%:\\%')");

// Refers to the outer query's `mf`, so a statement using it must give `files` that alias. The
// row's status is not looked at: a row with status 2 on a backup volume also keeps the file out.
const QString kNoBackupRow = QStringLiteral(
    "NOT EXISTS (SELECT 1 FROM copies fc2 JOIN volumes v2 ON v2.id = fc2.volume_id AND v2.is_backup = 1 "
    "WHERE fc2.file_id = mf.id)");

// True when the file has a row with status other than 2, no row on a backup volume, and no
// computer copy with status 0 or 1. A file with a phone row of status 0 and an ordinary volume row
// of status 2 qualifies, because the volume row no longer counts as a computer copy. The listing
// and the test before deletion share this text so that they cannot drift apart.
QString phoneOnlyCondition()
{
    return QStringLiteral("EXISTS (SELECT 1 FROM copies fc0 WHERE fc0.file_id = mf.id AND fc0.status != 2) AND ")
        + kNoBackupRow + QStringLiteral(" AND NOT EXISTS (SELECT 1 FROM copies fc_pc WHERE fc_pc.file_id = mf.id AND ")
        + kComputerCopy + QStringLiteral(" AND fc_pc.status IN (0, 1))");
}

// The counterpart of the phone-only list: a computer copy with status 0 or 1 is required here and
// excluded there, so the same catalogue state cannot put a file in both. DISTINCT is needed
// because the join gives a row per matching copy; a file with two such copies is still one
// candidate.
QString candidatesSql()
{
    return QStringLiteral("SELECT DISTINCT mf.id AS file_id, mf.hash, mf.name FROM files mf "
                          "JOIN copies fc_pc ON fc_pc.file_id = mf.id WHERE ")
        + kComputerCopy + QStringLiteral(" AND fc_pc.status IN (0, 1) AND ") + kNoBackupRow
        + QStringLiteral(" ORDER BY mf.id");
}

// A column absent from the row and a stored NULL read the same in the diagnosis.
QString valueText(const SqlValue *value)
{
    if (!value || value->isNull())
        return QStringLiteral("null");
    return value->displayText();
}

struct Candidate {
    qint64 fileId = 0;
    QString hash;
    QString name;
};

// Where the backup copy went, or why it did not.
struct BackupCopyResult {
    // Present and Copied both carry the path to record; Present means that the bytes were found
    // there and nothing was written. Failed carries the error text instead, and is the default.
    enum class Kind {
        Present,
        Copied,
        Failed
    } kind = Kind::Failed;
    QString path;
    QString error;
};

// False covers more than different bytes: a missing path, a folder, a symbolic link (lstat does
// not follow it, even to the right bytes) and a file that cannot be read. Callers may take true as
// proof of the content, but false just as lack of proof.
bool carriesFingerprint(const QString &path, const QString &hash)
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

// Asks whether the name is occupied by anything, a folder or a dangling link included. A test that
// follows links would report a dangling one as a free name.
bool standsThere(const QString &path)
{
    struct stat s { };
    return ::lstat(QFile::encodeName(path).constData(), &s) == 0;
}

// On a worker: the destination when it already holds these bytes, else the file copied
// there, or beside it under its namesake when other bytes hold the name.
BackupCopyResult copyToBackup(const QString &source, const QString &destination, const QString &folder,
    const QString &hash, const SafeWriteWriter &writer)
{
    using Kind = BackupCopyResult::Kind;
    // The name part of the destination comes from the catalogue, so the joined path is tested
    // against the backup folder before anything on the disk is read or created.
    if (!isBelowRoot(destination, folder))
        return {Kind::Failed, {}, QStringLiteral("destinazione fuori dalla cartella di backup: ") + destination};
    QString target = destination;
    // An occupied name is not overwritten. If the folder holds IMG_1.jpg with other bytes, the
    // namesake derived from the hash is tried; if that one already carries these bytes, from an
    // earlier run for instance, it is Present and nothing is written. When other bytes hold the
    // namesake too, the copy fails, as no third name is tried.
    if (standsThere(target)) {
        if (carriesFingerprint(target, hash))
            return {Kind::Present, target, {}};
        target = namesakePath(destination, hash);
        if (standsThere(target)) {
            if (carriesFingerprint(target, hash))
                return {Kind::Present, target, {}};
            return {Kind::Failed, {}, QStringLiteral("destinazione occupata da altri file: ") + target};
        }
    }
    std::error_code folderError;
    // The overload with an error code does not throw for filesystem errors, and a folder that
    // already exists is not one. The parent is taken from the target, so subfolders inside the
    // name are created as well.
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(QFileInfo(target).path()).toStdString()), folderError);
    if (folderError)
        return {Kind::Failed, {}, QString::fromStdString(folderError.message())};
    SafeWriteOptions options;
    // Ties the write to the catalogue's fingerprint: a source that has changed since it was
    // catalogued ends as Mismatch instead of being recorded as a backup of the old content.
    options.expectedFingerprint = hash;
    options.writer = writer;
    const SafeWriteResult written = safeWriteFile(SafeWriteSource::file(source), target, options);
    switch (written.status) {
    case SafeWriteStatus::Written:
        return {Kind::Copied, target, {}};
    case SafeWriteStatus::NameTaken:
        // The name was free when tested above but was taken by the time of the write. Whoever took
        // it may have put the same bytes there, so the content decides again between Present and
        // Failed.
        if (carriesFingerprint(target, hash))
            return {Kind::Present, target, {}};
        return {Kind::Failed, {}, QStringLiteral("destinazione occupata da altri file: ") + target};
    case SafeWriteStatus::Mismatch:
        return {Kind::Failed, {}, QStringLiteral("contenuto diverso dal catalogo")};
    case SafeWriteStatus::Stopped:
    case SafeWriteStatus::Failed:
        break;
    }
    // Reached for a stopped write as well as a failed one; the writer's own error text is passed
    // on.
    return {Kind::Failed, {}, written.error};
}

// Follows symbolic links, unlike carriesFingerprint, since this reads a file found by search
// rather than judging a place to write to. An empty answer means that the file could not be read,
// and the search passes over it.
QString fingerprintOrEmpty(const QString &path)
{
    struct stat s { };
    if (::stat(QFile::encodeName(path).constData(), &s) != 0)
        return {};
    try {
        return fileFingerprintSync(path, qint64(s.st_size));
    } catch (const FingerprintError &) {
        return {};
    }
}

// Takes the dialog by value so that the coroutine's frame owns its texts: the caller starts it
// detached and returns to its own work while the dialog is still open. The answer is dropped.
QCoro::Task<> showWithoutWaiting(QObject *ui, RepairDialog dialog)
{
    QCoro::Task<std::optional<bool>> shown = presentRepairDialog(ui, std::move(dialog));
    co_await std::move(shown);
}

// The backup volume of a run, chosen once.
struct BackupTarget {
    Volume volume;
    // The backup folder as an absolute path under the volume's current mount point.
    QString folder;
};

} // namespace

// Works through the catalogue file by file, with no transaction around the whole run: if it ends
// halfway, what was forgotten, copied or recorded so far stays. `alive` follows the host's
// context, because a suspended coroutine can resume after the part is gone; it has to be tested
// after a wait before the part is used again.
QCoro::Task<> SafetyPart::makeSafe()
{
    BackupHost &backup = backupHost();
    const SqlExecutor &catalogue = backup.catalogue();
    QPointer<QObject> alive(host.context());
    QObject *const ui = host.uiContext();

    // 1. What to look at.
    std::vector<Candidate> candidates;
    {
        // Both lists are read before the question is asked, so its counts describe what the run
        // will go through. They can be out of date once the user answers, which is why later steps
        // look at the catalogue again.
        CustomSelect select = customSelect(catalogue, candidatesSql());
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        for (const ResultRow &row : rows) {
            candidates.push_back({readColumn<qint64>(row, u"file_id"), readColumn<QString>(row, u"hash"),
                readOptionalColumn<QString>(row, u"name").value_or(QString())});
        }
    }
    std::vector<std::pair<qint64, QString>> phoneOnly;
    {
        CustomSelect select = customSelect(catalogue,
            QStringLiteral("SELECT DISTINCT mf.id AS mfid, mf.hash FROM files mf WHERE ") + phoneOnlyCondition()
                + QStringLiteral(" ORDER BY mf.id"));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        for (const ResultRow &row : rows)
            phoneOnly.emplace_back(readColumn<qint64>(row, u"mfid"), readColumn<QString>(row, u"hash"));
    }

    // 2. Diagnosis of the first phone-only files.
    for (std::size_t i = 0; i < phoneOnly.size() && i < 5; ++i) {
        // Log output for at most five files; nothing in the later steps depends on it.
        std::vector<SqlVariable> variables;
        variables.push_back(SqlVariable::withInt(phoneOnly[i].first));
        CustomSelect select = customSelect(catalogue,
            QStringLiteral("SELECT device_id, path, status, volume_id FROM copies WHERE file_id = ?"),
            std::move(variables));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        QStringList items;
        for (const ResultRow &row : rows) {
            items << QStringLiteral("device_id=\"%1\" path=\"%2\" status=%3 volume_id=%4")
                         .arg(valueText(row.find(u"device_id")), valueText(row.find(u"path")),
                             valueText(row.find(u"status")), valueText(row.find(u"volume_id")));
        }
        log(QStringLiteral("[PhoneOnlyDiag] hash=%1 copie: %2")
                .arg(phoneOnly[i].second.left(8), items.join(QStringLiteral(" | "))));
    }

    // 3. Nothing to do.
    if (candidates.empty() && phoneOnly.empty()) {
        const AppLocalizations &t = currentTexts();
        // Hides the map for as long as this object lives. Waiting for the dialog before returning
        // keeps it hidden until the user has answered.
        MapHiddenWhile hidden(backup, host.context());
        QCoro::Task<std::optional<bool>> shown
            = presentRepairDialog(ui, {t.makeUnsavedFilesSafeText(), t.noFilesToCheckText(), t.okText(), std::nullopt});
        co_await std::move(shown);
        co_return;
    }

    // 4. Confirmation; the map stays hidden through the run.
    auto hidden = std::make_unique<MapHiddenWhile>(backup, host.context());
    {
        const AppLocalizations &t = currentTexts();
        QString text;
        if (!candidates.empty())
            text += t.filesWillBeCheckedText(qint64(candidates.size()));
        if (!phoneOnly.empty())
            text += t.phoneOnlyFilesRemovalNoteText(qint64(phoneOnly.size()));
        text += t.connectAllDrivesWarningText();
        QCoro::Task<std::optional<bool>> asking
            = presentRepairDialog(ui, {t.makeUnsavedFilesSafeText(), text, t.cancelText(), t.proceedText()});
        const std::optional<bool> answer = co_await std::move(asking);
        // A dialog closed without an answer gives an empty optional, which also differs from true,
        // so it counts as a refusal. The catalogue has not been changed up to here.
        if (!alive || answer != true)
            co_return;
    }

    // 5. Phone-only files: each forgotten in one transaction, only while it still is one.
    qint64 phoneOnlyRemoved = 0;
    for (const auto &[fileId, hash] : phoneOnly) {
        // The same condition, now for one file and evaluated inside the transaction that deletes
        // it. A scan or a sync may have added a computer copy while the question was open, and
        // such a file must keep its rows.
        const QString still = QStringLiteral("SELECT 1 FROM files mf WHERE mf.id = ? AND ") + phoneOnlyCondition();
        // Taken once per file, so its kept tags and its kept description carry the same time.
        const qint64 now = clock().epochMs();
        QCoro::Task<bool> removing
            = runBulkTransaction<bool>(catalogue, [id = fileId, still, now](SqliteConnection &db) -> bool {
                  if (db.select(still, sqlArgs(id)).empty())
                      return false;
                  // The phone sends back only the bytes: the user's tags and title wait by
                  // fingerprint and return with the file, whoever catalogues it again.
                  ensureRemovalTables(db);
                  // Must run before the deletes, since it reads the tag and file rows they remove.
                  // OR IGNORE lets an annotation already kept stand where the new one would clash
                  // with it, instead of failing the transaction.
                  db.execute(QStringLiteral("INSERT OR IGNORE INTO kept_annotations (hash, kind, value, kept_at) "
                                            "SELECT f.hash, 'tag', t.tag, ? FROM tags t JOIN files f ON f.id = "
                                            "t.file_id WHERE f.id = ?"),
                      sqlArgs(now, id));
                  // A description that is NULL or just spaces is not worth keeping and is left
                  // out.
                  db.execute(QStringLiteral("INSERT OR IGNORE INTO kept_annotations (hash, kind, value, kept_at) "
                                            "SELECT hash, 'description', description, ? FROM files WHERE id = ? AND "
                                            "description IS NOT NULL AND trim(description) != ''"),
                      sqlArgs(now, id));
                  // The rows that refer to the file go before the file's own row. Sharing one
                  // transaction with the annotations means that a failure cannot lose the tags or
                  // leave copies without a file.
                  db.execute(QStringLiteral("DELETE FROM copies WHERE file_id = ?"), sqlArgs(id));
                  db.execute(QStringLiteral("DELETE FROM tags WHERE file_id = ?"), sqlArgs(id));
                  db.execute(QStringLiteral("DELETE FROM files WHERE id = ?"), sqlArgs(id));
                  return true;
              });
        const bool removed = co_await std::move(removing);
        if (!alive)
            co_return;
        // False means that the file stopped being phone-only in the meantime: it is not counted,
        // and its thumbnail stays.
        if (!removed)
            continue;
        ++phoneOnlyRemoved;
        // Done after the transaction has answered true, so a file that stays in the catalogue does
        // not lose its thumbnail.
        QCoro::Task<> thumbnail = deleteThumbnail(hash);
        co_await std::move(thumbnail);
        if (!alive)
            co_return;
    }

    // 6. The volumes, in the catalogue's order.
    std::vector<Volume> volumes;
    {
        CustomSelect select = customSelect(catalogue, QStringLiteral("SELECT * FROM volumes"));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        for (const ResultRow &row : rows)
            volumes.push_back(rowToVolume(row));
    }
    // Read after the confirmation, whose text speaks of connecting the drives, and then kept for
    // the whole run: searching, source paths and the backup folder are all resolved against the
    // same mount points.
    const VolumeRootMap roots = backup.volumeRoots();
    // Shared by the search, the choice of source and the choice of backup volume. A mounted path
    // alone does not show that the disk there is the one the catalogue means.
    RunDiskTests disks(backup);
    // Name -> paths of each searched volume, walked once per run when first needed;
    // none for a volume that cannot be searched.
    QHash<qint64, std::optional<QHash<QString, QStringList>>> indexes;
    // The outer optional is empty until the choice has been made; the inner one is empty when it
    // was made and no volume would do. Keeping the two apart stops later candidates from repeating
    // the disk tests and the notice.
    std::optional<std::optional<BackupTarget>> chosenTarget;

    // 7. Each candidate.
    qint64 madeSafe = 0;
    for (const Candidate &candidate : candidates) {
        const QString &name = candidate.name;
        std::optional<qint64> fileId;
        {
            // The id is looked up again by fingerprint because many waits lie between the listing
            // and this turn. A file deleted meanwhile is skipped, and one catalogued anew is
            // handled under its new id.
            std::vector<SqlVariable> variables;
            variables.push_back(SqlVariable::withString(candidate.hash));
            CustomSelect select
                = customSelect(catalogue, QStringLiteral("SELECT id FROM files WHERE hash = ?"), std::move(variables));
            const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
            if (row)
                fileId = readColumn<qint64>(*row, u"id");
        }
        if (!alive)
            co_return;
        if (!fileId)
            continue;

        // 7.2 By name on every searchable volume, first volume and first match.
        bool found = false;
        for (const Volume &volume : volumes) {
            if (found)
                break;
            // The walk starts at the scan folder, so a volume without one gives nothing to search.
            if (volume.ignored || !volume.scanFrom || volume.scanFrom->isEmpty())
                continue;
            // Three states: no entry means not tried yet, an empty optional means tried and not
            // searchable, a map means walked. With 200 candidates and two volumes there are at
            // most two walks, and an unplugged disk is not tested again for each file.
            auto index = indexes.find(volume.id);
            if (index == indexes.end()) {
                std::optional<QHash<QString, QStringList>> built;
                const std::optional<QString> folder = mountedPath(roots, volume.id, *volume.scanFrom);
                if (folder && QFileInfo(*folder).isDir()) {
                    // Comes before the walk: with another disk mounted at this place, finds would
                    // be recorded under the wrong volume.
                    QCoro::Task<bool> testing = disks.passes(volume);
                    const bool ours = co_await std::move(testing);
                    if (ours) {
                        // Walking a whole volume can take long, so it runs on a worker while this
                        // coroutine is suspended.
                        QFuture<QHash<QString, QStringList>> walking = QtConcurrent::run(indexNamesBelow, *folder);
                        built = co_await walking;
                    }
                }
                if (!alive)
                    co_return;
                index = indexes.insert(volume.id, std::move(built));
            }
            if (!*index)
                continue;
            // An exact lookup by file name, which gives an empty list when the name is absent. It
            // merely proposes paths; the fingerprint below decides.
            const QStringList matches = (*index)->value(name);
            if (matches.isEmpty())
                continue;

            // The file's own copies on this volume are not a find.
            QSet<QString> own;
            {
                // Without this set the search would find the copy the catalogue already knows and
                // count it as a second one. Rows are taken whatever their status.
                std::vector<SqlVariable> variables;
                variables.push_back(SqlVariable::withInt(*fileId));
                variables.push_back(SqlVariable::withInt(volume.id));
                CustomSelect select = customSelect(catalogue,
                    QStringLiteral("SELECT path FROM copies WHERE file_id = ? AND volume_id = ? AND path != ''"),
                    std::move(variables));
                const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
                for (const ResultRow &row : rows) {
                    const QString stored = readOptionalColumn<QString>(row, u"path").value_or(QString());
                    own.insert(
                        QDir::cleanPath(absoluteCopyPath(stored, volume.scanFrom, volume.rootPath, volume.id, roots)));
                    // A stored path with a leading slash can be meant as absolute, so it is added
                    // in that reading as well. Both sides are cleaned before comparing:
                    // "/Volumes/A//x.jpg" and "/Volumes/A/x.jpg" must count as the same place.
                    if (stored.startsWith(QLatin1Char('/')))
                        own.insert(QDir::cleanPath(stored));
                }
            }
            for (const QString &path : matches) {
                if (own.contains(QDir::cleanPath(path)))
                    continue;
                // Hashed on a worker, as the file may be large.
                QFuture<QString> hashing = QtConcurrent::run(fingerprintOrEmpty, path);
                const QString fingerprint = co_await hashing;
                if (!alive)
                    co_return;
                if (fingerprint.isEmpty())
                    continue;
                // The same name with other content is a different file, so the search goes on with
                // the next match; the log line is kept to names that isCameraName accepts.
                if (fingerprint != candidate.hash) {
                    if (isCameraName(name))
                        log(QStringLiteral("[MakeSafe] %1: stesso nome, contenuto diverso su %2, non registrato")
                                .arg(name, volume.label));
                    continue;
                }
                // A failure to record gives up this match alone, and the next path of the same
                // name gets its turn. The volume's own backup flag is passed on, because a find on
                // an ordinary volume is recorded too.
                try {
                    QCoro::Task<> recording = recordBackupCopy(
                        catalogue, *fileId, volume.id, volume.isBackup, storedCopyPath(path, volume.scanFrom));
                    co_await std::move(recording);
                } catch (const std::exception &error) {
                    log(QStringLiteral("Errore copia %1: %2").arg(name, QString::fromUtf8(error.what())));
                    continue;
                }
                log(QStringLiteral("Riparato (hash): %1 su %2").arg(name, volume.label));
                ++madeSafe;
                found = true;
                break;
            }
        }
        if (!alive)
            co_return;

        // 7.3 Known at more than one place: nothing to copy.
        {
            // Runs after the search so that a find just recorded counts. COUNT(DISTINCT) ignores
            // NULL, so the second term adds one place for all rows without a volume together. Rows
            // on volumes 3 and 3 plus one without a volume give 1 + 1 = 2 and the file is skipped;
            // rows on volume 3 alone give 1 + 0 = 1 and it goes on. With no rows the sum is NULL,
            // read as 0.
            std::vector<SqlVariable> variables;
            variables.push_back(SqlVariable::withInt(*fileId));
            CustomSelect select = customSelect(catalogue,
                QStringLiteral("SELECT COUNT(DISTINCT fc.volume_id) + MAX(CASE WHEN fc.volume_id IS NULL THEN 1 ELSE "
                               "0 END) AS cnt FROM copies fc WHERE fc.file_id = ?"),
                std::move(variables));
            const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
            const qint64 places = row ? readOptionalColumn<qint64>(*row, u"cnt").value_or(0) : 0;
            if (places > 1)
                continue;
        }

        // 7.4 The source: a copy on a volume whose disk is its own, or the computer's copy
        // of a received file; never a path a phone reported.
        QString source;
        bool sourceExists = false;
        {
            // Rows come in id order, and the first whose file exists becomes the source. Rows with
            // an empty path are left out, as they name no place to read from.
            std::vector<SqlVariable> variables;
            variables.push_back(SqlVariable::withInt(*fileId));
            CustomSelect select = customSelect(catalogue,
                QStringLiteral("SELECT fc.path, fc.volume_id, fc.device_id FROM copies fc WHERE fc.file_id = ? "
                               "AND fc.status IN (0, 1) AND fc.path != '' "
                               "AND (fc.volume_id IS NOT NULL OR fc.device_id = 'pc_local') ORDER BY fc.id"),
                std::move(variables));
            const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
            for (const ResultRow &row : rows) {
                const QString stored = readOptionalColumn<QString>(row, u"path").value_or(QString());
                const std::optional<qint64> volumeId = readOptionalColumn<qint64>(row, u"volume_id");
                QString path;
                if (volumeId) {
                    const auto volume = std::find_if(
                        volumes.begin(), volumes.end(), [&](const Volume &v) { return v.id == *volumeId; });
                    // The row's volume is no longer listed or not mounted, so its path cannot be
                    // resolved now; another row may still serve.
                    if (volume == volumes.end() || !roots.contains(*volumeId))
                        continue;
                    // Bytes from a foreign disk at the same mount point must not be taken for this
                    // volume's copy.
                    QCoro::Task<bool> testing = disks.passes(*volume);
                    const bool ours = co_await std::move(testing);
                    if (!ours)
                        continue;
                    path = isAbsoluteMacPath(stored)
                        ? stored
                        : absoluteCopyPath(stored, volume->scanFrom, volume->rootPath, volume->id, roots);
                } else if (stored.startsWith(QLatin1Char('/'))) {
                    // A copy without a volume has no folder to be resolved against, so it is
                    // usable just when its stored path is absolute here. A drive-letter path falls
                    // to the branch below and is skipped.
                    path = stored;
                } else {
                    continue;
                }
                const bool exists = QFileInfo(path).isFile();
                // Keeps the first usable path for the log even when its file is missing, and lets
                // an existing one replace it. With rows A and B missing and C present, the source
                // is A, stays A at B, then becomes C and the loop ends.
                if (source.isEmpty() || exists) {
                    source = path;
                    sourceExists = exists;
                }
                if (exists)
                    break;
            }
        }
        if (!alive)
            co_return;
        log(QStringLiteral("[MakeSafe] %1: srcPath=%2 exists=%3")
                .arg(name, source, sourceExists ? QStringLiteral("true") : QStringLiteral("false")));
        // Ends this candidate, not the run: its rows stay as they are, so a later run with the
        // right disk connected can pick it up.
        if (!sourceExists) {
            log(QStringLiteral("[MakeSafe] %1: sorgente non trovata, impossibile copiare sul backup").arg(name));
            continue;
        }

        // An exception while choosing, copying or recording is logged for this file and the loop
        // goes on. If the choice itself throws, `chosenTarget` is still unset and the next
        // candidate makes it again.
        try {
            // 7.6 The backup volume, chosen once per run.
            if (!chosenTarget) {
                std::optional<BackupTarget> target;
                // The first volume that passes is used for the whole run. There is no falling back
                // to a second one when a copy to it fails later.
                for (const Volume &volume : volumes) {
                    if (!volume.isBackup || !volume.backupPath || volume.backupPath->isEmpty())
                        continue;
                    const std::optional<QString> folder = mountedPath(roots, volume.id, *volume.backupPath);
                    if (!folder)
                        continue;
                    QCoro::Task<bool> testing = disks.passes(volume);
                    const bool ours = co_await std::move(testing);
                    if (!ours || !QFileInfo(*folder).isDir())
                        continue;
                    // Rows hold paths relative to the scan folder, which a folder outside it cannot have.
                    if (volume.scanFrom && !volume.scanFrom->isEmpty()) {
                        // With the scan folder at "Photos", a backup folder "Photos/Backup" can be
                        // written as a path relative to it, while "Backup" beside it cannot, so
                        // that volume is passed over. A volume without a scan folder skips this
                        // test.
                        const std::optional<QString> scanFolder = mountedPath(roots, volume.id, *volume.scanFrom);
                        if (!scanFolder || !isAtOrBelowFolder(*folder, *scanFolder)) {
                            log(QStringLiteral(
                                "[MakeSafe] cartella di backup fuori dalla cartella del volume %1, salto: %2")
                                    .arg(volume.id)
                                    .arg(*folder));
                            // Said once: the target is chosen once per run.
                            if (backup.homeExists())
                                backup.showNotice(currentTexts().backupFolderOutsideScanFolderText(
                                                      *folder, scanFolder.value_or(*volume.scanFrom)),
                                    4000);
                            continue;
                        }
                    }
                    target = BackupTarget{volume, *folder};
                    break;
                }
                chosenTarget = std::move(target);
            }
            if (!alive)
                co_return;
            if (!*chosenTarget) {
                log(QStringLiteral("[MakeSafe] %1: backupVol=NESSUNO (disco backup non collegato o non trovato)")
                        .arg(name));
                continue;
            }
            const BackupTarget &target = **chosenTarget;
            log(QStringLiteral("[MakeSafe] %1: backupVol=%2").arg(name, target.volume.label));

            // 7.7 The copy.
            const QString destination = target.folder + QLatin1Char('/') + name;
            // QtConcurrent copies the arguments, so the worker does not depend on this frame's
            // variables while the coroutine is suspended.
            QFuture<BackupCopyResult> copying = QtConcurrent::run(
                copyToBackup, source, destination, target.folder, candidate.hash, backupWriterForTesting);
            const BackupCopyResult copied = co_await copying;
            if (!alive)
                co_return;
            if (copied.kind == BackupCopyResult::Kind::Failed) {
                log(QStringLiteral("Errore copia %1: %2").arg(name, copied.error));
                continue;
            }
            // Bytes already in place are still recorded below: a candidate had no row on a backup
            // volume when listed, so the catalogue may not know of this copy. This also completes
            // a run that ended between the copy and its row.
            if (copied.kind == BackupCopyResult::Kind::Present)
                log(QStringLiteral("[MakeSafe] %1: già presente su %2, salto la copia byte").arg(name, copied.path));
            else
                log(QStringLiteral("Copiato: %1 su %2 → %3").arg(name, target.volume.label, copied.path));

            // 7.8
            QCoro::Task<> recording = recordBackupCopy(
                catalogue, *fileId, target.volume.id, true, storedCopyPath(copied.path, target.volume.scanFrom));
            co_await std::move(recording);
            ++madeSafe;
        } catch (const std::exception &error) {
            log(QStringLiteral("Errore copia %1: %2").arg(name, QString::fromUtf8(error.what())));
        }
        if (!alive)
            co_return;
    }

    // 8. The summary.
    if (!alive || !backup.homeExists())
        co_return;
    // The map returns here, before the summary, because that dialog is shown detached and this
    // coroutine does not wait for it.
    hidden.reset();
    QStringList lines;
    if (madeSafe > 0)
        lines << QStringLiteral("%1 file messi al sicuro su %2 verificati.").arg(madeSafe).arg(candidates.size());
    if (phoneOnlyRemoved > 0)
        lines << QStringLiteral("%1 file \"solo dispositivo\" rimossi dal database: il telefono li reinvierà al "
                                "prossimo sync.")
                     .arg(phoneOnlyRemoved);
    // Gives the user a next step when nothing was achieved. The test looks at the configuration,
    // not at what is mounted: a backup disk that is set up but unplugged leads to the advice to
    // connect drives, not to the advice to set one up.
    if (madeSafe == 0 && phoneOnlyRemoved == 0) {
        const bool anyBackup = std::any_of(volumes.begin(), volumes.end(),
            [](const Volume &v) { return v.isBackup && v.backupPath && !v.backupPath->isEmpty(); });
        if (!anyBackup)
            lines << QStringLiteral(
                "Nessun disco di backup configurato: i file non possono essere copiati da nessuna parte.\n\n"
                "Collega un nuovo disco esterno e scegli \"Copia di sicurezza\", oppure apri Gestione Volumi e "
                "attiva l'opzione di backup su un disco già indicizzato.");
        else
            lines << QStringLiteral(
                "Nessun file trovato sui volumi collegati.\nProva a collegare eventuali dischi esterni mancanti.");
    }
    {
        const AppLocalizations &t = currentTexts();
        // The texts are handed over ready-made, so the pins below can be refreshed while the
        // dialog is still open.
        runDetached(showWithoutWaiting(
            ui, {t.operationCompletedText(), lines.join(QStringLiteral("\n\n")), t.okText(), std::nullopt}));
    }

    // 9.
    if (madeSafe > 0 || phoneOnlyRemoved > 0) {
        // Skipped when the run changed nothing. Refreshing waits, so the context and the home are
        // tested again before the view is left.
        QCoro::Task<> pins = backup.refreshPins();
        co_await std::move(pins);
        if (alive && backup.homeExists())
            repairHost().leaveUnsafeView();
    }
}

// Takes ownership and destroys a host set earlier, so references obtained from repairHost() do not
// survive this call.
void SafetyPart::setRepairHost(std::unique_ptr<RepairHost> repairHost)
{
    m_repairHost = std::move(repairHost);
}

// A host must be set before makeSafe runs: it asks for one in its last step, when the files have
// already been handled, and a missing one throws there.
RepairHost &SafetyPart::repairHost()
{
    if (!m_repairHost)
        throw std::runtime_error("repair host not set");
    return *m_repairHost;
}

} // namespace corvanta
