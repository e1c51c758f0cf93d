/*
 * Repairs the stored catalogue at start-up in two groups of one-time and repeated steps that
 * rewrite or delete rows of files, copies and volumes. Most of the simple steps are a work
 * function plus a table row holding its marker and its failure rule, and runMarkedStep gives them
 * a common frame: check the flag, work, set the flag, log. The larger steps carry their own check
 * and error handling. The first group is awaited in order and can be ended by a failing step,
 * while the second awaits one step and then runs the rest detached, followed by an optional
 * continuation. A MigrationContext is passed by value throughout, but the database, settings and
 * volume roots it points to are borrowed and must outlive the detached part as well.
 */
#include "shell/migrations.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <map>
#include <sqlite3.h>

#include "catalogue/query.h"
#include "catalogue/settings_keys.h"
#include "catalogue/typed_queries.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "volumes/capture_dates.h"
#include "volumes/folder_cover.h"

namespace corvanta {
namespace {

namespace key = settingsKey;

const SqlExecutor &db(const MigrationContext &c)
{
    return *c.database;
}

// A flag that was never stored counts as not set, so the step runs.
QCoro::Task<bool> flagIsSet(const MigrationContext &c, const QString &marker)
{
    const std::optional<bool> flag = co_await c.settings->getLocalFlag(db(c), marker);
    co_return flag.value_or(false);
}

QCoro::Task<> setFlag(const MigrationContext &c, const QString &marker)
{
    return c.settings->setLocalBoolSetting(db(c), marker, true);
}

// COUNT(*) of copies read with the first-row-or-none select (no row counts as 0).
QCoro::Task<qint64> countCopiesOrZero(const MigrationContext &c)
{
    const std::optional<ResultRow> row
        = co_await selectFirstOrNull(customSelect(db(c), QStringLiteral("SELECT COUNT(*) as c FROM copies")));
    co_return row ? readColumn<qint64>(*row, QStringLiteral("c")) : 0;
}

// The work of steps 12, 14 and 15: count, one DELETE, count again; the line says how many went.
QCoro::Task<QStringList> countedDelete(
    MigrationContext c, QString sql, std::function<QString(qint64, qint64, qint64)> line)
{
    // The number removed is the difference of two totals: 120 copies before and 117 after are
    // reported as 3.
    const qint64 before = co_await countCopiesOrZero(c);
    co_await executeSql(db(c), sql);
    const qint64 after = co_await countCopiesOrZero(c);
    co_return QStringList{line(before - after, before, after)};
}

QCoro::Task<QStringList> geotagSyncBumpWork(MigrationContext c)
{
    // Gives the copies of files that have both coordinates the current time as uploaded_at; a file
    // with only one coordinate is left out. A repeat after a failure just writes a newer time.
    co_await executeSql(db(c),
        QStringLiteral("UPDATE copies SET uploaded_at = ? WHERE file_id IN (SELECT id FROM files WHERE "
                       "lat IS NOT NULL AND lng IS NOT NULL)"),
        sqlArgs(c.clock->epochMs()));
    co_return QStringList{
        QStringLiteral("[MIGRATION] geotag_sync_bump_v1: uploaded_at aggiornato per file georeferenziati")};
}

QCoro::Task<QStringList> zeroGpsToNullWork(MigrationContext c)
{
    // Both values must be zero: a point on the equator such as lat 0, lng 9 is kept. Rows already
    // NULL do not match, so the statement can be repeated.
    co_await executeSql(db(c), QStringLiteral("UPDATE files SET lat = NULL, lng = NULL WHERE lat = 0 AND lng = 0"));
    co_return QStringList{QStringLiteral("[MIGRATION] zero_gps_to_null_v1: GPS 0,0 azzerati")};
}

// Picks a new created_at for each file in order of preference: the date in its name, then for
// videos the date read from the file on disk, and last a fixed date if the stored one is
// implausible. Changes are gathered first and written together at the end.
QCoro::Task<QStringList> createdAtFromNamesWork(MigrationContext c)
{
    // Eight digits, a separator and six digits, as in "IMG_20210304_101112". The leading group
    // demands the start of the name or a non-digit, so the tail of a longer digit run is not taken
    // for a date.
    static const QRegularExpression compactStamp(QStringLiteral("(?:^|[^0-9])\\d{8}[_\\-]\\d{6}"));
    // The spelled-out form, as in "2021-03-04 10-11-12", with an underscore, dash, T or space
    // between date and time.
    static const QRegularExpression dashedStamp(QStringLiteral("\\d{4}-\\d{2}-\\d{2}[_\\-T ]\\d{2}-\\d{2}-\\d{2}"));
    const qint64 now = c.clock->epochMs();
    const QDateTime nowLocal = QDateTime::fromMSecsSinceEpoch(now);
    // 7'776'000'000 ms is 90 days of 86'400'000 ms; a later created_at counts as recent in the
    // fallback test below.
    const qint64 cutoff = now - 7'776'000'000LL;
    // Midnight on 1 January 2000 in local time, given to files whose stored date cannot be
    // believed.
    const qint64 fallback = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();

    // One row per file that has a created_at. The subselects give NULL when no copy qualifies,
    // which is why their columns are read as optional; without a path the location stays unset and
    // the video lookup is skipped.
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(db(c),
        QStringLiteral(
            "SELECT mf.id, mf.name, mf.created_at, mf.media_type, (SELECT fc.path FROM copies fc LEFT JOIN volumes v "
            "ON "
            "v.id = fc.volume_id WHERE fc.file_id = mf.id AND fc.path != '' AND fc.volume_id IS NOT NULL LIMIT 1) as "
            "path, "
            "(SELECT v.scan_from FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.file_id = mf.id "
            "AND "
            "fc.path != '' AND fc.path NOT LIKE '/sdcard/%' AND fc.path NOT LIKE '/storage/%' LIMIT 1) as scan_from, "
            "(SELECT v.root_path FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.file_id = mf.id "
            "AND "
            "fc.path != '' AND fc.path NOT LIKE '/sdcard/%' AND fc.path NOT LIKE '/storage/%' LIMIT 1) as root_path, "
            "(SELECT fc.volume_id FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id WHERE fc.file_id = mf.id "
            "AND "
            "fc.path != '' AND fc.path NOT LIKE '/sdcard/%' AND fc.path NOT LIKE '/storage/%' LIMIT 1) as vol_id FROM "
            "files mf WHERE mf.created_at IS NOT NULL")));

