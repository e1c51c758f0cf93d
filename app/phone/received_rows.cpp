/*
 * Keeps the catalogue's `files` and `copies` rows in step with files received from a phone.
 * recordReceivedFile runs insertRows in one transaction: the file is dated, its row is inserted or
 * merged by fingerprint, its path is matched to a volume, and then come the computer's copy, its
 * digest and the phone's copy. checkNamesakes and adoptPhoneHash serve the case where the bytes
 * are already on disk: the first finds the row, the second moves the phone's fingerprint onto it.
 * All of this relies on `files.hash` being unique.
 */
#include "phone/received_rows.h"

#include <QDateTime>

#include "catalogue/query.h"
#include "core/log_service.h"
#include "phone/phone_destinations.h"
#include "platform/clock.h"
#include "safety/verified_copy.h"
#include "volumes/capture_dates.h"
#include "volumes/media_kinds.h"

namespace corvanta {

namespace {

// Built without a braced list, which g++ 12 mishandles across a co_await.
std::vector<SqlVariable> variables(const QString &text)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withString(text));
    return out;
}

// The order of the pushes is the order of the placeholders: the text binds to the first `?`, the
// number to the second.
std::vector<SqlVariable> variables(const QString &text, qint64 number)
{
    std::vector<SqlVariable> out;
    out.push_back(SqlVariable::withString(text));
    out.push_back(SqlVariable::withInt(number));
    return out;
}

// The comparison is made with a closing slash, so "/mnt/a" holds "/mnt/a/x.jpg" but not
// "/mnt/ab/x.jpg". An empty folder would otherwise turn into the prefix "/" and claim every
// absolute path.
bool holds(const QString &folder, const QString &path)
{
    if (folder.isEmpty())
        return false;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

QCoro::Task<> insertRows(const SqlExecutor &tx, VolumeRootMap roots, ReceivedFileFacts facts, QString path,
    PositionUpdate position, std::optional<CopyDigest> digest)
{
    // The name's own date wins over the phone's; a file without either is dated now.
    const qint64 now = clock().epochMs();
    qint64 createdAt = facts.createdAt;
    if (const std::optional<QDateTime> named = dateFromFileName(facts.name, QDateTime::fromMSecsSinceEpoch(now)))
        createdAt = named->toMSecsSinceEpoch();
    else if (createdAt < 1)
        createdAt = now;

    if (position == PositionUpdate::BeforeInsert && facts.lat && facts.lng) {
        QCoro::Task<> placing = updateNamesakePosition(tx, facts);
        co_await std::move(placing);
    }
    // A fingerprint already in the catalogue keeps its row with the name, size, kind and date it
    // had. Only the position can change: COALESCE takes the phone's value when there is one and
    // the stored value when it is null.
    co_await executeSql(tx,
        QStringLiteral("INSERT INTO files (hash, name, size, media_type, created_at, lat, lng) VALUES (?, ?, "
                       "?, ?, ?, ?, ?) ON CONFLICT(hash) DO UPDATE SET lat = COALESCE(excluded.lat, lat), "
                       "lng = COALESCE(excluded.lng, lng)"),
        sqlArgs(facts.id, facts.name, facts.size, mediaTypeCode(facts.kind), createdAt, facts.lat, facts.lng));
    if (position == PositionUpdate::AfterInsert && facts.lat && facts.lng) {
        QCoro::Task<> placing = updateNamesakePosition(tx, facts);
        co_await std::move(placing);
    }
    // The id is read back by hash because after a conflict the row is an older one, not one this
    // insert made.
    const std::optional<ResultRow> file = co_await selectFirstOrNull(
        customSelect(tx, QStringLiteral("SELECT id FROM files WHERE hash = ?"), variables(facts.id)));
    if (!file)
        co_return;
    const qint64 fileId = readColumn<qint64>(*file, u"id");

    QCoro::Task<std::optional<VolumeForPath>> finding = volumeIdForPath(tx, roots, path);
    const std::optional<VolumeForPath> volume = co_await std::move(finding);
    // This has to be the same text the copy row below is stored under, since the digest step finds
    // that row again by its path.
    const QString storedPath = volume ? volume->relativePath : path;
    // Outside every known volume the whole path is stored and no volume_id is set, so
    // checkNamesakes will later pass over this copy.
    if (!volume) {
        co_await executeSql(tx,
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, status) VALUES (?, ?, ?, ?) ON "
                           "CONFLICT(file_id, device_id, path) DO UPDATE SET status = excluded.status"),
            sqlArgs(fileId, QStringLiteral("pc_local"), path, 1));
    } else {
        co_await executeSql(tx,
            QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, ?, "
                           "?, ?, ?) ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = "
                           "excluded.status, volume_id = excluded.volume_id"),
            sqlArgs(fileId, QStringLiteral("pc_local"), volume->relativePath, 1, volume->volumeId));
    }
    if (digest) {
        // The phone's fingerprint matched; a whole digest other than the one the file's
        // copies carry means one side differs in the middle: the check decides, not this.
        const std::optional<QString> recorded = co_await recordedFileDigest(tx, fileId);
        // A differing digest is only logged: the copy row stays without this digest, and the
        // phone's copy is still written below.
        if (recorded && *recorded != digest->digest) {
            log(QStringLiteral("CORVANTA: digest del file ricevuto diverso da quello registrato (") + facts.name
                + QStringLiteral(") — non registrato"));
        } else {
            std::vector<SqlVariable> key;
            key.push_back(SqlVariable::withInt(fileId));
            key.push_back(SqlVariable::withString(storedPath));
            const std::optional<ResultRow> copy = co_await selectFirstOrNull(customSelect(tx,
                QStringLiteral("SELECT id FROM copies WHERE file_id = ? AND device_id = 'pc_local' AND path = ?"),
                std::move(key)));
            if (copy) {
                QCoro::Task<> recording = recordCopyDigest(tx, readColumn<qint64>(*copy, u"id"), *digest);
                co_await std::move(recording);
            }
        }
    }
    QCoro::Task<> phoneCopy = writePhoneCopy(tx, fileId, facts.owner, phoneCopyPath(facts));
    co_await std::move(phoneCopy);
}

} // namespace

