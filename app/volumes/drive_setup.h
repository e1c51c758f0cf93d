#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace corvanta {

class SqlExecutor;
class VolumesPart;
class VolumesScanHost;

// Labels of disks that are never volumes (the system disk aside).
bool isReservedDiskLabel(const QString &label);

// Volumes without a serial number: the first drive root under which the scan folder
// exists becomes their mount.
QCoro::Task<> reattachOrphanVolumes(const SqlExecutor &catalogue, VolumesPart &part, QStringList roots);

// The volumes of the drives mounted now, as the set-up at start finds them, without
// any offer, scan, backup or catalogue write: each known disk's volumes mounted, the
// serial-less ones re-attached, the archive and backup watchers started. For a
// catalogue that has just replaced another.
QCoro::Task<> attachDriveVolumes(const SqlExecutor &catalogue, VolumesPart &part);

// The catalogue is being replaced: every watcher stopped (its queued events dropped)
// and no volume id of the old catalogue left mounted or watched.
void forgetVolumes(VolumesPart &part);

// The drive set-up at start: the first drive list, the volumes found on it, the
// re-attachment, `drivesInitialised` (set however the set-up ends, so the start-up
// scan never waits for nothing), then the periodic timers.
QCoro::Task<> initialiseDrives(const SqlExecutor &catalogue, VolumesPart &part, VolumesScanHost &host);

} // namespace corvanta