    std::vector<std::pair<qint64, qint64>> changes; // (id, new created_at)
    for (const ResultRow &row : rows) {
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        const QString name = readOptionalColumn<QString>(row, QStringLiteral("name")).value_or(QString());
        const qint64 createdAt = readColumn<qint64>(row, QStringLiteral("created_at"));
        const std::optional<QString> mediaType = readOptionalColumn<QString>(row, QStringLiteral("media_type"));
        const std::optional<QString> path = readOptionalColumn<QString>(row, QStringLiteral("path"));
        std::optional<QString> location;
        if (path)
            location = absoluteCopyPath(*path, readOptionalColumn<QString>(row, QStringLiteral("scan_from")),
                readOptionalColumn<QString>(row, QStringLiteral("root_path")),
                readOptionalColumn<qint64>(row, QStringLiteral("vol_id")), *c.volumeRoots);

        // A date in the name settles the matter even when it equals the stored one: the continue
        // keeps such a file away from the video lookup and the fallback.
        if (const std::optional<QDateTime> nameDate = dateFromFileName(name, nowLocal)) {
            if (nameDate->toMSecsSinceEpoch() != createdAt)
                changes.emplace_back(id, nameDate->toMSecsSinceEpoch());
            continue;
        }
        // The type is compared as text because this step runs before the one that turns media_type
        // into integers; swapping the two would leave no row matching "video" here. The file must
        // also exist now, so videos on a volume that is not attached go on to the test below.
        if (mediaType == QStringLiteral("video") && location && !location->isEmpty() && QFileInfo::exists(*location)) {
            const std::optional<QDateTime> videoDate = co_await videoCreationDate(*location);
            if (videoDate && videoDate->toMSecsSinceEpoch() != createdAt) {
                changes.emplace_back(id, videoDate->toMSecsSinceEpoch());
                continue;
            }
        }
        // Reached when the name gave no date and no differing video date was found. A date in the
        // future is replaced in any case; a recent one only if the name looks stamped. With now at
        // 1 June 2024 the cutoff is 3 March: a stamped file dated 20 May gets the fallback, one
        // dated January keeps its date.
        const bool stampInName = compactStamp.match(name).hasMatch() || dashedStamp.match(name).hasMatch();
        if (createdAt > now || (stampInName && createdAt > cutoff))
            changes.emplace_back(id, fallback);
    }

