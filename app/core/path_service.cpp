#include "core/path_service.h"

#include "platform/mount_bases.h"
#include "platform/platform_paths.h"

namespace corvanta {

PathService &PathService::instance()
{
    static PathService service;
    return service;
}

QString PathService::homeDirectory() const
{
    return platform::homeDirectory();
}

QString PathService::appSupportPath() const
{
    return platform::supportFolder();
}

bool PathService::isAbsoluteMacPath(const QString &path) const
{
    const QStringList starts = platform::knownSystemPathStarts();
    for (const QString &start : starts) {
        if (path.startsWith(start, Qt::CaseSensitive))
            return true;
    }
    return false;
}

bool PathService::isAcceptedScanRoot(const QString &path) const
{
    return platform::isAcceptedAbsolutePath(path);
}

QString PathService::volumeRootOf(const QString &path) const
{
    const QStringList bases = platform::mountBases();
    for (const QString &base : bases) {
        if (!path.startsWith(base, Qt::CaseSensitive))
            continue;
        const qsizetype slash = path.indexOf(QLatin1Char('/'), base.size());
        return slash < 0 ? path : path.left(slash);
    }
    return {};
}

QString PathService::stripVolumeRoot(const QString &path) const
{
    const QString root = volumeRootOf(path);
    return root.isEmpty() ? path : path.mid(root.size());
}

QString PathService::relativeToRoot(const QString &path, const QString &root) const
{
    QString p = stripVolumeRoot(path);
    const QString r = stripVolumeRoot(root);
    // A plain text prefix, as stored paths have always been made.
    if (p.toLower().startsWith(r.toLower()))
        p = p.mid(r.size());
    // A backslash is an ordinary name character here: "Mare\\2019.jpg" is one file.
    if (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    return p;
}

QString PathService::relativeToRootFromWindowsPath(const QString &path, const QString &root) const
{
    QString p = relativeToRoot(path, root);
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    return p;
}

QString PathService::withTrailingSlash(const QString &path) const
{
    return path.isEmpty() ? QStringLiteral("/") : path + QLatin1Char('/');
}

QString PathService::absoluteCopyPath(const QString &relativePath, const std::optional<QString> &scanFolder,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId, const VolumeRootMap &volumeRoots) const
{
    QString mount;
    if (volumeId && volumeRoots.contains(*volumeId))
        mount = volumeRoots.value(*volumeId);
    else if (rootPath)
        mount = *rootPath;
    const QString base = volumeRootOf(mount);
    if (relativePath.isEmpty())
        return {};
    QString folder = scanFolder ? stripVolumeRoot(*scanFolder) : QString();
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    const QString rel = relativePath.startsWith(QLatin1Char('/')) ? relativePath.mid(1) : relativePath;
    return base + folder + QLatin1Char('/') + rel;
}

QString homeDirectory()
{
    return PathService::instance().homeDirectory();
}
QString appSupportPath()
{
    return PathService::instance().appSupportPath();
}
QString volumeRootOf(const QString &path)
{
    return PathService::instance().volumeRootOf(path);
}
QString stripVolumeRoot(const QString &path)
{
    return PathService::instance().stripVolumeRoot(path);
}
bool isAbsoluteMacPath(const QString &path)
{
    return PathService::instance().isAbsoluteMacPath(path);
}
bool isAcceptedScanRoot(const QString &path)
{
    return PathService::instance().isAcceptedScanRoot(path);
}
QString withTrailingSlash(const QString &path)
{
    return PathService::instance().withTrailingSlash(path);
}

QString relativeToRoot(const QString &path, const QString &root)
{
    return PathService::instance().relativeToRoot(path, root);
}

QString relativeToRootFromWindowsPath(const QString &path, const QString &root)
{
    return PathService::instance().relativeToRootFromWindowsPath(path, root);
}

QString absoluteCopyPath(const QString &relativePath, const std::optional<QString> &scanFolder,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId, const VolumeRootMap &volumeRoots)
{
    return PathService::instance().absoluteCopyPath(relativePath, scanFolder, rootPath, volumeId, volumeRoots);
}

std::optional<QString> mountedPath(const VolumeRootMap &volumeRoots, qint64 volumeId, const QString &storedFolder)
{
    const auto found = volumeRoots.constFind(volumeId);
    if (found == volumeRoots.constEnd())
        return std::nullopt;
    const QString base = volumeRootOf(*found);
    if (storedFolder.startsWith(QLatin1Char('/')))
        return base + storedFolder;
    return base + QLatin1Char('/') + storedFolder;
}

} // namespace corvanta
