/*
 * Converts between absolute paths and the form kept in storage, which leaves out the mount root so
 * that it still fits when a disk is mounted elsewhere. rootUnder finds the mount root, and the
 * stripping and rebuilding methods rest on it. relativeToRoot makes the stored form,
 * absoluteCopyPath and mountedPath put a current mount root back in front. The work is on text
 * alone, with mount bases and system folders taken from the platform layer. The free functions at
 * the end pass their calls to the shared instance.
 */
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
    // Whatever the name says, the accepted starts are those the platform layer lists for the
    // running system.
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

namespace {

// The first base that matches decides. With the base "/media/ann/", the path
// "/media/ann/Disk/Foto" gives "/media/ann/Disk"; a path under no base gives the empty text, which
// stands for the system disk.
QString rootUnder(const QStringList &bases, const QString &path)
{
    for (const QString &base : bases) {
        if (!path.startsWith(base, Qt::CaseSensitive))
            continue;
        const qsizetype slash = path.indexOf(QLatin1Char('/'), base.size());
        // No further slash means that the path is the mount root itself.
        return slash < 0 ? path : path.left(slash);
    }
    return {};
}

} // namespace

QString PathService::volumeRootOf(const QString &path) const
{
    return rootUnder(platform::mountBases(), path);
}

QString PathService::stripVolumeRoot(const QString &path) const
{
    const QString root = volumeRootOf(path);
    return root.isEmpty() ? path : path.mid(root.size());
}

// Both sides lose their mount root first, so the disk may have been mounted under another name.
// "/media/ann/Disk/Foto/a.jpg" under "/media/ann/Disk/Foto" becomes "/Foto/a.jpg" against "/Foto",
// and the result is "a.jpg".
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
    // A backslash at the front has only now become a slash, after relativeToRoot removed its own:
    // "\Foto\a.jpg" with an empty root ends as "Foto/a.jpg".
    if (p.startsWith(QLatin1Char('/')))
        p.remove(0, 1);
    return p;
}

QString PathService::withTrailingSlash(const QString &path) const
{
    return path.isEmpty() ? QStringLiteral("/") : path + QLatin1Char('/');
}

// Joins the current mount root, the scan folder without its old mount root, and the stored path.
// With the base "/media/ann/", a volume now at "/media/ann/Disk2/Foto", the scan folder
// "/media/ann/Disk/Foto/" and "a.jpg" give "/media/ann/Disk2/Foto/a.jpg".
QString PathService::absoluteCopyPath(const QString &relativePath, const std::optional<QString> &scanFolder,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId, const VolumeRootMap &volumeRoots) const
{
    // An empty stored path names no file, so the result is empty too and not the scan folder.
    if (relativePath.isEmpty())
        return {};
    QString mount;
    // The map of mounted volumes comes first; rootPath serves when there is no id or the map lacks
    // it. With neither, mount stays empty and the path is built for the system disk.
    if (const auto found = volumeId ? volumeRoots.constFind(*volumeId) : volumeRoots.constEnd();
        found != volumeRoots.constEnd())
        mount = *found;
    else if (rootPath)
        mount = *rootPath;
    // The bases read the environment: once for both roots, as a search resolves every
    // match's path.
    const QStringList bases = platform::mountBases();
    const QString base = rootUnder(bases, mount);
    QString folder;
    if (scanFolder) {
        const QString root = rootUnder(bases, *scanFolder);
        folder = root.isEmpty() ? *scanFolder : scanFolder->mid(root.size());
    }
    // Keeps the join below to a single slash; a scan folder of "/" becomes empty here.
    if (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    const QString rel = relativePath.startsWith(QLatin1Char('/')) ? relativePath.mid(1) : relativePath;
    return base + folder + QLatin1Char('/') + rel;
}

// The functions from here to absoluteCopyPath add nothing of their own; change the behaviour in
// the class.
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
    // The map's value includes the scan folder, so only its mount root is used:
    // "/media/ann/Disk/Foto" and the stored "/Foto/2019" give "/media/ann/Disk/Foto/2019".
    const QString base = volumeRootOf(*found);
    if (storedFolder.startsWith(QLatin1Char('/')))
        return base + storedFolder;
    return base + QLatin1Char('/') + storedFolder;
}

} // namespace corvanta