    if (!changes.empty()) {
        // The list is copied into the callable, so it does not depend on this frame's variables.
        // One prepared statement serves the whole list inside a single transaction, so a failure
        // does not leave half of the dates changed.
        QCoro::Task<> write = runBulkTransaction<void>(db(c), [changes](SqliteConnection &connection) {
            auto update = connection.prepare(QStringLiteral("UPDATE files SET created_at = ? WHERE id = ?"));
            for (const auto &[id, time] : changes)
                update->run({time, id});
        });
        co_await std::move(write);
    }
    co_return QStringList{QStringLiteral("[MIGRATION] fix_created_at_pc_v4: corretti %1 record su %2")
                              .arg(changes.size())
                              .arg(rows.size())};
}

QCoro::Task<QStringList> mediaTypeToIntWork(MigrationContext c)
{
    // The typeof test looks at the value stored in each row, so integers already there are not
    // touched and would not fall into the ELSE branch. Text outside the list becomes 4; "document"
    // and "pdf" both become 3, the number the phantom document step filters on.
    co_await executeSql(db(c),
        QStringLiteral("UPDATE files SET media_type = CASE WHEN media_type = 'photo' THEN 0 WHEN media_type = "
                       "'image' THEN 0 WHEN media_type = 'video' THEN 1 WHEN media_type = 'audio' THEN 2 WHEN "
                       "media_type = 'document' THEN 3 WHEN media_type = 'pdf' THEN 3 ELSE 4 END WHERE "
                       "typeof(media_type) = 'text'"));
    co_return QStringList{QStringLiteral("[MIGRATION] media_type_to_int_v1: valori stringa convertiti a INTEGER")};
}

QCoro::Task<QStringList> phoneCopiesMissingWork(MigrationContext c)
{
    // Counted before the update, because afterwards the same condition would no longer find the
    // rows just changed from status 2 to 1.
    const std::optional<ResultRow> row = co_await selectFirstOrNull(
        customSelect(db(c), QStringLiteral("SELECT COUNT(*) as c FROM copies WHERE volume_id IS NULL AND status = 2")));
    const qint64 count = row ? readColumn<qint64>(*row, QStringLiteral("c")) : 0;
    co_await executeSql(db(c), QStringLiteral("UPDATE copies SET status = 1 WHERE volume_id IS NULL AND status = 2"));
    co_return QStringList{
        QStringLiteral("[MIGRATION] fix_phone_copies_missing: corrette %1 copie telefono").arg(count)};
}

// Drops a copy recorded under another device when "pc_local" holds the same file at the same path
// on the same volume. The "pc_local" row is the one that survives; copies without a volume are not
// considered.
QCoro::Task<QStringList> dedupeScanVsPcLocalWork(MigrationContext c)
{
    const QString count = QStringLiteral("SELECT COUNT(*) AS c FROM copies");
    const qint64 before = readColumn<qint64>(co_await firstRowOf(customSelect(db(c), count)), QStringLiteral("c"));
    co_await executeSql(db(c),
        QStringLiteral("DELETE FROM copies WHERE device_id != 'pc_local' AND volume_id IS NOT NULL AND EXISTS "
                       "(SELECT 1 FROM copies p WHERE p.device_id = 'pc_local' AND p.file_id = copies.file_id "
                       "AND p.volume_id = copies.volume_id AND p.path = copies.path)"));
    const qint64 after = readColumn<qint64>(co_await firstRowOf(customSelect(db(c), count)), QStringLiteral("c"));
    co_return QStringList{
        QStringLiteral("[MIGRATION] dedupe_scan_vs_pc_local: rimosse %1 posizioni doppie").arg(before - after)};
}

// For backup volumes whose scan_from differs from backup_path, cuts the backup folder off the
// front of the copies' paths and then makes scan_from equal to backup_path. Both changes belong
// together: the shortened paths are relative to the new scan_from.
QCoro::Task<QStringList> backupOnlyPathMismatchWork(MigrationContext c)
{
    // The whole step is one transaction on the worker.
    QCoro::Task<QStringList> step = runBulkTransaction<QStringList>(db(c), [](SqliteConnection &connection) {
        QStringList out;
        // A volume already realigned has scan_from equal to backup_path and is not selected again,
        // so a second run would not shorten its paths twice.
        const auto volumes = connection.select(QStringLiteral(
            "SELECT id, scan_from, backup_path FROM volumes WHERE is_backup = 1 AND backup_path IS NOT NULL AND "
            "backup_path != '' AND (scan_from IS NULL OR scan_from != backup_path)"));
        for (const ResultRow &volume : volumes) {
            const qint64 volumeId = readColumn<qint64>(volume, u"id");
            const QString backupPath = readColumn<QString>(volume, u"backup_path");
            // Brought to the form the copy paths are compared in: "/Backup/Foto" or "\Backup\Foto"
            // both become "Backup/Foto". Only one leading slash is removed.
            QString prefix = backupPath;
            prefix.replace(QLatin1Char('\\'), QLatin1Char('/'));
            if (prefix.startsWith(QLatin1Char('/')))
                prefix.remove(0, 1);
            // A backup path that is just a slash leaves nothing to cut; the volume is skipped
            // whole and its scan_from stays as it is.
            if (prefix.isEmpty())
                continue;
            // The closing slash keeps "Backup/Foto" from matching "Backup/Foto2/a.jpg". Both sides
            // are lowered, so the comparison ignores case while the stored path keeps its own.
            const QString lowerPrefix = prefix.toLower() + QLatin1Char('/');
            const auto copies = connection.select(
                QStringLiteral("SELECT id, file_id, device_id, path FROM copies WHERE volume_id = ? AND path != ''"),
                {volumeId});
            int changed = 0;
            for (const ResultRow &copy : copies) {
                const QString path = readColumn<QString>(copy, u"path");
                if (!path.toLower().startsWith(lowerPrefix))
                    continue;
                const qint64 copyId = readColumn<qint64>(copy, u"id");
                // The extra 1 skips the slash after the prefix. With "Backup/Foto" (11 characters)
                // the path "backup/foto/2020/a.jpg" is cut from position 12 and becomes
                // "2020/a.jpg".
                const QString shortened = path.mid(prefix.size() + 1);
                // The short form may already be recorded for the same file and owner:
                // then the prefixed copy is the twin to drop.
                const auto twin = connection.select(
                    QStringLiteral(
                        "SELECT id FROM copies WHERE file_id = ? AND device_id = ? AND path = ? AND id != ?"),
                    {readColumn<qint64>(copy, u"file_id"), readColumn<QString>(copy, u"device_id"), shortened, copyId});
                // A dropped twin is not added to the changed count, so the logged "changed/total"
                // covers rewritten paths only.
                if (!twin.empty()) {
                    connection.execute(QStringLiteral("DELETE FROM copies WHERE id = ?"), {copyId});
                    continue;
                }
                // The status is reset to 0 together with the path, whatever it was before.
                connection.execute(
                    QStringLiteral("UPDATE copies SET path = ?, status = ? WHERE id = ?"), {shortened, 0, copyId});
                ++changed;
            }
            // Stores backup_path exactly as recorded, not the normalized prefix; otherwise the two
            // columns could still differ and the volume would be selected again.
            connection.execute(QStringLiteral("UPDATE volumes SET scan_from = ? WHERE id = ?"), {backupPath, volumeId});
            out.append(QStringLiteral("[MIGRATION] fix_backup_only_path_mismatch: volume %1, %2/%3 path corretti, "
                                      "scan_from riallineato")
                           .arg(volumeId)
                           .arg(changed)
                           .arg(copies.size()));
        }
        return out;
    });
    co_return co_await std::move(step);
}

// Keeps the copy with the lowest id for each file, path and volume: of ids 4, 9 and 12 only 4
// remains. Copies with an empty path are left out of both the delete and the grouping.
QCoro::Task<QStringList> cleanupDuplicateVolumeCopiesWork(MigrationContext c)
{
    // Copies without a volume (two phones holding the same path) are not duplicates.
    return countedDelete(std::move(c),
        QStringLiteral("DELETE FROM copies WHERE path != '' AND volume_id IS NOT NULL AND id NOT IN "
                       "(SELECT MIN(id) FROM copies WHERE path != '' AND volume_id IS NOT NULL GROUP BY "
                       "file_id, path, volume_id)"),
        [](qint64 removed, qint64 before, qint64 after) {
            return QStringLiteral("[MIGRATION] cleanup_dup_vol_copies_v1: rimosse %1 copie duplicate "
                                  "(%2 → %3)")
                .arg(removed)
                .arg(before)
                .arg(after);
        });
}

// Turns copy paths that begin with a drive letter into paths relative to their volume's scan_from,
// one statement per copy, and drops a copy whose short form is already recorded.
QCoro::Task<QStringList> fixAbsoluteBackupPathsWork(MigrationContext c)
{
    // SQLite's LIKE has no escape character unless one is declared, so the pattern means any one
    // character, a colon, a literal backslash and then anything, such as "D:\Foto\a.jpg".
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(db(c),
        QStringLiteral("SELECT fc.id as cid, fc.path, v.scan_from FROM copies fc JOIN volumes v ON v.id = "
                       "fc.volume_id WHERE fc.volume_id IS NOT NULL AND fc.path LIKE '_:\\%'")));
    int corrected = 0;
    int removed = 0;
    for (const ResultRow &row : rows) {
        const std::optional<QString> scanFrom = readOptionalColumn<QString>(row, QStringLiteral("scan_from"));
        // Without a scan_from there is no folder to make the path relative to, so the copy keeps
        // its absolute path.
        if (!scanFrom || scanFrom->isEmpty())
            continue;
        const qint64 copyId = readColumn<qint64>(row, QStringLiteral("cid"));
        const QString newPath
            = relativeToRootFromWindowsPath(readColumn<QString>(row, QStringLiteral("path")), *scanFrom);
        bool collided = false;
        // The mask below keeps the low byte, which is SQLite's primary result code: an extended
        // code such as 2067 (unique constraint) gives 19, SQLITE_CONSTRAINT. Other errors leave
        // the function, and the step stays unmarked.
        try {
            co_await executeSql(
                db(c), QStringLiteral("UPDATE copies SET path = ? WHERE id = ?"), sqlArgs(newPath, copyId));
            ++corrected;
        } catch (const CatalogueError &error) {
            // Only a clash with the unique key means the short form is already
            // recorded; any other failure must not cost the copy its row.
            if ((error.sqliteCode() & 0xff) != SQLITE_CONSTRAINT)
                throw;
            // Only noted here, since C++ does not allow co_await inside a catch block; the delete
            // follows after it.
            collided = true;
        }
        if (collided) {
            co_await executeSql(db(c), QStringLiteral("DELETE FROM copies WHERE id = ?"), sqlArgs(copyId));
            ++removed;
        }
    }
    co_return QStringList{
        QStringLiteral("[MIGRATION] fix_abs_backup_paths_v1: corretti %1, rimossi %2 doppioni path assoluti")
            .arg(corrected)
            .arg(removed)};
}

