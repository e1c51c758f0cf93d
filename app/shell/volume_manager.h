#pragma once

#include <qcoro/qcorotask.h>

#include "volumes/volume_details.h"

namespace corvanta {

class HomeController;

// What the volume manager is opened with: the catalogue, the rescan of one volume, the
// indexing of a new folder (then the manager again), the backup flag and the rescue of
// orphaned files onto one volume.
DiskDetailsConfig buildVolumeManagerConfig(HomeController &home);

// The files that only backup disks hold, copied onto that volume.
QCoro::Task<> rescueOrphansForVolume(HomeController &home, qint64 volumeId);

} // namespace corvanta
