/*
 * Builds the cache path of a thumbnail and makes sure its sub-folder exists, filling in the map's
 * cache folder when none is set. Errors are thrown and reach the caller when it awaits the task.
 */
#include "map/thumbnail_cache_path.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#include "core/path_service.h"
#include "map/map_part.h"

namespace corvanta {

QCoro::Task<QString> thumbnailPathFor(MapPart &map, QString fingerprint)
{
    // Fingerprints also come from phones: none may reach outside the cache.
    if (fingerprint.isEmpty() || fingerprint.startsWith(QLatin1Char('.')) || fingerprint.contains(QLatin1Char('/'))
        || fingerprint.contains(QLatin1Char('\\')) || fingerprint.contains(QChar(0)))
        throw std::runtime_error("thumbnail id refused: it would leave the cache");
    if (!map.thumbnailDir() || map.thumbnailDir()->isEmpty())
        map.setThumbnailDir(appSupportPath() + QStringLiteral("/thumbnails"));
    // "ab12" goes to "ab/ab12.jpg" and the single character "a" to "xx/a.jpg".
    const QString name = fingerprint.size() < 2 ? QStringLiteral("xx") : fingerprint.left(2);
    if (!map.createdThumbnailSubdirs().contains(name)) {
        const QString folder = *map.thumbnailDir() + QLatin1Char('/') + name;
        if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder))
            throw std::runtime_error(("cannot create " + folder).toStdString());
        // Marked only after the folder is known to exist, so a failed creation is tried again on
        // the next call. Once marked, the disk is not asked again.
        map.markThumbnailSubdirCreated(name);
    }
    co_return *map.thumbnailDir() + QLatin1Char('/') + name + QLatin1Char('/') + fingerprint + QStringLiteral(".jpg");
}

} // namespace corvanta