// Removes copies that have neither a path nor a volume, apart from those of "pc_local" and of
// device ids starting with a digit. Ids of that kind also arise in migrateDedupeVolumes, which
// uses a volume's number as owner when it finds no other.
QCoro::Task<QStringList> removePhantomPhoneCopiesWork(MigrationContext c)
{
    // A copy on a volume keeps its row even with an empty path: only copies without a
    // volume can be phantom phone copies.
    return countedDelete(std::move(c),
        QStringLiteral("DELETE FROM copies WHERE path = '' AND volume_id IS NULL AND device_id != "
                       "'pc_local' AND device_id NOT GLOB '[0-9]*'"),
        [](qint64 removed, qint64, qint64) {
            return QStringLiteral("[MIGRATION] rm_phantom_phone_copies_v1: rimosse %1 copie \"telefono\" "
                                  "fantasma (path vuoto)")
                .arg(removed);
        });
}

// Removes volume-less copies of documents (media_type 3) that belong to neither "pc_local",
// "ICLOUD" nor a device id starting with a digit. The EXISTS test demands another copy of the same
// file on a volume, so no file loses its last copy here.
QCoro::Task<QStringList> removePhantomPhoneDocCopiesWork(MigrationContext c)
{
    return countedDelete(std::move(c),
        QStringLiteral(
            "DELETE FROM copies WHERE id IN (SELECT c.id FROM copies c JOIN files f ON f.id = c.file_id WHERE "
            "c.volume_id IS NULL AND c.device_id != 'pc_local' AND c.device_id != 'ICLOUD' AND c.device_id NOT "
            "GLOB '[0-9]*' AND f.media_type = 3 AND EXISTS (SELECT 1 FROM copies c2 WHERE c2.file_id = "
            "c.file_id AND c2.volume_id IS NOT NULL))"),
        [](qint64 removed, qint64, qint64) {
            return QStringLiteral(
                "[MIGRATION] rm_phantom_phone_doc_copies_v1: rimosse %1 copie \"telefono\" fantasma di "
                "documenti")
                .arg(removed);
        });
}

