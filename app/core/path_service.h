#pragma once

#include <QMap>
#include <QString>

#include <optional>

namespace corvanta {

// Volume id -> mounted scan folder (the current mount root followed by the stored scan
// folder). The controller's `_volumeRoots` has this type.
using VolumeRootMap = QMap<qint64, QString>;

// The one place that decides what a path means: which disk it lies on, how it is
// stored without its mount root, and how a stored copy path becomes absolute again.
// A mount root is the empty text for the system disk, else a mount base followed by
// the disk's mount name ("/media/ann/Disk"). Holds no state.
class PathService final {
public:
    static PathService &instance();

    // $HOME, or "/Users/Shared" when unset.
    QString homeDirectory() const;
    // The support folder as text; creates nothing.
    QString appSupportPath() const;
    // True for paths starting (case-sensitively) with an accepted start of this system;
    // tells absolute computer paths from stored and phone paths.
    bool isAbsoluteMacPath(const QString &path) const;
    // True for a folder a scan may walk: every absolute folder but the kernel's.
    bool isAcceptedScanRoot(const QString &path) const;
    bool isSystemDiskRoot(const QString &root) const { return root.isEmpty(); }
    // The mount root a path lies under; the empty text outside every mount base.
    QString volumeRootOf(const QString &path) const;
    // The path less its mount root; unchanged when it has none.
    QString stripVolumeRoot(const QString &path) const;
    // The form stored in copies.path for a file under a scan folder; backslashes are
    // kept, as they are name characters on this system.
    QString relativeToRoot(const QString &path, const QString &root) const;
    // The same for a path in Windows form (imported rows): backslashes become "/".
    QString relativeToRootFromWindowsPath(const QString &path, const QString &root) const;
    // "/" for the empty text, else the path with "/" appended (always).
    QString withTrailingSlash(const QString &path) const;
    QString absoluteCopyPath(const QString &relativePath, const std::optional<QString> &scanFolder,
        const std::optional<QString> &rootPath, std::optional<qint64> volumeId, const VolumeRootMap &volumeRoots) const;

private:
    PathService() = default;
    Q_DISABLE_COPY_MOVE(PathService)
};

// Forwarding forms of the shared instance.
QString homeDirectory();
QString appSupportPath();
QString volumeRootOf(const QString &path);
QString stripVolumeRoot(const QString &path);
bool isAbsoluteMacPath(const QString &path);
bool isAcceptedScanRoot(const QString &path);
QString withTrailingSlash(const QString &path);
QString relativeToRoot(const QString &path, const QString &root);
QString relativeToRootFromWindowsPath(const QString &path, const QString &root);
QString absoluteCopyPath(const QString &relativePath, const std::optional<QString> &scanFolder,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId, const VolumeRootMap &volumeRoots);

// The current absolute form of a stored folder of a volume (usually its scan_from);
// none when the volume is not mounted. The controller's `mountedPath` forwards here
// with its `_volumeRoots`.
std::optional<QString> mountedPath(const VolumeRootMap &volumeRoots, qint64 volumeId, const QString &storedFolder);

} // namespace corvanta
