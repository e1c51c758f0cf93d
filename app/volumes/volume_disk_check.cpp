/*
 * Confirms a volume's disk in steps of rising cost, from the map entry through the list of mounted
 * drives to the serial read from the disk, and stops at the first step that settles the answer.
 */
#include "volumes/volume_disk_check.h"

#include "volumes/disk_info.h"

namespace corvanta {

QCoro::Task<bool> isVolumeDiskMounted(VolumeRootMap volumeRoots, Volume volume)
{
    const auto entry = volumeRoots.constFind(volume.id);
    if (entry == volumeRoots.constEnd())
        co_return false;
    const QString mountRoot = volumeRootOf(*entry);
    if (mountRoot.isEmpty())
        co_return true;
    const QStringList drives = co_await listMountedDrives();
    // The "|" closes the mount root: "/media/A|" does not match a drive listed as "/media/AB|...".
    const QString prefix = mountRoot + QLatin1Char('|');
    const bool mounted = std::any_of(
        drives.begin(), drives.end(), [&prefix](const QString &drive) { return drive.startsWith(prefix); });
    if (!mounted)
        co_return false;
    const QString stored = volume.serialNumber.value_or(QString());
    if (stored.isEmpty())
        co_return true;
    const std::optional<VolumeInfo> info = co_await readVolumeInfo(mountRoot);
    if (!info || info->serial.isEmpty())
        co_return false;
    // A serial read as "1A2B" matches the stored "1A2B" and "1A2B-Foto", but not "1A2BC".
    co_return info->serial == stored || stored.startsWith(info->serial + QLatin1Char('-'));
}

} // namespace corvanta
