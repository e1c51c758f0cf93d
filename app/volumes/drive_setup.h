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

// The part of a drive's connection that finds its known volumes: each matching volume
// that is not ignored gets its mounted scan folder in `_volumeRoots`, its sizes and
// `last_seen`. Offers, reconciliation and backup starts belong to the drive watch.
QCoro::Task<> attachDriveVolumes(const SqlExecutor &catalogue, VolumesPart &part, QString driveEntry);

// Volumes without a serial number: the first drive root under which the scan folder
// exists becomes their mount.
QCoro::Task<> reattachOrphanVolumes(const SqlExecutor &catalogue, VolumesPart &part, QStringList roots);

// The drive set-up at start: the first drive list, the volumes found on it, the
// re-attachment, `drivesInitialised` (set however the set-up ends, so the start-up
// scan never waits for nothing), then the periodic timers.
QCoro::Task<> initialiseDrives(const SqlExecutor &catalogue, VolumesPart &part, VolumesScanHost &host);

} // namespace corvanta
