/*
 * Brings the catalogue in line with what a scan found on disk. writeScannedFiles stores a batch,
 * with one `files` row per content hash and `copies` rows for the places that hold it, and both
 * batch functions run it inside a bulk transaction. For each file the order matters: the file row
 * first, then the removal of other files' copies at that path, then the copy itself.
 * removeVanishedCopies works the other way round, taking the paths a scan met and deleting rows
 * whose files are gone. Both report which existing data changed, as a flag or as file ids.
 */
#include "volumes/scan_writer.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sqlite3.h>

#include <sys/stat.h>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "volumes/media_kinds.h"

namespace corvanta {
namespace {

// A known hash keeps what the new scan lacks: missing coordinates leave the stored ones, and a
// stored size of 5000 survives an incoming 0 or NULL. The name is always replaced, and media_type
// is set only on insert.
const QString kUpsertFile = QStringLiteral(
    "INSERT INTO files (hash, name, size, created_at, lat, lng, media_type) VALUES (?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(hash) DO UPDATE SET "
    "lat = COALESCE(excluded.lat, files.lat), "
    "lng = COALESCE(excluded.lng, files.lng), "
    "name = excluded.name, "
    "size = CASE WHEN excluded.size IS NOT NULL AND excluded.size != 0 THEN excluded.size ELSE files.size END, "
    "created_at = CASE WHEN excluded.created_at IS NOT NULL AND excluded.created_at != 0 "
    "THEN excluded.created_at ELSE files.created_at END");

// Another file's copy at the path a scanned file now holds.
const QString kStaleCopyAtPath = QStringLiteral(
    " FROM copies WHERE volume_id = ? AND path = ? AND file_id != (SELECT id FROM files WHERE hash = ?)");
// Uses the same condition as the query that notes the affected file ids, so both see the same
// rows. kStaleCopyAtPath must stay defined above this, since these constants are initialised in
// order. For an unknown hash the inner SELECT gives NULL, the comparison is never true and nothing
// is deleted.
const QString kDeleteStaleCopy = QStringLiteral("DELETE") + kStaleCopyAtPath;

// A copy of this file at this place that is recorded for another device keeps its owner and only
// gets the new status.
const QString kRestatusOtherOwner
    = QStringLiteral("UPDATE copies SET status = ? WHERE file_id = (SELECT id FROM files WHERE hash = ?) "
                     "AND volume_id = ? AND path = ? AND device_id != ?");

// When another device already holds this file at this place, NOT EXISTS leaves the SELECT empty
// and no second row appears. An unknown hash likewise inserts nothing.
const QString kUpsertOwnCopy = QStringLiteral(
    "INSERT INTO copies (file_id, device_id, path, status, volume_id) "
    "SELECT f.id, ?, ?, ?, ? FROM files f WHERE f.hash = ? "
    "AND NOT EXISTS (SELECT 1 FROM copies c WHERE c.file_id = f.id AND c.volume_id = ? "
    "AND c.path = ? AND c.device_id != ?) "
    "ON CONFLICT(file_id, device_id, path) DO UPDATE SET volume_id = excluded.volume_id, status = excluded.status");

// ENOTDIR counts as gone too: a part of the path that was a folder is now something else, so the
// file cannot be there.
bool isGoneError(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

} // namespace

std::vector<SqlVariable> intVariables(qint64 value)
{
    return {SqlVariable::withInt(value)};
}

// Returns true when rows that existed before the batch reached them were updated or removed; a row
// that is merely new does not count. `changedFiles` may be null, and then the lookups of file ids
// are skipped.
bool writeScannedFiles(
    SqliteConnection &db, const ScanBatch &rows, const CopyTarget &target, QSet<qint64> *changedFiles)
{
    bool changedEarlier = false;
    // An upsert that updates leaves the last inserted row id as it was: 0 here, which no
    // inserted row gets.
    const auto upserted = [&db](PreparedStatement &statement, const SqlArgs &args) {
        // Without this reset, the id of an earlier insert would still be there and an update would
        // look like an insert. A new row with id 42 leaves 42 and gives false; an update leaves 0
        // and gives true, even when it writes the same values.
        sqlite3_set_last_insert_rowid(db.handle(), 0);
        const int changes = statement.run(args).changes;
        return changes > 0 && sqlite3_last_insert_rowid(db.handle()) == 0;
    };
    const auto upsertFile = db.prepare(kUpsertFile);
    const auto deleteStale = db.prepare(kDeleteStaleCopy);
    // The ids were read when the scan started: a watcher may have moved a row since,
    // and the row now at another path is not the stale one.
    const auto deleteById = db.prepare(QStringLiteral("DELETE FROM copies WHERE id = ? AND path = ?"));
    const auto restatus = db.prepare(kRestatusOtherOwner);
    const auto upsertCopy = db.prepare(kUpsertOwnCopy);
    const auto fileIdOf = db.prepare(QStringLiteral("SELECT id FROM files WHERE hash = ?"));
    const auto staleFiles = db.prepare(QStringLiteral("SELECT file_id") + kStaleCopyAtPath);
    const auto noteFile = [&](const QString &hash) {
        if (!changedFiles)
            return;
        fileIdOf->forEach(
            {hash}, [changedFiles](const ResultRow &row) { changedFiles->insert(row.values()[0].integer()); });
    };
    for (const ScannedFile &row : rows) {
        // Has to come first: the statements below find the file's id through its hash.
        bool ownChanged = upserted(*upsertFile,
            {row.hash, row.name, row.size, row.createdAt, SqlValue(row.lat), SqlValue(row.lng),
                mediaTypeCode(row.kind)});
        int removed = 0;
        // With the map, the copies at this path are known beforehand and are deleted by id;
        // without it, each row is looked up by path. Either way, copies with the scanned file's
        // own hash stay.
        if (target.copiesAtPath) {
            for (const auto &[copyId, hash] : target.copiesAtPath->value(row.relPath)) {
                if (hash == row.hash)
                    continue;
                const int gone = deleteById->run({copyId, row.relPath}).changes;
                // A row that has moved since deletes nothing, so its file is not reported as
                // changed.
                if (gone > 0)
                    noteFile(hash);
                removed += gone;
            }
        } else {
            // The ids are read before the delete, because afterwards no row is left to read them
            // from.
            if (changedFiles) {
                staleFiles->forEach({target.volumeId, row.relPath, row.hash},
                    [changedFiles](const ResultRow &stale) { changedFiles->insert(stale.values()[0].integer()); });
            }
            removed += deleteStale->run({target.volumeId, row.relPath, row.hash}).changes;
        }
        // Pairs with the upsert below: when this finds another device's row, the upsert's NOT
        // EXISTS holds back an own one.
        const int restatused
            = restatus->run({target.status, row.hash, target.volumeId, row.relPath, target.owner}).changes;
        removed += restatused;
        ownChanged = ownChanged || restatused > 0;
        // The upsert stands to the left of || on purpose: the other way round, an ownChanged that
        // is already true would skip the write.
        ownChanged = upserted(*upsertCopy,
                         {target.owner, row.relPath, target.status, target.volumeId, row.hash, target.volumeId,
                             row.relPath, target.owner})
            || ownChanged;
        if (ownChanged)
            noteFile(row.hash);
        if (removed > 0 || ownChanged)
            changedEarlier = true;
    }
    return changedEarlier;
}

// The closure takes over the batch and the target, so the work does not depend on this function's
// parameters, which are gone once it returns.
QCoro::Task<bool> writeScannedBatch(const SqlExecutor &catalogue, ScanBatch rows, CopyTarget target)
{
    // Not a coroutine itself: GCC 12 destroys init-captures of coroutine parameters twice.
    return runBulkTransaction<bool>(
        catalogue, [rows = std::move(rows), target = std::move(target)](SqliteConnection &db) {
            return writeScannedFiles(db, rows, target);
        });
}

// The same write as writeScannedBatch, but it gives the ids of the changed files. As a set, it
// holds a file once even when several rows of the batch touch it.
QCoro::Task<QSet<qint64>> writeScannedBatchNotingChanges(
    const SqlExecutor &catalogue, ScanBatch rows, CopyTarget target)
{
    return runBulkTransaction<QSet<qint64>>(
        catalogue, [rows = std::move(rows), target = std::move(target)](SqliteConnection &db) {
            QSet<qint64> changed;
            writeScannedFiles(db, rows, target, &changed);
            return changed;
        });
}

// Gives the ids of files that lost at least one copy, in the order found. They may still have
// copies elsewhere, and a file with two vanished copies is listed once.
QCoro::Task<QList<qint64>> removeVanishedCopies(const SqlExecutor &catalogue, VanishedCopiesScope scope)
{
    QList<qint64> removedFileIds;
    if (scope.seenPaths.isEmpty() && scope.cloudOnlyPaths.isEmpty())
        co_return removedFileIds; // a scan that met no file never removes anything
    const auto volume = co_await selectFirstOrNull(customSelect(catalogue,
        QStringLiteral("SELECT scan_from, root_path FROM volumes WHERE id = ?"), intVariables(scope.volumeId)));
    const std::optional<QString> scanFrom
        = volume ? readOptionalColumn<QString>(*volume, QStringLiteral("scan_from")) : std::nullopt;
    const std::optional<QString> rootPath
        = volume ? readOptionalColumn<QString>(*volume, QStringLiteral("root_path")) : std::nullopt;
    const auto copies = co_await selectRows(
        customSelect(catalogue, QStringLiteral("SELECT id, path, file_id FROM copies WHERE volume_id = ? ORDER BY id"),
            intVariables(scope.volumeId)));

    int removed = 0;
    for (const ResultRow &copy : copies) {
        const QString path = readColumn<QString>(copy, QStringLiteral("path"));
        // Rows whose extension is not a media type are left alone: the scan's paths say nothing
        // about them.
        if (!isMediaFile(extensionOfPath(path)) || scope.seenPaths.contains(path))
            continue;
        const QString absolute = absoluteCopyPath(path, scanFrom, rootPath, scope.volumeId, scope.volumeRoots);
        // A path in cloudOnlyPaths skips the disk test, so its row goes even when stat would find
        // something there.
        if (!scope.cloudOnlyPaths.contains(absolute)) {
            struct stat st { };
            // Only a file that is really gone loses its row: an unreadable folder
            // (EACCES) or an I/O error keeps it.
            if (::stat(QFile::encodeName(absolute).constData(), &st) == 0 || !isGoneError(errno))
                continue;
        }
        // A pulled disk or a vanished scan folder must not look like every file deleted:
        // checked before each removal, so a disk pulled half-way stops the clean-up.
        if (!QFileInfo(scope.scanRoot).isDir()) {
            log(QStringLiteral("[Scan] Cartella di scansione \"%1\" non più accessibile — pulizia interrotta")
                    .arg(scope.scanRoot));
            break;
        }
        // Only while the row is still at the path found gone: the watcher applies
        // renames during the clean-up, and a row it moved belongs to a file still there.
        const qint64 copyId = readColumn<qint64>(copy, QStringLiteral("id"));
        // The closure copies the id and the path, so it does not depend on the loop's variables.
        QCoro::Task<int> remove = runBulkTransaction<int>(catalogue, [copyId, path](SqliteConnection &db) {
            return db.execute(QStringLiteral("DELETE FROM copies WHERE id = ? AND path = ?"), {copyId, path}).changes;
        });
        const int deleted = co_await std::move(remove);
        // Nothing deleted means that the row was moved or removed in the meantime, so neither the
        // count nor the result includes it.
        if (deleted == 0)
            continue;
        const qint64 fileId = readColumn<qint64>(copy, QStringLiteral("file_id"));
        if (!removedFileIds.contains(fileId))
            removedFileIds.append(fileId);
        ++removed;
        log(QStringLiteral("Riga DB rimossa (file non trovato sul disco): %1").arg(path));
    }
    if (removed > 0)
        log(QStringLiteral("Rimosse %1 copie cancellate dal volume %2").arg(removed).arg(scope.volumeId));
    co_return removedFileIds;
}

} // namespace corvanta