// Fills in the position of every row with this name and size whose latitude is null or 0; rows
// that have another latitude keep it. Nothing happens unless the phone sent both coordinates.
QCoro::Task<> updateNamesakePosition(const SqlExecutor &catalogue, ReceivedFileFacts facts)
{
    if (!facts.lat || !facts.lng)
        co_return;
    co_await executeSql(catalogue,
        QStringLiteral("UPDATE files SET lat = ?, lng = ? WHERE name = ? AND size = ? AND (lat IS NULL OR "
                       "lat = 0)"),
        sqlArgs(*facts.lat, *facts.lng, facts.name, facts.size));
}

QCoro::Task<std::optional<VolumeForPath>> volumeIdForPath(
    const SqlExecutor &catalogue, VolumeRootMap roots, QString path)
{
    const std::vector<ResultRow> rows = co_await selectRows(
        customSelect(catalogue, QStringLiteral("SELECT id FROM volumes WHERE ignored = 0 ORDER BY id")));
    std::optional<VolumeForPath> best;
    qsizetype bestLength = -1;
    for (const ResultRow &row : rows) {
        const qint64 id = readColumn<qint64>(row, u"id");
        const auto root = roots.constFind(id);
        // Volumes that have no root in the map are skipped. Of nested roots the longest wins, and
        // of equally long ones the lowest id, because rows come in id order and a tie does not
        // replace the best.
        if (root == roots.constEnd() || !holds(*root, path) || root->size() <= bestLength)
            continue;
        bestLength = root->size();
        // A root without a closing slash leaves one at the front of the rest: for "/mnt/a/foto"
        // (11 characters) and "/mnt/a/foto/x.jpg", mid(11) gives "/x.jpg", stored as "x.jpg".
        QString relative = path.mid(root->size());
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        best = VolumeForPath{id, relative};
    }
    co_return best;
}

