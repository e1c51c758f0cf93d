#include "volumes/volumes_part.h"

#include "catalogue/catalogue_database.h"
#include "platform/clock.h"
#include "shell/detached.h"
#include "shell/home_controller.h"
#include "volumes/drive_setup.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volume_scan.h"

namespace corvanta {

VolumesPart::VolumesPart(HomeController &home)
    : offerChain(QtFuture::makeReadyFuture())
    , home(home)
    , m_scanHost(std::make_unique<VolumesScanHost>(home, *this))
{
}

VolumesPart::~VolumesPart() = default;

QCoro::Task<> VolumesPart::scanVolume(qint64 volumeId, QString folder, ScanFlags flags)
{
    return corvanta::scanVolume(*m_scanHost, volumeId, std::move(folder), flags);
}

QCoro::Task<> VolumesPart::quickRefresh()
{
    return corvanta::quickRefresh(*m_scanHost);
}

QCoro::Task<bool> VolumesPart::rescanAllVolumes()
{
    return corvanta::rescanAllVolumes(*m_scanHost);
}

QCoro::Task<> VolumesPart::periodicRescan()
{
    return corvanta::periodicRescan(*m_scanHost);
}

QCoro::Task<> VolumesPart::initialiseDrives()
{
    if (!home.catalogueDatabase) {
        drivesInitialised = true;
        return []() -> QCoro::Task<> { co_return; }();
    }
    return corvanta::initialiseDrives(*home.catalogueDatabase, *this, *m_scanHost);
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
    VideoPositionScope scope;
    scope.catalogue = home.catalogueDatabase.get();
    if (!scope.catalogue)
        return []() -> QCoro::Task<> { co_return; }();
    scope.homeExists = [this] { return home.mounted(); };
    scope.volumeRoots = _volumeRoots;
    scope.refreshPinsInBackground = [this] { m_scanHost->refreshPinsInBackground(); };
    return m_scanHost->videoPositions().readVideoLocations(std::move(scope));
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
