#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"

namespace corvanta {

class CatalogueDatabase;

// The disk a volume's serial names: the serial itself, or for a folder volume
// ("<disk serial>-<folder name>") the part before the first "-". Empty without a serial.
QString diskSerialOf(const std::optional<QString> &serial);

// The serial of a folder volume of a disk: the disk's serial, "-" and the folder as the
// catalogue stores it (one folder of one disk, one serial; never a disk's own serial).
QString folderVolumeSerial(const QString &diskSerial, const QString &folder);

// The volume whose folder already holds `folder` on the same disk, itself or one of its
// ancestors: a second volume there would list every file twice and count one disk as two
// places. `folder` is absolute; `diskSerial` is its disk's serial when known.
//
// A mounted volume (in `roots`) is compared by real paths and devices, so links and a
// mount name of another day do not matter, and a disk mounted inside the folder is not
// the folder's. A volume not mounted now is compared by disk serial and stored folder,
// and only when both serials are known. Ignored volumes are never scanned and cover
// nothing; `exceptId` leaves one volume out.
std::optional<Volume> volumeCoveringFolder(const std::vector<Volume> &volumes, const VolumeRootMap &roots,
    const QString &folder, const QString &diskSerial = {}, std::optional<qint64> exceptId = std::nullopt);

// `inner` lies at or below `outer` (plain "/" separated texts, compared whole segments).
bool isFolderAtOrBelow(const QString &inner, const QString &outer);

// Volumes over one folder tree of one disk, left by older registrations, become one: each
// inner volume's copies move to the outermost volume holding its folder (their paths made
// relative to it), copies it already has are dropped, and the inner row goes, with one
// log line each. Backup and ignored volumes are left alone. Two volumes are on one disk
// when their disk serials agree, or, when a serial is missing, when both folders are
// real folders of this computer on one device. One transaction per merge; answers how
// many volumes went.
QCoro::Task<int> mergeOverlappingVolumes(CatalogueDatabase &database, std::function<void(const QString &)> logLine);

} // namespace corvanta
