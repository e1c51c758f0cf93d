#pragma once

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"

namespace corvanta {

// Whether the disk at a volume's root is really that volume's disk: the volume is in
// `_volumeRoots` and lies on the system disk, or its mount root is mounted now and
// reports the volume's serial (or the stored serial begins with the one read and "-").
// A disk swapped in at the same mount root keeps the stale entry until the next drive
// tick, so every write to or removal from a volume asks this first. An empty stored
// serial skips the serial test; an unreadable serial refuses.
QCoro::Task<bool> isVolumeDiskMounted(VolumeRootMap volumeRoots, Volume volume);

} // namespace corvanta
