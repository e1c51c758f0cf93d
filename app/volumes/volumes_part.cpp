#include "volumes/volumes_part.h"

#include "platform/clock.h"
#include "shell/home_controller.h"

namespace corvanta {

VolumesPart::VolumesPart(HomeController &home)
    : offerChain(QtFuture::makeReadyFuture())
    , home(home)
{
}

VolumesPart::~VolumesPart() = default;

QCoro::Task<> VolumesPart::scanVolume(qint64, QString, ScanFlags)
{
    co_return;
}

QCoro::Task<> VolumesPart::quickRefresh()
{
    co_return;
}

QCoro::Task<> VolumesPart::periodicRescan()
{
    co_return;
}

QCoro::Task<> VolumesPart::initialiseDrives()
{
    drivesInitialised = true;
    co_return;
}

QCoro::Task<> VolumesPart::checkForNewDrives()
{
    co_return;
}

QCoro::Task<> VolumesPart::relabelHomeFolderVolumes()
{
    co_return;
}

QCoro::Task<> VolumesPart::offerCloudFolders()
{
    co_return;
}

QCoro::Task<> VolumesPart::offerDivergedFolders()
{
    co_return;
}

QCoro::Task<> VolumesPart::offerMediaFoldersScan()
{
    co_return;
}

QCoro::Task<> VolumesPart::readVideoLocations()
{
    co_return;
}

QCoro::Task<> VolumesPart::showVolumeManager()
{
    co_return;
}

std::optional<QString> VolumesPart::mountedPath(qint64 volumeId, const QString &relative) const
{
    return corvanta::mountedPath(_volumeRoots, volumeId, relative);
}

void VolumesPart::markScanStarted()
{
    home.redraw([this] {
        scanning = true;
        scanProcessedCount = 0;
        scanCancelRequested = false;
    });
}

void VolumesPart::markScanEnded()
{
    home.redraw([this] {
        scanning = false;
        lastScanEndedAt = clock().monotonicMs();
    });
}

void VolumesPart::markScanFinished()
{
    home.redraw([this] {
        scanning = false;
        home.map().hideMapWebView = false;
        lastScanEndedAt = clock().monotonicMs();
    });
}

} // namespace corvanta
