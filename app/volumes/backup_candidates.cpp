/*
 * Predicates and an ordering over catalogue volumes; they look only at the fields and the mount
 * map handed in, so an answer is as current as that map.
 */
#include "volumes/backup_candidates.h"

#include <algorithm>

#include "catalogue/row_records.h"

namespace corvanta {
namespace {
constexpr qint64 kMobileVolumeType = 2;
}

bool isUsableBackupVolume(const Volume &volume)
{
    return volume.isBackup && volume.backupPath && !volume.ignored;
}

bool isBackupCandidate(const Volume &volume, const VolumeRootMap &volumeRoots)
{
    if (volume.ignored || volume.isBackup || volume.type == kMobileVolumeType || volume.deviceId)
        return false;
    const auto mounted = volumeRoots.constFind(volume.id);
    // An empty mount root is what marks the system disk; the end check must come before the
    // dereference.
    if (mounted != volumeRoots.constEnd() && volumeRootOf(*mounted).isEmpty())
        return false;
    return true;
}

void byTotalSizeDescending(std::vector<Volume> &volumes)
{
    std::stable_sort(volumes.begin(), volumes.end(),
        [](const Volume &a, const Volume &b) { return a.totalSize.value_or(0) > b.totalSize.value_or(0); });
}

} // namespace corvanta
