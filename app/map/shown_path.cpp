/*
 * Finds a path at which a map pin's file can be read now, and sets or clears the pin shown in
 * detail. A relative pin path is tried under the root of the pin's own volume, then under the
 * other roots, where the file's fingerprint must equal the pin's id. Paths found this way are kept
 * per pin id, while fingerprints are kept per path for the whole program. The searches suspend
 * while reading files or the catalogue, so they hold a weak pointer and stop if it has expired
 * when they resume.
 */
#include "map/shown_path.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <vector>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sql_value.h"
#include "core/path_service.h"
#include "map/map_host.h"
#include "map/map_part.h"
#include "volumes/content_fingerprint.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

ContentHasher &hasherOverride()
{
    static ContentHasher hasher;
    return hasher;
}

// A file's fingerprint as last read, valid while its size and modification time stay.
struct HashedFile {
    qint64 size = -1;
    qint64 modifiedMs = -1;
    QString fingerprint;
};

// Shared by the whole program and changed without a lock, so the code that reaches it has to stay
// on one thread.
QHash<QString, HashedFile> &hashedFiles()
{
    static QHash<QString, HashedFile> files;
    return files;
}

QCoro::Task<QString> fingerprintOf(QString path)
{
    // Size and time are taken before the content is read. If the file changes during the read, the
    // entry carries the old values, and the next look finds a mismatch and reads again.
    const QFileInfo info(path);
    const qint64 size = info.size();
    const qint64 modified = info.lastModified().toMSecsSinceEpoch();
    const auto known = hashedFiles().constFind(path);
    if (known != hashedFiles().cend() && known->size == size && known->modifiedMs == modified)
        co_return known->fingerprint;
    QString fingerprint;
    try {
        // An empty function counts as false, so the real fingerprint is used until a replacement
        // is set.
        if (hasherOverride()) {
            QCoro::Task<QString> read = hasherOverride()(path);
            fingerprint = co_await std::move(read);
        } else {
            QCoro::Task<QString> read = contentFingerprint(path);
            fingerprint = co_await std::move(read);
        }
    } catch (const FingerprintError &) {
        // Unreadable: not the pin's file. Not remembered, so a later look reads again.
        co_return QString();
    }
    hashedFiles().insert(path, HashedFile{size, modified, fingerprint});
    co_return fingerprint;
}

QString underRoot(const QString &root, const QString &path)
{
    // Avoids a doubled slash: root "/" with "a.jpg" gives "/a.jpg", and "/Volumes/A" with "a.jpg"
    // gives "/Volumes/A/a.jpg".
    return root.endsWith(QLatin1Char('/')) ? root + path : root + QLatin1Char('/') + path;
}

} // namespace

bool existsOnDisk(const QString &path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path) && QFileInfo::exists(path);
}

QString reachableCopiesQuery()
{
    // The left join keeps copies whose volume row is absent; their volume columns come back as
    // NULL and the CASE sorts them with the ordinary copies. An unknown hash makes the subquery
    // NULL, which equals nothing, so no rows come back.
    return QStringLiteral(
        "SELECT fc.path, v.scan_from, v.root_path, v.id as vol_id, v.is_backup FROM copies fc LEFT JOIN volumes v ON"
        " v.id = fc.volume_id WHERE fc.file_id = (SELECT id FROM files WHERE hash = ?) AND fc.path != '' ORDER BY"
        " CASE WHEN v.is_backup = 1 THEN 0 ELSE 1 END");
}

QCoro::Task<QString> rememberedFingerprint(QString path)
{
    return fingerprintOf(std::move(path));
}

void setContentHasherForTesting(ContentHasher hasher)
{
    hasherOverride() = std::move(hasher);
}