QCoro::Task<NamesakeCheck> checkNamesakes(
    const SqlExecutor &catalogue, VolumeRootMap roots, QString id, QString name, qint64 size)
{
    // The LEFT JOIN keeps copies without a volume in the result: they count for `existing` even
    // though the loop below skips them.
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(catalogue,
        QStringLiteral(
            "SELECT c.id AS copy_id, c.file_id AS file_id, c.path AS path, c.volume_id AS volume_id, "
            "v.scan_from AS scan_from, v.root_path AS root_path, v.serial_number AS serial_number "
            "FROM copies c JOIN files f ON f.id = c.file_id LEFT JOIN volumes v ON v.id = c.volume_id "
            "WHERE f.name = ? AND f.size = ? AND c.path != '' AND c.status IN (0, 1) ORDER BY c.file_id, c.id"),
        variables(name, size)));
    NamesakeCheck check;
    check.existing = !rows.empty();
    DiskCheck disks(roots);
    for (const ResultRow &row : rows) {
        // Phone copies and copies outside every volume say nothing about the disks.
        const std::optional<qint64> volumeId = readOptionalColumn<qint64>(row, u"volume_id");
        if (!volumeId)
            continue;
        StoredCopy copy;
        // The copy is checked against the phone's fingerprint, not the hash its own row carries,
        // so a verified copy answers for the received file.
        copy.hash = id;
        copy.path = readColumn<QString>(row, u"path");
        copy.volumeId = volumeId;
        copy.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
        copy.rootPath = readOptionalColumn<QString>(row, u"root_path");
        copy.serialNumber = readOptionalColumn<QString>(row, u"serial_number");
        QCoro::Task<CopyVerdict> verifying = verifiedCopyPath(std::move(copy), disks);
        const CopyVerdict verdict = co_await std::move(verifying);
        // One verified copy settles the question, so the search stops and the gone copies
        // collected so far are dropped: goneCopyIds is filled only when no copy was verified.
        if (verdict.check == CopyCheck::Verified) {
            check.onDiskFileId = readColumn<qint64>(row, u"file_id");
            check.goneCopyIds.clear();
            break;
        }
        // A missing file counts as gone only if the disk itself was verified; with another disk or
        // none at that place, its absence proves nothing about the copy.
        if (verdict.check == CopyCheck::NoFile && verdict.diskVerified)
            check.goneCopyIds.append(readColumn<qint64>(row, u"copy_id"));
    }
    co_return check;
}

// Callers must go on with the returned id, not the one they passed. If row 7 is to take a hash
// that row 3 already holds, the UPDATE fails, row 7 keeps its old hash, and the lookup answers 3.
// When no row carries the hash, `fileId` comes back.
QCoro::Task<qint64> adoptPhoneHash(const SqlExecutor &catalogue, QString id, QString name, qint64 fileId)
{
    try {
        co_await executeSql(catalogue, QStringLiteral("UPDATE files SET hash = ? WHERE id = ?"), sqlArgs(id, fileId));
    } catch (const CatalogueError &error) {
        log(QStringLiteral("CORVANTA: UPDATE hash collide con riga esistente (") + name + QStringLiteral("): ")
            + error.message() + QStringLiteral(" — uso la riga con hash corretto"));
    }
    const std::optional<ResultRow> row = co_await selectFirstOrNull(
        customSelect(catalogue, QStringLiteral("SELECT id FROM files WHERE hash = ?"), variables(id)));
    co_return row ? readColumn<qint64>(*row, u"id") : fileId;
}

// Sending the same file again from the same device and path refreshes the status and upload time
// of the existing row and adds no second one.
QCoro::Task<> writePhoneCopy(const SqlExecutor &catalogue, qint64 fileId, QString owner, QString phonePath)
{
    co_await executeSql(catalogue,
        QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, uploaded_at) VALUES (?, ?, ?, "
                       "?, ?) ON CONFLICT(file_id, device_id, path) DO UPDATE SET status = "
                       "excluded.status, uploaded_at = excluded.uploaded_at"),
        sqlArgs(fileId, owner, phonePath, 1, clock().epochMs()));
}

QString phoneCopyPath(const ReceivedFileFacts &facts)
{
    return normalizePhonePath(facts.folder.isEmpty() ? facts.name : facts.folder + QLatin1Char('/') + facts.name);
}

QCoro::Task<> recordReceivedFile(const SqlExecutor &catalogue, VolumeRootMap roots, ReceivedFileFacts facts,
    QString path, PositionUpdate position, std::optional<CopyDigest> digest)
{
    // insertRows takes everything but the transaction by value, so its coroutine owns its data
    // across each suspension. `tx` is a reference and stays valid because the insert is awaited
    // before this lambda ends.
    auto rows = [roots, facts, path, position, digest](TransactionHandle &tx) -> QCoro::Task<> {
        QCoro::Task<> inserting = insertRows(tx, roots, facts, path, position, digest);
        co_await std::move(inserting);
    };
    QCoro::Task<> recorded = runInTransaction(catalogue, std::move(rows));
    co_await std::move(recorded);
}

} // namespace corvanta