// How a marked step's own failure ends: the group ends with it, or it is logged and the
// step stays unmarked, so it runs again at the next start.
enum class OnFailure {
    // The exception is thrown on to the group, whose remaining steps then do not run.
    EndsGroup,
    // This and LoggedAsSkip behave the same and differ only in the word logged, "errore" or
    // "skip".
    LoggedAsError,
    LoggedAsSkip
};

// A step done once, remembered by a flag in the settings. The work answers the lines
// logged once the flag is set.
struct MarkedStep {
    // Serves both as the settings key of the flag and as the key by which runMarkedStep finds the
    // row.
    QString marker;
    QString name; // as its failure line names it
    OnFailure onFailure;
    // Takes the context by value, so a suspended coroutine works on its own copy instead of a
    // reference into its caller.
    QCoro::Task<QStringList> (*work)(MigrationContext c);
};

// Built once and kept for the life of the program, so runMarkedStep may hold a reference to a row
// across its suspensions. The order of rows has no effect on the order of execution, which the two
// group functions decide. A new marked step needs a row here and a call in one of them.
const std::vector<MarkedStep> &markedSteps()
{
    static const std::vector<MarkedStep> table = {
        {key::geotagSyncBump, key::geotagSyncBump, OnFailure::LoggedAsSkip, &geotagSyncBumpWork},
        {key::zeroGpsToNull, key::zeroGpsToNull, OnFailure::EndsGroup, &zeroGpsToNullWork},
        {key::fixCreatedAt, key::fixCreatedAt, OnFailure::EndsGroup, &createdAtFromNamesWork},
        {key::mediaTypeToInt, key::mediaTypeToInt, OnFailure::EndsGroup, &mediaTypeToIntWork},
        {key::fixPhoneCopiesMissing, key::fixPhoneCopiesMissing, OnFailure::EndsGroup, &phoneCopiesMissingWork},
        {key::dedupeScanVsPcLocal, key::dedupeScanVsPcLocal, OnFailure::EndsGroup, &dedupeScanVsPcLocalWork},
        {key::fixBackupOnlyPathMismatch, QStringLiteral("fix_backup_only_path_mismatch"), OnFailure::LoggedAsError,
            &backupOnlyPathMismatchWork},
        {key::cleanupDupVolCopies, key::cleanupDupVolCopies, OnFailure::LoggedAsError,
            &cleanupDuplicateVolumeCopiesWork},
        {key::fixAbsBackupPaths, key::fixAbsBackupPaths, OnFailure::LoggedAsError, &fixAbsoluteBackupPathsWork},
        {key::rmPhantomPhoneCopies, key::rmPhantomPhoneCopies, OnFailure::LoggedAsError, &removePhantomPhoneCopiesWork},
        {key::rmPhantomPhoneDocCopies, key::rmPhantomPhoneDocCopies, OnFailure::LoggedAsError,
            &removePhantomPhoneDocCopiesWork},
    };
    return table;
}

// The frame of every marked step: nothing once its flag is set; else the work, the
// flag, then the work's lines.
QCoro::Task<> runMarkedStep(MigrationContext c, QString marker)
{
    const std::vector<MarkedStep> &table = markedSteps();
    const auto row
        = std::find_if(table.begin(), table.end(), [&marker](const MarkedStep &s) { return s.marker == marker; });
    // The marker must have a row in the table; a missing one is a programming error and not a
    // state to recover from.
    Q_ASSERT(row != table.end());
    const MarkedStep &step = *row;
    // Read outside the try block: a failure to read the flag goes to the caller whatever the
    // step's failure rule says.
    const bool done = co_await flagIsSet(c, step.marker);
    if (done)
        co_return;
    QStringList lines;
    std::exception_ptr failure;
    try {
        QCoro::Task<QStringList> work = step.work(c);
        lines = co_await std::move(work);
        // The flag is set only after the work has succeeded, as a separate write. If the program
        // ends between the two, the work runs again at the next start, so work functions must
        // tolerate a repeat.
        co_await setFlag(c, step.marker);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (step.onFailure == OnFailure::EndsGroup)
            std::rethrow_exception(failure);
        const QString outcome
            = step.onFailure == OnFailure::LoggedAsSkip ? QStringLiteral("skip") : QStringLiteral("errore");
        c.log(QStringLiteral("[MIGRATION] %1: %2 (%3)").arg(step.name, outcome, describeException(failure)));
        co_return;
    }
    // Reached only with the flag stored. If storing it fails, the step counts as failed and these
    // lines are not logged, even though the work itself was done.
    for (const QString &line : lines)
        c.log(line);
}

} // namespace