QCoro::Task<QString> MapPart::resolveShownPath(MapPin pin)
{
    // A cached path is returned without looking at the disk again.
    const auto cached = m_copyPathCache.constFind(pin.id);
    if (cached != m_copyPathCache.cend())
        co_return *cached;
    // An empty or already absolute path has no root to be joined to, so it goes back unchanged and
    // uncached.
    if (pin.path.isEmpty() || isAbsoluteMacPath(pin.path))
        co_return pin.path;

    std::weak_ptr<bool> alive = m_alive;
    // Copied: the roots may change while a candidate is being read.
    const VolumeRootMap roots = host.volumes()._volumeRoots();
    std::optional<QString> ownRoot;
    if (pin.bestVolumeId && roots.contains(*pin.bestVolumeId)) {
        ownRoot = roots.value(*pin.bestVolumeId);
        const QString candidate = underRoot(*ownRoot, pin.path);
        // On the pin's own volume, existence is enough and no content is read. Only the other
        // volumes need the fingerprint check.
        if (existsOnDisk(candidate)) {
            m_copyPathCache.insert(pin.id, candidate);
            co_return candidate;
        }
    }
    for (auto it = roots.cbegin(); it != roots.cend(); ++it) {
        if (pin.bestVolumeId && it.key() == *pin.bestVolumeId)
            continue;
        const QString candidate = underRoot(it.value(), pin.path);
        if (!existsOnDisk(candidate))
            continue;
        // The same relative path exists on many disks (every camera card has
        // DCIM/100CANON/IMG_0001.JPG): only the pin's own content counts.
        QCoro::Task<QString> read = fingerprintOf(candidate);
        const QString fingerprint = co_await std::move(read);
        // The wait may outlast this object, so this test has to come before the cache member is
        // touched.
        if (alive.expired())
            co_return QString();
        // An unreadable candidate yields an empty fingerprint, which is passed over here like any
        // other mismatch, and the search goes on.
        if (fingerprint != pin.id)
            continue;
        m_copyPathCache.insert(pin.id, candidate);
        co_return candidate;
    }
    // Nothing was found under the current roots. The path built from the pin's stored volume data
    // is not cached, so a later call searches again, for example after a disk is connected.
    if (pin.bestVolumeId || pin.scanFrom)
        co_return resolveCopyPath(pin.path, pin.scanFrom, pin.rootPath, pin.bestVolumeId);
    co_return pin.path;
}

QCoro::Task<std::optional<QString>> MapPart::findReachableCopy(QString fingerprint)
{
    std::shared_ptr<CatalogueDatabase> db = host.catalogueDatabase();
    if (!db)
        co_return std::nullopt;
    std::weak_ptr<bool> alive = m_alive;
    std::vector<SqlVariable> vars{SqlVariable::withString(fingerprint)};
    QCoro::Task<std::vector<ResultRow>> query = selectRows(customSelect(*db, reachableCopiesQuery(), std::move(vars)));
    const std::vector<ResultRow> rows = co_await std::move(query);
    if (alive.expired())
        co_return std::nullopt;
    // Rows arrive with backup copies first, and the first one present on disk wins. A missing
    // column becomes an empty path or no value, and existsOnDisk turns down an empty result.
    for (const ResultRow &row : rows) {
        const QString full = resolveCopyPath(readOptionalColumn<QString>(row, u"path").value_or(QString()),
            readOptionalColumn<QString>(row, u"scan_from"), readOptionalColumn<QString>(row, u"root_path"),
            readOptionalColumn<qint64>(row, u"vol_id"));
        if (existsOnDisk(full))
            co_return full;
    }
    co_return std::nullopt;
}

// Returns true only when the fingerprint was not yet in the set, so a caller can react once to a
// missing thumbnail.
bool MapPart::noteThumbMissing(const QString &fingerprint)
{
    if (m_missingThumbIds.contains(fingerprint))
        return false;
    m_missingThumbIds.insert(fingerprint);
    return true;
}

void MapPart::openDetail(MapPin pin, std::optional<qint64> openedAt, std::optional<QList<MapPin>> unsafeList)
{
    applyChange(host, [&] {
        // An omitted time or list leaves the earlier value in place; only the selected pin is
        // replaced on each call.
        if (openedAt)
            m_detailOpenedAt = openedAt;
        if (unsafeList)
            m_unsafeListItem = std::move(unsafeList);
        m_selectedPin = std::move(pin);
    });
}

void MapPart::closeDetail()
{
    applyChange(host, [this] {
        // The opening time is not reset here, unlike the pin and the list.
        m_selectedPin.reset();
        m_unsafeListItem.reset();
    });
}

} // namespace corvanta
