/*
 * Default host hooks that finish at once without effect, so a host overrides just those it
 * supports.
 */
#include "volumes/volumes_host.h"

#include "volumes/volume_details.h"

namespace corvanta {

QCoro::Task<> VolumesHost::backupVolumeNow(Volume volume, bool noBusyPause)
{
    // The co_return below makes this a coroutine; without it the caller would get no task to
    // await.
    Q_UNUSED(volume)
    Q_UNUSED(noBusyPause)
    co_return;
}

QCoro::Task<> VolumesHost::backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool silentIfNothing)
{
    Q_UNUSED(volumeId)
    Q_UNUSED(backupPath)
    Q_UNUSED(noBusyPause)
    Q_UNUSED(silentIfNothing)
    co_return;
}

QCoro::Task<> VolumesHost::applyPendingDeletions(qint64 volumeId)
{
    Q_UNUSED(volumeId)
    co_return;
}

QCoro::Task<> VolumesHost::importFromUsb(QString source)
{
    Q_UNUSED(source)
    co_return;
}

// Defined out of line because the optional needs the complete DiskDetailsConfig, which the header
// only forward-declares.
std::optional<DiskDetailsConfig> VolumesHost::volumeManagerConfig()
{
    return std::nullopt;
}

} // namespace corvanta