// Only the support folder is copied into the context. The database, the settings and the volume
// roots are kept as pointers, so the arguments must outlive all copies of the context.
MigrationContext makeMigrationContext(CatalogueDatabase &database, const SettingsStore &settings,
    const QString &supportFolder, const VolumeRootMap &volumeRoots)
{
    MigrationContext c;
    c.database = &database;
    c.settings = &settings;
    c.supportFolder = supportFolder;
    c.volumeRoots = &volumeRoots;
    c.log = [](const QString &line) { log(line); };
    c.clock = &clock();
    return c;
}

// 1
QCoro::Task<> migrateHashVersion(MigrationContext c)
{
    // The value is compared, not just its presence: a missing version or any other one leads to
    // the wipe.
    const std::optional<QString> version = co_await c.settings->getLocalSetting(db(c), key::hashVersion);
    if (version == key::hashVersionCurrent)
        co_return;
    c.log(QStringLiteral("[MIGRATION] hash_v→3: svuoto files, copies, tags"));
    // The marker commits with the deletes: a crash between them cannot empty twice.
    QCoro::Task<> wipe = runInTransaction(db(c), [settings = c.settings](TransactionHandle &tx) -> QCoro::Task<> {
        co_await executeSql(tx, QStringLiteral("DELETE FROM tags"));
        // Copies refer to files through file_id, so they are deleted before the files.
        co_await executeSql(tx, QStringLiteral("DELETE FROM copies"));
        co_await executeSql(tx, QStringLiteral("DELETE FROM files"));
        co_await settings->setLocalSetting(tx, key::hashVersion, key::hashVersionCurrent);
    });
    co_await std::move(wipe);
    c.log(QStringLiteral("[MIGRATION] completata"));
}

// 2
QCoro::Task<> migrateGeotagSyncBump(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::geotagSyncBump);
}

// 3
QCoro::Task<> migrateZeroGpsToNull(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::zeroGpsToNull);
}

// 4
QCoro::Task<> migrateCreatedAtFromNames(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::fixCreatedAt);
}

// 5
QCoro::Task<> migrateMediaTypeToInt(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::mediaTypeToInt);
}

// 6
QCoro::Task<> migratePhoneCopiesMissing(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::fixPhoneCopiesMissing);
}

// 7
QCoro::Task<> migrateDedupeScanVsPcLocal(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::dedupeScanVsPcLocal);
}

// 8
QCoro::Task<> migrateBackupOnlyPathMismatch(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::fixBackupOnlyPathMismatch);
}

