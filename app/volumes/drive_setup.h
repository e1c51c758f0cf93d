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

// The drive set-up at start: the first drive list, the volumes found on it, the
// re-attachment, `drivesInitialised` (set however the set-up ends, so the start-up
// scan never waits for nothing), then the periodic timers.
QCoro::Task<> initialiseDrives(const SqlExecutor &catalogue, VolumesPart &part, VolumesScanHost &host);

} // namespace corvanta
