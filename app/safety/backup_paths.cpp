/*
 * Works out places below a backup root from path text alone, without touching the disk. A
 * destination keeps the source's place under HOME or falls back to a kind folder; the relative key
 * and the namesake path are then derived from a destination.
 */
#include "safety/backup_paths.h"

#include <QDir>

namespace corvanta {

bool isBelowRoot(const QString &path, const QString &root)
{
    if (root.isEmpty() || path.isEmpty())
        return false;
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    // The closing slash keeps siblings out: for root /mnt/b, the path /mnt/b2/x does not start
    // with /mnt/b/. A root of "/" already ends in one.
    const QString prefix = cleanRoot.endsWith(QLatin1Char('/')) ? cleanRoot : cleanRoot + QLatin1Char('/');
    return cleanPath.startsWith(prefix) && cleanPath.size() > prefix.size();
}

QString backupKindFolder(const SqlValue &mediaType)
{
    if (mediaType.isText()) {
        const QString kind = mediaType.text();
        if (kind == QLatin1String("photo"))
            return QStringLiteral("Pictures");
        if (kind == QLatin1String("video"))
            return QStringLiteral("Videos");
        if (kind == QLatin1String("audio"))
            return QStringLiteral("Music");
        return QStringLiteral("Documents");
    }
    // A real loses its fraction, so 1.9 counts as 1. A null becomes 0 and lands in Pictures, while
    // an unknown text above lands in Documents.
    const qint64 code = mediaType.isInteger() ? mediaType.integer() : mediaType.isReal() ? qint64(mediaType.real()) : 0;
    switch (code) {
    case 0:
        return QStringLiteral("Pictures");
    case 1:
        return QStringLiteral("Videos");
    case 2:
        return QStringLiteral("Music");
    default:
        return QStringLiteral("Documents");
    }
}

QString backupDestination(
    const QString &root, const QString &source, const QString &name, const SqlValue &mediaType, const QString &home)
{
    const QString homePrefix = home.toLower() + QLatin1Char('/');
    // The comparison ignores case but the rest is cut from the original text: home /home/u and
    // source /home/U/Docs/A.txt give Docs/A.txt below the root.
    if (!home.isEmpty() && source.toLower().startsWith(homePrefix))
        return root + QLatin1Char('/') + source.mid(homePrefix.size());
    return root + QLatin1Char('/') + backupKindFolder(mediaType) + QLatin1Char('/') + name;
}

QString backupRelativeKey(const QString &destination, const QString &root)
{
    // A backslash is a name character here, never a separator.
    QString key = destination.mid(root.size()).toLower();
    if (key.startsWith(QLatin1Char('/')))
        key.remove(0, 1);
    return key;
}

QString namesakePath(const QString &destination, const QString &fingerprint)
{
    const qsizetype slash = destination.lastIndexOf(QLatin1Char('/'));
    const QString folder = destination.left(slash + 1);
    const QString name = destination.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 belongs to the name: .env gets the suffix at its end, while a.tar.gz
    // becomes a.tar_01234567.gz.
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    return folder + stem + QLatin1Char('_') + fingerprint.left(8) + extension;
}

} // namespace corvanta