// 9
QCoro::Task<> migrateStripDriveLetters(MigrationContext c)
{
    // Here any stored value means done, unlike the marked steps, which read a boolean.
    const std::optional<QString> done = co_await c.settings->getLocalSetting(db(c), key::stripDriveLetters);
    if (done)
        co_return;
    c.log(QStringLiteral("[MIGRATION] strip_drive_letters: rimuovo lettere drive da volumes..."));
    std::exception_ptr failure;
    try {
        const std::vector<Volume> volumes = co_await selectFrom(db(c), c.database->volumes()).selectAllRows();
        for (const Volume &v : volumes) {
            const QString root = stripVolumeRoot(v.rootPath);
            // A missing path stays missing and is not turned into an empty one, so the comparison
            // below sees no change for it.
            const std::optional<QString> scan = v.scanFrom ? std::optional(stripVolumeRoot(*v.scanFrom)) : std::nullopt;
            const std::optional<QString> backup
                = v.backupPath ? std::optional(stripVolumeRoot(*v.backupPath)) : std::nullopt;
            // A volume with nothing to strip is neither written nor logged. As the volumes are
            // updated one at a time, this also lets a repeat after a failure pass over those that
            // need no more change.
            if (root == v.rootPath && scan == v.scanFrom && backup == v.backupPath)
                continue;
            VolumesCompanion change;
            change.rootPath = root;
            change.scanFrom = scan;
            change.backupPath = backup;
            co_await updateTable(db(c), c.database->volumes()).addCondition(volumeIdIs(v.id)).updateRows(change);
            c.log(QStringLiteral("[MIGRATION] strip_dl: %1 → root=\"%2\" scan=\"%3\" bkup=\"%4\"")
                      .arg(v.label, root, scan.value_or(QStringLiteral("null")),
                          backup.value_or(QStringLiteral("null"))));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Not marked: the volumes left as they were are tried again at the next start.
        c.log(QStringLiteral("[MIGRATION] strip_dl errore: %1").arg(describeException(failure)));
        co_return;
    }
    // Reached only when the whole list went through, since one failed volume ends the loop and
    // returns above.
    co_await c.settings->setLocalSetting(db(c), key::stripDriveLetters, QStringLiteral("1"));
    c.log(QStringLiteral("[MIGRATION] strip_drive_letters completata"));
}

// 10
QCoro::Task<> migrateUnifyCVolumes(MigrationContext c)
{
    // This step is remembered by a file in the support folder, not by a setting in the database.
    const QString flagPath = QDir(c.supportFolder).filePath(kUnifiedCVolumesFlag);
    if (QFileInfo::exists(flagPath))
        co_return;
    // Creates the folder first, as opening a file does not. A failed open or a short write (fewer
    // than the 2 bytes of "ok") throws, and the catch block below turns that into a log line.
    const auto writeFlag = [&flagPath] {
        QDir().mkpath(QFileInfo(flagPath).absolutePath());
        QFile file(flagPath);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("ok") != 2)
            throw CatalogueError(QStringLiteral("impossibile scrivere %1").arg(flagPath));
    };
    std::exception_ptr failure;
    try {
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        // With no home folder the volumes cannot be matched. The flag is not written, so the step
        // tries again at the next start.
        if (home.isEmpty())
            co_return;
        std::vector<SqlVariable> args;
        // With a home of "/Users/me" the pattern is "/Users/me/%": folders below the home folder
        // match, the home folder itself does not.
        args.push_back(SqlVariable::withString(home + QStringLiteral("/%")));
        CustomSelect select = customSelect(db(c),
            QStringLiteral("SELECT * FROM volumes WHERE root_path = 'C:\\' AND scan_from LIKE ? AND is_backup = 0"),
            std::move(args));
        const std::vector<ResultRow> rows = co_await selectRows(std::move(select));
        // With no volume or just one there is nothing to merge, and that too counts as done.
        if (rows.size() < 2) {
            writeFlag();
            co_return;
        }
        c.log(QStringLiteral("[Migration] Unificazione %1 volumi C: interni...").arg(rows.size()));
        const QString master = readColumn<QString>(rows.front(), QStringLiteral("id"));
        for (size_t i = 1; i < rows.size(); ++i) {
            const qint64 other = readColumn<qint64>(rows[i], QStringLiteral("id"));
            // The copies move to the kept volume before the other volume's row goes, so that they
            // do not point at a deleted volume.
            co_await executeSql(
                db(c), QStringLiteral("UPDATE copies SET volume_id = ? WHERE volume_id = ?"), sqlArgs(master, other));
            co_await executeSql(db(c), QStringLiteral("DELETE FROM volumes WHERE id = ?"), sqlArgs(other));
        }
        // The kept volume now starts at the home folder itself, so the LIKE pattern above no
        // longer matches it. If writing the flag fails after this, the next run finds fewer than
        // two volumes and only writes the flag.
        co_await executeSql(db(c),
            QStringLiteral("UPDATE volumes SET label = 'C: (Immagini, Video, Musica, Documenti)', "
                           "scan_from = ? WHERE id = ?"),
            sqlArgs(home, master));
        c.log(QStringLiteral("[Migration] Unificazione completata. Master=%1").arg(master));
        writeFlag();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        c.log(QStringLiteral("[Migration] Unificazione volumi C: errore (%1)").arg(describeException(failure)));
}

// 11
QCoro::Task<> migrateDedupeVolumes(MigrationContext c)
{
    // There is no marker for this step: it looks for duplicates each time it is called. Volumes
    // with the same serial number and scan_from are merged into the one scanned last.
    std::exception_ptr failure;
    try {
        const std::vector<Volume> volumes = co_await selectFrom(db(c), c.database->volumes()).selectAllRows();
        // The map sorts by key, so this list keeps the groups in the order in which the volumes
        // were read.
        std::vector<QString> order;
        std::map<QString, std::vector<Volume>> groups;
        for (const Volume &v : volumes) {
            // A volume without a scan_from cannot be compared and is left alone.
            if (!v.scanFrom)
                continue;
            // Serial "AB12" and folder "Foto" give "AB12|Foto"; without a serial the key is
            // "|Foto".
            const QString groupKey = v.serialNumber.value_or(QString()) + QLatin1Char('|') + *v.scanFrom;
            if (!groups.count(groupKey))
                order.push_back(groupKey);
            groups[groupKey].push_back(v);
        }
        for (const QString &groupKey : order) {
            std::vector<Volume> group = groups[groupKey];
            if (group.size() < 2)
                continue;
            // Without a serial only a folder of the system disk identifies the volume:
            // same-named folders on two external disks are different volumes.
            if (group.front().serialNumber.value_or(QString()).isEmpty() && !isAbsoluteMacPath(*group.front().scanFrom))
                continue;
            // The latest scan comes first, and a volume never scanned counts as 0: scans at 300,
            // none and 500 are ordered 500, 300, none, and the first becomes the master. The
            // stable sort keeps the read order for equal times.
            std::stable_sort(group.begin(), group.end(),
                [](const Volume &a, const Volume &b) { return a.lastScanned.value_or(0) > b.lastScanned.value_or(0); });
            const Volume master = group.front();
            const std::vector<Volume> duplicates(group.begin() + 1, group.end());
            // Each group has its own transaction. If one fails, the groups merged before it stay
            // merged, and the loop ends because the try block surrounds it. The context can be
            // captured by reference since this frame waits for the transaction to finish.
            QCoro::Task<> merge
                = runInTransaction(db(c), [master, duplicates, &c](TransactionHandle &tx) -> QCoro::Task<> {
                      for (const Volume &duplicate : duplicates) {
                          std::vector<SqlVariable> args;
                          args.push_back(SqlVariable::withInt(master.id));
                          CustomSelect select = customSelect(tx,
                              QStringLiteral(
                                  "SELECT device_id FROM copies WHERE volume_id = ? AND device_id != '' LIMIT 1"),
                              std::move(args));
                          const std::optional<ResultRow> ownerRow = co_await selectFirstOrNull(std::move(select));
                          // Moved copies take the device id already used by the master's copies;
                          // if it has none with a device id, the master's own number stands in as
                          // text.
                          const QString owner = ownerRow ? readColumn<QString>(*ownerRow, QStringLiteral("device_id"))
                                                         : QString::number(master.id);
                          // First goes what the master already holds, matched by file and path
                          // without regard to the device id. The move below changes that id, so
                          // copies that differ only in their owner would otherwise end up as two
                          // rows on the master.
                          co_await executeSql(tx,
                              QStringLiteral("DELETE FROM copies WHERE volume_id = ? AND EXISTS (SELECT 1 FROM "
                                             "copies c2 WHERE c2.volume_id = ? AND c2.file_id = copies.file_id "
                                             "AND c2.path = copies.path)"),
                              sqlArgs(duplicate.id, master.id));
                          // A moved copy that would collide with one the owner already has is
                          // left behind and dropped with the duplicate's leftovers.
                          co_await executeSql(tx,
                              QStringLiteral("UPDATE OR IGNORE copies SET volume_id = ?, device_id = ? WHERE "
                                             "volume_id = ?"),
                              sqlArgs(master.id, owner, duplicate.id));
                          co_await executeSql(
                              tx, QStringLiteral("DELETE FROM copies WHERE volume_id = ?"), sqlArgs(duplicate.id));
                          // The volume row is deleted last, when none of its copies are left to
                          // refer to it.
                          co_await deleteFrom(tx, c.database->volumes())
                              .addCondition(volumeIdIs(duplicate.id))
                              .deleteRows();
                      }
                  });
            co_await std::move(merge);
            // Logged only after the transaction has been awaited, so a failed merge is not
            // reported as a removal.
            for (const Volume &duplicate : duplicates)
                c.log(QStringLiteral("Dedup volumi: rimosso %1 (%2)").arg(duplicate.label).arg(duplicate.id));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        c.log(QStringLiteral("Dedup volumi error: %1").arg(describeException(failure)));
}

// 12
QCoro::Task<> migrateCleanupDuplicateVolumeCopies(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::cleanupDupVolCopies);
}

// 13
QCoro::Task<> migrateFixAbsoluteBackupPaths(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::fixAbsBackupPaths);
}

// 14
QCoro::Task<> migrateRemovePhantomPhoneCopies(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::rmPhantomPhoneCopies);
}

