#pragma once

#include <vector>

#include "core/path_service.h"

namespace corvanta {

struct Volume;

// A backup volume the backup can write into: a backup, with a backup path, not ignored.
bool isUsableBackupVolume(const Volume &volume);

// A volume that may be proposed as the backup disk: not ignored, not already a backup,
// not a phone, not a device's folder, and not on the system disk (a backup on the disk
// it protects is no backup). A system-disk volume is known by its mount in the volume
// roots; one not mounted cannot be told apart and stays a candidate.
bool isBackupCandidate(const Volume &volume, const VolumeRootMap &volumeRoots);

// Largest total size first, a missing size counting as 0; equal sizes keep their order.
void byTotalSizeDescending(std::vector<Volume> &volumes);

} // namespace corvanta
