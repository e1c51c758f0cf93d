#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"

namespace corvanta {

// What is known of the disk holding a path (the keys the volume identity reads).
struct DiskFacts {
    QString volumeName; // file-system label
    QString volumeUuid; // file-system UUID
    QString diskUuid; // partition UUID
    QString busProtocol; // "Disk Image" for a loop device
    bool removableMedia = false;
};

struct VolumeInfo {
    qint64 freeBytes = 0;
    qint64 totalBytes = 0;
    QString label;
    QString serial;
};

struct DiskSizes {
    qint64 totalBytes = 0;
    qint64 freeBytes = 0;
};

// Provider name -> folder, in the order found.
using CloudFolderMap = std::vector<std::pair<QString, QString>>;

// Facts of the disk whose mount holds the path; none when it is no block device.
QCoro::Task<std::optional<DiskFacts>> diskInformation(QString path);
// The device mounted where the path lies, e.g. /dev/sdb1.
std::optional<QString> deviceNameOf(const QString &path);
// Sizes of the file system holding the path; (0, 0) when unreadable.
DiskSizes diskFreeTotal(const QString &path);
// Sizes, label and serial of a mounted disk (the empty root is the system disk).
QCoro::Task<std::optional<VolumeInfo>> readVolumeInfo(QString mountRoot);
QCoro::Task<DiskSizes> volumeSizes(QString mountRoot);
// Upper case, every character outside A-Z and 0-9 removed.
QString normaliseDiskId(const QString &text);
// "|3" for the system disk, then "<mount root>|<kind>" for each disk mounted directly
// under a mount base: 2 removable, 3 fixed, 4 not describable. Disk images are left out.
QCoro::Task<QStringList> listMountedDrives();
// "<device>:<inode>" of a path, or none.
std::optional<QString> fileIdentity(const QString &path);
// Cloud-storage folders in the home folder; throws std::filesystem::filesystem_error
// when the existence of a legacy folder cannot be tested.
CloudFolderMap detectCloudFolders();
CloudFolderMap detectICloudDriveFolders();

// Free space of a mounted volume as text for the backup progress; none when the volume
// is not mounted. The controller's `refreshVolumeFreeSpace` shows it in `backupTargetFree`.
QCoro::Task<std::optional<QString>> volumeFreeSpaceText(VolumeRootMap volumeRoots, qint64 volumeId);

} // namespace corvanta