// 15
QCoro::Task<> migrateRemovePhantomPhoneDocCopies(MigrationContext c)
{
    return runMarkedStep(std::move(c), key::rmPhantomPhoneDocCopies);
}

// Runs without a marker and drops the number that the merge returns. A failure is logged and not
// passed on, so it does not keep the continuation in chainThen from running.
QCoro::Task<> migrateMergeOverlappingVolumes(MigrationContext c)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<int> merging = mergeOverlappingVolumes(*c.database, c.log);
        co_await std::move(merging);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        c.log(QStringLiteral("[Volume] Unione volumi sovrapposti non riuscita: %1").arg(describeException(failure)));
}

// The order matters: the hash step comes first because it may empty the tables the others work on,
// and the dates are repaired while media_type is still text. An exception from one step leaves the
// later ones undone; since their flags are not set, they are tried at the next start.
QCoro::Task<> runFirstMigrationGroup(MigrationContext c)
{
    co_await migrateHashVersion(c);
    co_await migrateGeotagSyncBump(c);
    co_await migrateZeroGpsToNull(c);
    co_await migrateCreatedAtFromNames(c);
    co_await migrateMediaTypeToInt(c);
    co_await migratePhoneCopiesMissing(c);
    co_await migrateDedupeScanVsPcLocal(c);
    co_await migrateBackupOnlyPathMismatch(c);
}

// Volumes are merged before duplicate copies are removed, so copies brought together on one volume
// by the first two steps are seen by the third. Failures in the work of these steps are logged
// inside them, and the chain goes on to the next.
QCoro::Task<> runMigrationChain(MigrationContext c)
{
    co_await migrateUnifyCVolumes(c);
    co_await migrateDedupeVolumes(c);
    co_await migrateCleanupDuplicateVolumeCopies(c);
    co_await migrateFixAbsoluteBackupPaths(c);
    co_await migrateRemovePhantomPhoneCopies(c);
    co_await migrateRemovePhantomPhoneDocCopies(c);
    co_await migrateMergeOverlappingVolumes(c);
}

namespace {
// Runs the continuation only once the whole chain has ended; an empty one is allowed. An exception
// that leaves the chain skips it.
QCoro::Task<> chainThen(MigrationContext c, std::function<QCoro::Task<>()> next)
{
    co_await runMigrationChain(c);
    if (next)
        co_await next();
}
} // namespace

// Returns once the drive letters are handled, while the chain goes on by itself. A caller that
// needs the merged volumes must put that work in the continuation and not after awaiting this
// function.
QCoro::Task<> runSecondMigrationGroup(MigrationContext c, std::function<QCoro::Task<>()> next)
{
    co_await migrateStripDriveLetters(c);
    runDetached(chainThen(c, std::move(next)));
}

} // namespace corvanta
