/*
 * Decides where a thumbnail lies in the cache, writes it there and clears out old temporary files.
 * Names are checked before they become part of a path, and writing goes through the safe write,
 * whose leftovers the cleaning recognises by their suffix and name.
 */
#include "map/thumbnail_paths.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "core/path_service.h"
#include "volumes/safe_write.h"

namespace corvanta {

namespace {

const QString kPartSuffix = QString::fromLatin1(kSafeWriteSuffix);

} // namespace

QString thumbnailCacheFolder()
{
    return appSupportPath() + QStringLiteral("/thumbnails");
}

bool isCacheSafeFingerprint(const QString &fingerprint)
{
    return !fingerprint.isEmpty() && !fingerprint.startsWith(QLatin1Char('.'))
        && !fingerprint.contains(QLatin1Char('/')) && !fingerprint.contains(QLatin1Char('\\'))
        && !fingerprint.contains(QChar(0));
}

QString thumbnailSubfolderName(const QString &fingerprint)
{
    // "ab12" gives "ab", while "a" gives "xx".
    return fingerprint.size() < 2 ? QStringLiteral("xx") : fingerprint.left(2);
}

std::optional<QString> thumbnailFileIn(const QString &cacheFolder, const QString &fingerprint)
{
    if (!isCacheSafeFingerprint(fingerprint))
        return std::nullopt;
    return cacheFolder + QLatin1Char('/') + thumbnailSubfolderName(fingerprint) + QLatin1Char('/') + fingerprint
        + QStringLiteral(".jpg");
}

bool writeCacheFile(const QString &path, const QByteArray &bytes)
{
    // mkpath also succeeds when the folder already exists, so repeated writes to one sub-folder
    // pass.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    const SafeWriteResult result = safeWriteFile(SafeWriteSource::bytes(bytes), path);
    return result.written() || result.status == SafeWriteStatus::NameTaken;
}

int removeStaleCacheTemporaries(const QString &cacheFolder, qint64 olderThanMs)
{
    int removed = 0;
    // With an age of 3600000, only files last changed over an hour ago qualify, which spares the
    // temporary of a write still in progress.
    const QDateTime limit = QDateTime::currentDateTimeUtc().addMSecs(-olderThanMs);
    // Hidden files are listed as well, because a temporary whose name starts with a dot would
    // otherwise be skipped.
    QDirIterator it(cacheFolder, {QLatin1Char('*') + kPartSuffix}, QDir::Files | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // The removal is tested last, so the count holds only files that matched both conditions
        // and were really deleted.
        if (isSafeWriteTemporary(info.fileName()) && info.lastModified().toUTC() < limit
            && QFile::remove(info.filePath()))
            ++removed;
    }
    return removed;
}

} // namespace corvanta
