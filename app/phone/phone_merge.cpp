// The phone's catalogue merge: its deletions everywhere, the one transaction that
// brings files, phone copies and tags into line, and the album moves after it.
#include "phone/phone_merge.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

#include <QtConcurrent/QtConcurrentRun>
#include <malloc.h>
#include <qcoro/qcorofuture.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/settings_store.h"
#include "catalogue/sqlite_connection.h"
#include "core/log_service.h"
#include "phone/api_router.h"
#include "phone/merge_host.h"
#include "phone/merge_reply.h"
#include "phone/phone_destinations.h"
#include "phone/phone_host.h"
#include "phone/phone_media_host.h"
#include "phone/phone_part.h"
#include "platform/clock.h"
#include "safety/copy_removal.h"
#include "safety/verified_copy.h"
#include "volumes/capture_dates.h"
#include "volumes/media_kinds.h"
#include "volumes/safe_write.h"

namespace corvanta {

namespace {

using Json = nlohmann::ordered_json;

// Each hash takes one bound variable and the device one more, so a full batch binds 501, below
// SQLite's traditional limit of 999 per statement.
constexpr int kDeletedIdsBatch = 500;

// Returns shared ownership, so the catalogue outlives the caller's awaits even if the host lets go
// of it. The throw becomes the merge's error reply.
std::shared_ptr<CatalogueDatabase> catalogueOf(PhoneHost &host)
{
    std::shared_ptr<CatalogueDatabase> database = host.catalogueDatabase();
    if (!database)
        throw std::runtime_error("catalogue not open");
    return database;
}

std::vector<SqlVariable> variables(SqlArgs args)
{
    std::vector<SqlVariable> out;
    out.reserve(args.size());
    for (SqlValue &value : args)
        out.push_back(SqlVariable{SqlKind::Any, std::move(value)});
    return out;
}

// A count of 3 gives "?, ?, ?". Hashes are bound as values and do not enter the SQL text.
QString placeholders(qsizetype count)
{
    QString marks;
    marks.reserve(count * 3);
    for (qsizetype i = 0; i < count; ++i)
        marks += i == 0 ? QStringLiteral("?") : QStringLiteral(", ?");
    return marks;
}

// Works through the ids in slices: 1,200 of them run as 500, 500 and 200. An empty list does
// nothing.
void applyDeletedIds(SqliteConnection &db, const QStringList &ids, const QString &device)
{
    for (qsizetype start = 0; start < ids.size(); start += kDeletedIdsBatch) {
        const QStringList batch = ids.mid(start, kDeletedIdsBatch);
        const QString marks = placeholders(batch.size());
        SqlArgs copyArgs{device};
        SqlArgs fileArgs;
        for (const QString &hash : batch) {
            copyArgs.push_back(hash);
            fileArgs.push_back(hash);
        }
        // Only the phone's own copies: a volume whose owner text equals a phone's id
        // keeps its copies.
        db.prepare(QStringLiteral("DELETE FROM copies WHERE device_id = ? AND volume_id IS NULL AND file_id IN "
                                  "(SELECT id FROM files WHERE hash IN (")
              + marks + QStringLiteral("))"))
            ->run(copyArgs);
        // Must follow the delete of the copies, because it takes the files left with none. A file
        // that still has a copy on a volume or another phone keeps its row.
        db.prepare(QStringLiteral("DELETE FROM files WHERE hash IN (") + marks
              + QStringLiteral(") AND id NOT IN (SELECT file_id FROM copies)"))
            ->run(fileArgs);
    }
}

// A numeric code wins over a name. kindOf() follows the same precedence for the album folder.
qint64 mediaCodeOf(const PhoneIndexEntry &entry)
{
    if (entry.mediaCode)
        return *entry.mediaCode;
    return mediaTypeCode(entry.mediaName);
}

QString trimmedAlbum(const PhoneIndexEntry &entry)
{
    return entry.folder.trimmed();
}

} // namespace

// Opens no transaction and touches no file on disk: the caller wraps it, and the returned moves
// are carried out after the commit. File rows are written first because the copy and tag
// statements find their file by its hash.
std::vector<AlbumMove> applyPhoneIndexOn(
    SqliteConnection &db, const MergeRequest &request, const PhoneIndexContext &context)
{
    const QString &device = context.device;
    const qint64 now = context.now;
    // The index may come in several requests, and the cleaning waits for the last one. It runs
    // before this request's own files are written, so it does not see them.
    if (request.isLast) {
        // With the messaging apps scanned by choice, their copies are the user's to keep.
        if (context.purgeMessagingApps)
            db.execute(QStringLiteral("DELETE FROM copies WHERE path LIKE '%\\WhatsApp\\%' OR path LIKE '%/WhatsApp/%' "
                                      "OR path LIKE '%com.whatsapp%'"));
        // Has to come before the delete that follows, which removes the very rows it reads. OR
        // IGNORE keeps the existing entry of a hash already listed there. Files dropped by
        // applyDeletedIds afterwards get no entry from this pass.
        db.execute(QStringLiteral("INSERT OR IGNORE INTO vanished_file_hashes (hash, vanished_at) SELECT hash, ? "
                                  "FROM files WHERE id NOT IN (SELECT file_id FROM copies)"),
            {now});
        db.execute(QStringLiteral("DELETE FROM files WHERE id NOT IN (SELECT file_id FROM copies)"));
        applyDeletedIds(db, request.deletedIds, device);
    }

    const QDateTime nowTime = QDateTime::fromMSecsSinceEpoch(now);
    // Unknown values from the phone do not wipe known ones: a null position, a size or date of 0
    // and an empty description keep what is stored. With 2048 stored and 0 sent, the size stays
    // 2048. Name and media type are overwritten in any case.
    const std::shared_ptr<PreparedStatement> upsertFile = db.prepare(QStringLiteral(
        "INSERT INTO files (hash, name, size, created_at, lat, lng, media_type, description) VALUES (?, ?, ?, ?, ?, ?, "
        "?, ?) ON CONFLICT(hash) DO UPDATE SET lat = COALESCE(excluded.lat, lat), lng = COALESCE(excluded.lng, lng), "
        "name = excluded.name, size = COALESCE(NULLIF(excluded.size, 0), size), created_at = "
        "COALESCE(NULLIF(excluded.created_at, 0), created_at), media_type = excluded.media_type, description = "
        "COALESCE(NULLIF(excluded.description, ''), description)"));
    for (const PhoneIndexEntry &entry : request.files) {
        // A messaging-app entry gets no files row here. The copy and tag statements below select
        // the file by hash, so they add nothing where no row exists.
        if (isMessagingAppFolder(entry.path, entry.folder))
            continue;
        std::optional<qint64> created = entry.createdAt;
        // A date read from the file name takes precedence over the one the phone sent. With
        // neither, null is bound and a stored date survives.
        if (const std::optional<QDateTime> named = dateFromFileName(entry.name, nowTime))
            created = named->toMSecsSinceEpoch();
        upsertFile->run(
            {entry.id, entry.name, entry.size, created, entry.lat, entry.lng, mediaCodeOf(entry), entry.description});
    }

    // Only files whose album the computer may have to follow need their volume copies.
    QHash<QString, QStringList> pcPaths;
    // The query below reads the volume copies of the whole catalogue, so it is skipped when no
    // entry outside iCloud names an album.
    bool anyAlbum = false;
    for (const PhoneIndexEntry &entry : request.files)
        anyAlbum = anyAlbum || (!entry.icloud && !trimmedAlbum(entry).isEmpty());
    if (anyAlbum) {
        db.prepare(QStringLiteral("SELECT mf.hash, fc.path FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                                  "WHERE fc.volume_id IS NOT NULL AND fc.path != '' AND fc.status != 2"))
            ->visit({}, [&pcPaths](const RowCursor &row) {
                // The views are copied into QStrings inside the callback, as they point at the
                // current row's text.
                const std::string_view hash = row.text(0);
                const std::string_view path = row.text(1);
                pcPaths[QString::fromUtf8(hash.data(), qsizetype(hash.size()))].append(
                    QString::fromUtf8(path.data(), qsizetype(path.size())));
            });
    }

    // Used for iCloud entries: a photo the phone now reports as being in the cloud library stops
    // counting as stored on the phone itself.
    const std::shared_ptr<PreparedStatement> dropOwnCopy = db.prepare(
        QStringLiteral("DELETE FROM copies WHERE volume_id IS NULL AND device_id = ? AND file_id = (SELECT id FROM "
                       "files WHERE hash = ?)"));
    const std::shared_ptr<PreparedStatement> upsertCopy = db.prepare(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, uploaded_at) SELECT id, ?, ?, 1, ? FROM files WHERE "
        "hash = ? ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status, uploaded_at = "
        "excluded.uploaded_at"));
    const std::shared_ptr<PreparedStatement> dropOlderPaths = db.prepare(
        QStringLiteral("DELETE FROM copies WHERE volume_id IS NULL AND device_id = ? AND file_id = (SELECT id FROM "
                       "files WHERE hash = ?) AND path != ?"));
    qsizetype withPath = 0;
    bool anyIcloud = false;
    for (const PhoneIndexEntry &entry : request.files) {
        const QString path = normalizePhonePath(entry.path);
        // An entry without a path still had its files row written above. Its copies stay as they
        // are, since there is no new path to replace them with.
        if (path.isEmpty())
            continue;
        const QString owner = entry.icloud ? QStringLiteral("ICLOUD") : device;
        if (entry.icloud) {
            anyIcloud = true;
            dropOwnCopy->run({device, entry.id});
        }
        upsertCopy->run({owner, path, now, entry.id});
        // Leaves one path per owner and file. When a photo goes from "A/x.jpg" to "B/x.jpg", the
        // upsert adds the B row and this removes the A row. If one request lists the same hash
        // twice, the later path stays.
        dropOlderPaths->run({owner, entry.id, path});
        ++withPath;
    }
    log(QStringLiteral("[MERGE] copies telefono: %1 file, %2 con path").arg(request.files.size()).arg(withPath));
    // Gives the "ICLOUD" owner a display name in the settings, written when at least one iCloud
    // entry had a path.
    if (anyIcloud)
        db.prepare(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES (?, ?, ?)"))
            ->run({QStringLiteral("ICLOUD"), settingsKey::deviceName, QStringLiteral("iCloud Foto")});

    // A move is queued for a file that has volume copies, none of them in the phone's album. One
    // copy already there, on whichever volume, is enough to queue nothing. A file unknown to the
    // volumes has nothing to move.
    std::vector<AlbumMove> moves;
    for (const PhoneIndexEntry &entry : request.files) {
        if (entry.icloud)
            continue;
        const QString album = trimmedAlbum(entry);
        if (album.isEmpty())
            continue;
        const auto paths = pcPaths.constFind(entry.id);
        if (paths == pcPaths.constEnd())
            continue;
        const bool inAlbum = std::any_of(
            paths->begin(), paths->end(), [&album](const QString &p) { return isInAlbumFolder(p, album); });
        if (!inAlbum)
            moves.push_back({entry.id, entry});
    }

    // The tag lands on the files row with that hash, so tags have to follow the file upserts. A
    // hash without a row gets no tag.
    const std::shared_ptr<PreparedStatement> addTag = db.prepare(
        QStringLiteral("INSERT OR IGNORE INTO tags (file_id, tag) SELECT id, ? FROM files WHERE hash = ?"));
    const std::shared_ptr<PreparedStatement> countTag = db.prepare(
        QStringLiteral("INSERT INTO tag_dictionary (tag, use_count) VALUES (?, 1) ON CONFLICT(tag) DO UPDATE SET "
                       "use_count = use_count + 1"));
    for (const PhoneTagEntry &tag : request.tags) {
        addTag->run({tag.tag, tag.fileId});
        countTag->run({tag.tag});
    }
    return moves;
}

// The transaction's function shares ownership of the request, so the entries stay alive while it
// runs, whatever the caller does with its own pointer.
QCoro::Task<std::vector<AlbumMove>> applyPhoneIndex(
    const SqlExecutor &catalogue, std::shared_ptr<const MergeRequest> request, PhoneIndexContext context)
{
    return runBulkTransaction<std::vector<AlbumMove>>(
        catalogue, [request = std::move(request), context = std::move(context)](SqliteConnection &db) {
            return applyPhoneIndexOn(db, *request, context);
        });
}

// Takes each hash through all its steps before the next: write the request, trash the computer's
// copies, drop the rows, drop the thumbnail. A failed copy does not stop the rest, but a failed
// database step ends the run, leaving earlier hashes done. The volume roots are read once, so a
// disk mounted during the run is not noticed. The host and merge references must outlive the
// coroutine.
QCoro::Task<> deleteEverywhere(PhoneHost &host, MergeHost &merge, QStringList hashes, QString device)
{
    if (hashes.isEmpty())
        co_return;
    log(QStringLiteral("[DELETE-EVERYWHERE] richiesti %1 hash dal telefono %2").arg(hashes.size()).arg(device));
    const std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
    // Only the copy the phone means reaches the Trash: its disk, its folder, its bytes;
    // rows naming the same bytes through another volume go with it.
    CopyRemoval removal(CopyRemoval::Services{database, host.volumeRoots(),
        [&merge](QString path) { return merge.moveToSystemTrash(std::move(path)); }});
    for (const QString &hash : hashes) {
        // The request is written before any byte moves: a stop half-way keeps it for the
        // other phones and the backup disks.
        const qint64 now = clock().epochMs();
        QCoro::Task<> recording = runBulkTransaction<void>(
            *database, [hash, now](SqliteConnection &db) { recordPendingDeletion(db, hash, now); });
        co_await std::move(recording);
        reachRemovalStep(RemovalStep::Recorded);

        // The phone's own and the cloud library's copies hold paths on the phone.
        const CustomSelect copiesOf = customSelect(*database,
            QStringLiteral("SELECT fc.id AS id, mf.name AS name FROM copies fc JOIN files mf ON mf.id = fc.file_id "
                           "WHERE mf.hash = ? AND length(fc.path) > 0 AND NOT (fc.volume_id IS NULL "
                           "AND fc.device_id IS NOT 'pc_local') ORDER BY fc.id"),
            variables(sqlArgs(hash)));
        // The rows are copies on a volume, whatever their device, and copies without a volume
        // whose device is 'pc_local'. The list is complete before the first removal, so later
        // entries may already be gone when their turn comes.
        const std::vector<ResultRow> copies = co_await selectRows(copiesOf);
        log(QStringLiteral("[DELETE-EVERYWHERE] hash=%1 copie_trovate=%2").arg(hash.left(8)).arg(copies.size()));
        for (const ResultRow &row : copies) {
            const QString name = readOptionalColumn<QString>(row, u"name").value_or(QString());
            GiveUpRequest request;
            request.copyId = readColumn<qint64>(row, u"id");
            // The phone asked for the photo to go everywhere, so the last remaining copy may go
            // too.
            request.lastCopyAllowed = true;
            GiveUpResult result;
            try {
                QCoro::Task<GiveUpResult> giving = removal.giveUp(request);
                result = co_await std::move(giving);
            } catch (const std::exception &error) {
                // An exception becomes an ordinary failed result, so the remaining copies are
                // still tried and the failure is logged below.
                result.outcome = GiveUpOutcome::Failed;
                result.reason = QString::fromUtf8(error.what());
            }
            // Gone with an earlier copy of the same bytes.
            if (result.outcome == GiveUpOutcome::NoRow)
                continue;
            if (!result.reason.isEmpty() && result.outcome != GiveUpOutcome::Failed)
                log(QStringLiteral("[DELETE] non eliminato (") + result.reason + QStringLiteral("): ") + result.path);
            const bool ok = result.outcome == GiveUpOutcome::Removed;
            log(QStringLiteral("[DELETE-EVERYWHERE] %1: %2 (%3)")
                    .arg(ok ? QStringLiteral("cestinato") : QStringLiteral("fallito"), result.path, name));
            if (ok) {
                // One entry per copy that was really removed, with the time read anew. Copies that
                // failed or were refused leave no entry.
                co_await executeSql(*database,
                    QStringLiteral("INSERT INTO trash_log (hash, name, device_id, trashed_at, acknowledged) "
                                   "VALUES (?, ?, ?, ?, 0)"),
                    sqlArgs(hash, name, device, clock().epochMs()));
            }
        }
        // The rows go with the request written: a copy that stayed on a disk not
        // connected now is reached through the request when its disk comes back.
        QCoro::Task<> forgetting = runBulkTransaction<void>(*database, [hash](SqliteConnection &db) {
            // Copies and tags find their file through the files row, so that row goes last. The
            // three deletes share a transaction, and a stop between them leaves no orphans.
            db.execute(
                QStringLiteral("DELETE FROM copies WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"), {hash});
            db.execute(
                QStringLiteral("DELETE FROM tags WHERE file_id IN (SELECT id FROM files WHERE hash = ?)"), {hash});
            db.execute(QStringLiteral("DELETE FROM files WHERE hash = ?"), {hash});
        });
        co_await std::move(forgetting);
        reachRemovalStep(RemovalStep::FileRowsSettled);
        // Any other text would name a path outside the cache.
        if (isContentFingerprint(hash)) {
            // Best effort: the catalogue no longer knows the hash, so a thumbnail that cannot be
            // found or removed must not fail the merge.
            try {
                QCoro::Task<QString> locating = host.mediaHost().thumbnailPathFor(hash);
                const QString thumbnail = co_await std::move(locating);
                QFile::remove(thumbnail);
            } catch (const std::exception &) {
            }
        }
    }
    // Refreshed once after the whole list rather than per hash. An empty list returns before this
    // point.
    QCoro::Task<> notice = merge.refreshTrashNotice();
    co_await std::move(notice);
}

namespace {

// One copy on a volume. The path is relative to the volume's mounted scan folder, which is put in
// front of it to reach the file.
struct AlbumCopy {
    qint64 copyId = 0;
    QString path;
    qint64 volumeId = 0;
};

// The year in the computer's local time, or an empty text for a missing, zero or negative date.
// 1704067200000 is midnight UTC on 1 January 2024: "2024" in London, but "2023" in New York.
QString localYearOf(const std::optional<qint64> &createdAt)
{
    if (!createdAt || *createdAt < 1)
        return QString();
    return QString::number(QDateTime::fromMSecsSinceEpoch(*createdAt).date().year());
}

QString kindOf(const PhoneIndexEntry &entry)
{
    if (entry.mediaCode)
        return mediaTypeName(*entry.mediaCode);
    if (entry.mediaName)
        return *entry.mediaName;
    return QStringLiteral("photo");
}

// Renames onto the first free name of the folder; answers the path taken.
QString renameOntoFreeName(const QString &source, const QString &folder, const QString &name)
{
    for (int n = 1;; ++n) {
        // The first try uses the plain name, later ones numberedName() from 2 upwards. The rename
        // itself finds out whether a name is free, so a file that appears between two tries is not
        // overwritten.
        const QString target = folder + QLatin1Char('/') + (n == 1 ? name : numberedName(name, n));
        if (n > 1 && target == source)
            continue;
        const std::error_code error = renameNoReplace(source, target);
        if (!error)
            return target;
        // Only a taken name is worth another number. Any other error, such as a full or read-only
        // disk, would come back for each name.
        if (error != std::errc::file_exists)
            throw std::runtime_error(error.message());
        // Tested after the failed try, so numbers up to 10,001 are attempted before giving up.
        if (n > 10'000)
            throw std::runtime_error("no free name");
    }
}

} // namespace

// Moves at most one copy per volume, the one with the lowest id, and renames within the volume's
// folder. Failures are caught and logged here, so the caller goes on with its next move. The roots
// and the move are taken by value because the coroutine keeps references into them across its
// awaits.
QCoro::Task<> moveCopyToPhoneAlbum(const SqlExecutor &catalogue, VolumeRootMap volumeRoots, AlbumMove move)
{
    const PhoneIndexEntry &entry = move.entry;
    const QString &hash = move.hash;
    try {
        const QString album = entry.folder.trimmed();
        const QString kind = kindOf(entry);
        const QString year = localYearOf(entry.createdAt);
        const QString name = entry.name;
        // The name comes from the phone and becomes part of a path below, so an unusable one ends
        // the move before anything is looked up.
        if (!isUsableReceivedName(name))
            co_return;
        const std::optional<ResultRow> file = co_await selectFirstOrNull(
            customSelect(catalogue, QStringLiteral("SELECT id FROM files WHERE hash = ?"), variables(sqlArgs(hash))));
        // The catalogue is read again because this runs after the merge's commit, and the file may
        // have gone since.
        if (!file)
            co_return;
        const qint64 fileId = readColumn<qint64>(*file, u"id");
        const std::vector<ResultRow> rows = co_await selectRows(customSelect(catalogue,
            QStringLiteral("SELECT id AS cid, path, volume_id AS vol_id FROM copies WHERE file_id = ? AND volume_id "
                           "IS NOT NULL AND path != '' AND status != 2 ORDER BY id"),
            variables(sqlArgs(fileId))));
        // QHash has no fixed iteration order, so the volumes are listed apart, by their first
        // copy. Copies 3, 5 and 9 on volumes 7, 2 and 7 give the order 7, 2, with 3 and 9 grouped
        // under 7.
        QList<qint64> order;
        QHash<qint64, QList<AlbumCopy>> groups;
        for (const ResultRow &row : rows) {
            AlbumCopy copy{
                readColumn<qint64>(row, u"cid"), readColumn<QString>(row, u"path"), readColumn<qint64>(row, u"vol_id")};
            if (!groups.contains(copy.volumeId))
                order.append(copy.volumeId);
            groups[copy.volumeId].append(copy);
        }
        DiskCheck disks(volumeRoots);
        for (const qint64 volumeId : order) {
            const QList<AlbumCopy> &group = groups[volumeId];
            // Checked again per volume: where one copy is already in the album, the volume's other
            // copies stay where they are.
            if (std::any_of(group.begin(), group.end(),
                    [&album](const AlbumCopy &c) { return isInAlbumFolder(c.path, album); }))
                continue;
            const AlbumCopy &first = group.first();
            const std::optional<ResultRow> volume = co_await selectFirstOrNull(customSelect(catalogue,
                QStringLiteral("SELECT scan_from, root_path, serial_number FROM volumes WHERE id = ?"),
                variables(sqlArgs(volumeId))));
            if (!volume)
                continue;
            const QString scanFrom = readOptionalColumn<QString>(*volume, u"scan_from").value_or(QString());
            std::optional<QString> root = mountedPath(volumeRoots, volumeId, scanFrom);
            // A volume that is not mounted is passed over, and its copy keeps its place and its
            // row.
            if (!root)
                continue;
            // Cleaned so that the text comparison of source and destination below is not misled by
            // doubled slashes or dots.
            root = QDir::cleanPath(*root);
            StoredCopy stored;
            stored.hash = hash;
            stored.path = first.path;
            stored.volumeId = volumeId;
            stored.scanFrom = scanFrom;
            stored.rootPath = readOptionalColumn<QString>(*volume, u"root_path");
            stored.serialNumber = readOptionalColumn<QString>(*volume, u"serial_number");
            // The file moved is the copy itself: on the volume's disk, inside its scan
            // folder, with the fingerprint's bytes.
            QCoro::Task<CopyVerdict> checking = verifiedCopyPath(stored, disks);
            const CopyVerdict verdict = co_await std::move(checking);
            // Any other verdict leaves the file alone and goes on to the next volume.
            if (verdict.check != CopyCheck::Verified)
                continue;
            const QString source = QDir::cleanPath(*root + QLatin1Char('/') + first.path);
            const std::optional<QString> folder = phoneAlbumFolder(kind, album, year, false, *root);
            if (!folder)
                continue;
            // The file already has the exact name and folder wanted. Without this check the rename
            // would find the name taken, by the file itself, and give it a number.
            if (QDir::cleanPath(*folder + QLatin1Char('/') + name) == source)
                continue;
            // A throw from here on leaves the loop over volumes as well, so the volumes after this
            // one are not tried for this file.
            if (!QDir().mkpath(*folder))
                throw std::runtime_error("cannot create folder " + folder->toStdString());
            // The disk changes first and the row after it, which is why the failure path below has
            // to rename back. The verified real path is what gets renamed; source serves the
            // comparison and the log.
            const QString target = renameOntoFreeName(verdict.realPath, *folder, name);
            const QString relative = relativeToRoot(target, *root);
            QCoro::Task<> recording
                = runBulkTransaction<void>(catalogue, [relative, first, fileId, volumeId](SqliteConnection &db) {
                      db.execute(QStringLiteral("UPDATE copies SET path = ? WHERE id = ?"), {relative, first.copyId});
                      // Other rows of the same file that named the old path on this volume would
                      // now point at nothing, so they go in the same transaction.
                      db.execute(QStringLiteral("DELETE FROM copies WHERE file_id = ? AND volume_id = ? AND path = ? "
                                                "AND id != ?"),
                          {fileId, volumeId, first.path, first.copyId});
                  });
            try {
                co_await std::move(recording);
            } catch (...) {
                // The row still names the old place: the file goes back there.
                if (renameNoReplace(target, verdict.realPath))
                    log(QStringLiteral("[MERGE][move] ritorno non riuscito: \"%1\"").arg(target));
                // Passed on to the outer handler, which logs the cause. A failed return is logged
                // just before it with the place where the file was left.
                throw;
            }
            log(QStringLiteral("[MERGE][move] %1: \"%2\" -> \"%3\" (album telefono -> \"%4\")")
                    .arg(name, source, target, album));
        }
    } catch (const std::exception &error) {
        log(QStringLiteral("[MERGE][move] errore spostamento per hash=%1: %2")
                .arg(hash.left(8), QString::fromUtf8(error.what())));
    }
}

namespace {

void returnFreedMemory()
{
    ::malloc_trim(0);
}

// The worker's answer: either request is set, or it is null and error holds the message. Errors
// cross back to the coroutine as text and are thrown again there.
struct DecodedMerge {
    std::shared_ptr<const MergeRequest> request;
    QString error;
};

// Holds plain references, so host and part must outlive the route and any merge still running on
// it.
class MergeRoute final {
public:
    MergeRoute(PhoneHost &host, PhonePart &part)
        : host(host)
        , part(part)
    { }

    QCoro::Task<ApiReply> merge(ApiRequest request);

private:
    QCoro::Task<ApiReply> serve(ApiRequest request);

    PhoneHost &host;
    PhonePart &part;
};

// Runs serve() and turns what it throws into a JSON error reply. An empty body, for example,
// answers {"error":"empty request body"}. Freed memory is returned on both paths.
QCoro::Task<ApiReply> MergeRoute::merge(ApiRequest request)
{
    QString failure;
    try {
        QCoro::Task<ApiReply> serving = serve(std::move(request));
        ApiReply reply = co_await std::move(serving);
        // A merge of a large index leaves hundreds of megabytes free in the heap; they go
        // back to the system rather than stay with the program for its whole run.
        returnFreedMemory();
        co_return reply;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    returnFreedMemory();
    log(QStringLiteral("Merge error: ") + failure);
    // The message has been through QString::fromUtf8, which replaces invalid bytes. The JSON
    // library would otherwise throw on them when dumping.
    co_return serverErrorReply(QByteArray::fromStdString(Json{{"error", failure.toStdString()}}.dump()));
}

// Order matters here: decode, disk dates, the phone's dropped copies, deletions everywhere, the
// index transaction, the album moves, then the reply. The steps before the index commit on their
// own, so a failing index does not undo them.
QCoro::Task<ApiReply> MergeRoute::serve(ApiRequest request)
{
    MergeHost *merge = host.mergeHost();
    if (!merge)
        throw std::runtime_error("merge not available");
    // The identity comes from the request's verified id and is used for all writes below. The id
    // in the body is merely compared and logged.
    if (!request.verifiedDeviceId || request.verifiedDeviceId->isEmpty())
        throw std::runtime_error("no verified device");
    const QString device = *request.verifiedDeviceId;

    if (request.bodyUnreadable)
        throw std::runtime_error("request body unreadable");
    if (request.body.isEmpty())
        throw std::runtime_error("empty request body");
    // The text as decoded by its charset, read on a worker straight into the request's
    // entries: neither the body's copies nor a whole document outlive this step.
    auto text = std::make_shared<QByteArray>(request.bodyText.toUtf8());
    // Both forms of the body are released before decoding starts, so that one UTF-8 copy remains
    // in memory beside the growing entries.
    request.body = QByteArray();
    request.bodyText = QString();
    QFuture<DecodedMerge> reading = QtConcurrent::run([text]() mutable {
        DecodedMerge out;
        try {
            out.request = std::make_shared<const MergeRequest>(
                decodeMergeRequest(text->constData(), text->constData() + text->size()));
        } catch (const std::exception &error) {
            out.error = QString::fromUtf8(error.what());
        }
        // The coroutine drops its own reference right after starting the worker, so this reset can
        // free the text as soon as decoding ends.
        text.reset();
        return out;
    });
    text.reset();
    const DecodedMerge decoded = co_await reading;
    if (!decoded.request)
        throw std::runtime_error(decoded.error.toStdString());
    const MergeRequest &req = *decoded.request;
    // A phone acts for itself only, never for another phone or for the computer.
    if (!req.deviceId.isEmpty() && req.deviceId != device)
        log(QStringLiteral("[MERGE] device_id del corpo ignorato: ") + req.deviceId);
    if (req.invalidIds > 0)
        log(QStringLiteral("[MERGE] %1 voci con id non valido saltate").arg(req.invalidIds));

    const std::shared_ptr<CatalogueDatabase> database = catalogueOf(host);
    // Moves a disk's date forward, not back: with 500 stored, 400 changes nothing and 600 is
    // written. A volume without a date takes the value, and values below 1 are ignored.
    for (const auto &[serial, value] : req.otgLastSeen) {
        if (value < 1)
            continue;
        co_await executeSql(*database,
            QStringLiteral("UPDATE volumes SET last_seen = ? WHERE serial_number = ? AND (last_seen IS NULL OR "
                           "last_seen < ?)"),
            sqlArgs(value, serial, value));
    }
    // Removes this phone's own copy rows and leaves volumes and other phones alone. A file left
    // without copies keeps its row until the cleaning in a last request.
    for (const QString &hash : req.phoneCopyRemovedIds) {
        co_await executeSql(*database,
            QStringLiteral("DELETE FROM copies WHERE volume_id IS NULL AND device_id = ? AND file_id = (SELECT id "
                           "FROM files WHERE hash = ?)"),
            sqlArgs(device, hash));
    }
    // Comes before the index transaction, so the cleaning and the album search there no longer
    // meet the deleted rows.
    QCoro::Task<> deleting = deleteEverywhere(host, *merge, req.deletedEverywhereIds, device);
    co_await std::move(deleting);

    log(QStringLiteral("[MERGE] tx-start isLast=%1 deletedIds=%2 files=%3")
            .arg(req.isLast ? QStringLiteral("true") : QStringLiteral("false"))
            .arg(req.deletedIds.size())
            .arg(req.files.size()));
    PhoneIndexContext context{device, clock().epochMs(), merge->skipWhatsApp()};
    QCoro::Task<std::vector<AlbumMove>> indexing = applyPhoneIndex(*database, decoded.request, context);
    const std::vector<AlbumMove> moves = co_await std::move(indexing);
    // Renames wait for the commit: a rolled-back merge leaves no file moved, and the
    // catalogue's connection never waits on the disk.
    for (const AlbumMove &move : moves) {
        // One move at a time, with the mounted volumes read anew for each, so a disk unplugged in
        // between is passed over.
        QCoro::Task<> moving = moveCopyToPhoneAlbum(*database, host.volumeRoots(), move);
        co_await std::move(moving);
    }
    log(QStringLiteral("Allineamento db: %1 file").arg(req.files.size())
        + (req.isLast ? QStringLiteral(" (ultimo)") : QString()));
    // Written for each request that gets this far, not just the last, and kept per phone.
    co_await settingsSet(*database, settingsKey::lastSyncHandshake, QString::number(clock().epochMs()), device);

    // Earlier parts of a split index get a short answer. The full reply is built once, when the
    // whole index is in.
    if (!req.isLast)
        co_return jsonReply(Json{{"status", "ok"}});

    MergeReplyInput input{device, qint64(req.deletedIds.size()), req.supportsDeviceCopies};
    QCoro::Task<MergeReplyText> building = buildMergeReply(host, *merge, part, input);
    const MergeReplyText built = co_await std::move(building);
    ApiReply reply;
    reply.bodyBlocks = built.blocks;
    reply.contentType = "application/json";
    // The time recorded is when the pending list was read, not when the reply went out. If the
    // list is read at 1,000 and sending ends at 2,000, a deletion noted at 1,500 still counts as
    // later than the list.
    const qint64 sentAt = built.pendingListReadAt;
    PhonePart *phone = &part;
    // The hook can run long after this coroutine has ended. The part is reached through a plain
    // pointer, so it is touched only while the host's context object still exists.
    QPointer<QObject> alive(host.context());
    reply.onFullyWritten = [phone, alive, device, sentAt] {
        if (alive)
            phone->recordPendingListSent(device, sentAt);
        // The reply's blocks are let go once this hook has run.
        QTimer::singleShot(0, [] { returnFreedMemory(); });
    };
    co_return reply;
}

} // namespace

void installMergeRoute(ApiRouter &router, PhoneHost &host, PhonePart &part)
{
    // The slot's function shares ownership of the route, which keeps it alive for as long as the
    // router holds that function.
    auto route = std::make_shared<MergeRoute>(host, part);
    router.setSlot(ApiRoute::Merge, [route](ApiRequest request) { return route->merge(std::move(request)); });
}

} // namespace corvanta
