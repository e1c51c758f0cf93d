/*
 * Keeps the state of volumes, drives and scans, and hands the long work to others. Scans and the
 * drive set-up run in free functions that reach this part through the scan host; watching goes to
 * the watchers object, and the scan marks go to the progress object. Plain setters make their
 * change inside applyChange, while progress reports through the callback given to it in the
 * constructor. Operations that need the catalogue look for it first and return an already finished
 * task when there is none.
 */
#include "volumes/volumes_part.h"

#include "catalogue/catalogue_database.h"
#include "platform/clock.h"
#include "volumes/drive_setup.h"
#include "volumes/file_watchers.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/volume_details.h"
#include "volumes/volume_scan.h"
#include "volumes/volumes_host.h"

namespace corvanta {

// The scan host and the watchers receive this part while it is still being built. The header
// declares them last, so the state they can reach already exists. The offer chain starts
// completed, so the first offer has nothing to wait for.
VolumesPart::VolumesPart(VolumesHost &host)
    : host(host)
    , m_offerChain(QtFuture::makeReadyFuture())
    , m_progress([this] { this->host.notifyChanged(); })
    , m_scanHost(std::make_unique<VolumesScanHost>(host, *this))
    , m_watchers(std::make_unique<VolumeWatchers>(host, *this))
{ }

// Defined here because the header only forward-declares the scan host and watcher classes, and
// unique_ptr needs the complete types to delete them. Both go before the state declared above
// them.
VolumesPart::~VolumesPart() = default;

QCoro::Task<> VolumesPart::scanVolume(qint64 volumeId, QString folder, ScanFlags flags)
{
    // The namespace prefix picks the free function; without it the name would find this method
    // again.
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
    if (!host.catalogueDatabase()) {
        // With no catalogue there is nothing to set up, so the drives count as initialised at
        // once. The flag is written directly, without applyChange.
        m_drivesInitialised = true;
        // The lambda must stay without captures: the task can outlive the temporary lambda object,
        // and a coroutine reads its captures from that object.
        return []() -> QCoro::Task<> { co_return; }();
    }
    return corvanta::initialiseDrives(*host.catalogueDatabase(), *this, *m_scanHost);
}

QCoro::Task<> VolumesPart::readVideoLocations()
{
    VideoPositionScope scope;
    scope.catalogue = host.catalogueDatabase().get();
    if (!scope.catalogue)
        return []() -> QCoro::Task<> { co_return; }();
    // The callbacks hold `this`, so the part must outlive the read. The home folder is checked
    // when the callback is called, while the volume roots are handed over as they stand now.
    scope.homeExists = [this] { return host.homeExists(); };
    scope.volumeRoots = m_volumeRoots;
    scope.refreshPinsInBackground = [this] { m_scanHost->refreshPinsInBackground(); };
    return m_scanHost->videoPositions().readVideoLocations(std::move(scope));
}

QCoro::Task<> VolumesPart::showVolumeManager()
{
    std::optional<DiskDetailsConfig> config = host.volumeManagerConfig();
    // No configuration means no dialog, and the task completes at once.
    if (!config)
        co_return;
    QCoro::Task<> shown = presentVolumeManager(host.uiContext(), std::move(*config));
    co_await std::move(shown);
}

void VolumesPart::startFileWatcher(QString folder, qint64 volumeId)
{
    m_watchers->startFileWatcher(folder, volumeId);
}

void VolumesPart::startBackupVolumeWatcher(QString folder, qint64 volumeId)
{
    m_watchers->startBackupVolumeWatcher(folder, volumeId);
}

QCoro::Task<> VolumesPart::applyWatchedCreateOrDelete(platform::WatchEvent event, qint64 volumeId)
{
    return m_watchers->applyWatchedCreateOrDelete(std::move(event), volumeId);
}

QCoro::Task<> VolumesPart::applyWatchedMove(platform::WatchEvent event, qint64 volumeId)
{
    return m_watchers->applyWatchedMove(std::move(event), volumeId);
}

void VolumesPart::holdWatchedPath(const QString &path, qint64 untilMs)
{
    m_watchers->holdWatchedPath(path, untilMs);
}

void VolumesPart::onFolderWatchEvent(const platform::WatchEvent &event, qint64 volumeId)
{
    m_watchers->onFolderWatchEvent(event, volumeId);
}

void VolumesPart::onBackupVolumeWatchEvent(const platform::WatchEvent &event, qint64 volumeId)
{
    m_watchers->onBackupVolumeWatchEvent(event, volumeId);
}

QCoro::Task<> VolumesPart::startVolumeWatchers()
{
    if (!host.catalogueDatabase())
        return []() -> QCoro::Task<> { co_return; }();
    return corvanta::startVolumeWatchers(*host.catalogueDatabase(), *this);
}

std::optional<QString> VolumesPart::mountedPath(qint64 volumeId, const QString &relative) const
{
    return corvanta::mountedPath(m_volumeRoots, volumeId, relative);
}

void VolumesPart::markScanStarted()
{
    m_progress.markStarted();
}

void VolumesPart::markScanEnded()
{
    // Scan times are monotonic, so a change of the wall clock cannot distort the time since the
    // last scan.
    m_progress.markEnded(clock().monotonicMs());
}

// Ends the scan as markScanEnded does, but has the host show the map view first.
void VolumesPart::markScanFinished()
{
    host.showMapWebView();
    m_progress.markEnded(clock().monotonicMs());
}

void VolumesPart::stampScanEnded()
{
    m_progress.stampScanEnded(clock().monotonicMs());
}

void VolumesPart::requestScanCancel()
{
    m_progress.requestCancel();
}

void VolumesPart::requestScanStartNow()
{
    m_progress.requestStartNow();
}

void VolumesPart::showPause(const QString &text)
{
    if (text.isEmpty())
        m_progress.clearPause();
    else
        m_progress.showPause(text);
}

void VolumesPart::clearStartNow()
{
    m_progress.clearStartNow();
}

void VolumesPart::setFirstScanRunning(bool running)
{
    applyChange(host, [this, running] { m_firstScanRunning = running; });
}

void VolumesPart::setSkipWhatsApp(bool skip)
{
    applyChange(host, [this, skip] { m_skipWhatsApp = skip; });
}

void VolumesPart::setKnownDrives(const QStringList &drives)
{
    applyChange(host, [this, &drives] {
        m_knownDrives = drives;
        // Set even when the list is empty, which tells "no drives found" from "not looked yet".
        m_drivesListed = true;
    });
}

void VolumesPart::replaceKnownDrives(const QStringList &roots)
{
    // The loop compares the old list with the new one, so it must run before m_knownDrives is
    // overwritten. With "/media/a" and "/media/b" known and only "/media/b" in roots, the mounts
    // on "/media/a" are dropped.
    applyChange(host, [this, &roots] {
        for (const QString &gone : std::as_const(m_knownDrives)) {
            if (roots.contains(gone) || PathService::instance().isSystemDiskRoot(gone))
                continue;
            // The closing slash keeps a neighbour with a longer name: when "/media/usb" goes,
            // "/media/usb/Photos" is dropped but "/media/usb2" stays.
            const QString inside = gone + QLatin1Char('/');
            m_volumeRoots.removeIf([&gone, &inside](const VolumeRootMap::iterator &it) {
                return it.value() == gone || it.value().startsWith(inside);
            });
        }
        m_knownDrives = roots;
        m_drivesListed = true;
    });
}

void VolumesPart::addPromptedRoot(const QString &serial)
{
    // The serials form a set, so adding one twice still needs only one release.
    applyChange(host, [this, &serial] { m_promptedRoots.insert(serial); });
}

void VolumesPart::setOfferDialogShowing(bool showing)
{
    applyChange(host, [this, showing] { m_offerDialogShowing = showing; });
}

void VolumesPart::releasePromptedRoot(const QString &serial)
{
    applyChange(host, [this, &serial] { m_promptedRoots.remove(serial); });
}

void VolumesPart::noteVolumeConnect(qint64 volumeId, qint64 nowMs)
{
    // A later connect of the same volume replaces its earlier time.
    applyChange(host, [this, volumeId, nowMs] { m_lastVolumeConnectAt.insert(volumeId, nowMs); });
}

void VolumesPart::stopAllWatchers()
{
    m_watchers->stopAll();
}

void VolumesPart::clearVolumeConnects()
{
    applyChange(host, [this] { m_lastVolumeConnectAt.clear(); });
}

void VolumesPart::mountVolume(qint64 volumeId, const QString &scanFolder)
{
    applyChange(host, [this, volumeId, &scanFolder] { m_volumeRoots.insert(volumeId, scanFolder); });
}

void VolumesPart::unmountVolume(qint64 volumeId)
{
    applyChange(host, [this, volumeId] { m_volumeRoots.remove(volumeId); });
}

void VolumesPart::setBackupVolumeWatched(qint64 volumeId, bool watched)
{
    // Nothing changes when the set already agrees, so no change is announced. Ending the watch of
    // an id that is not in the set compares false with false and returns here.
    if (m_watchedBackupVolumeIds.contains(volumeId) == watched)
        return;
    applyChange(host, [this, volumeId, watched] {
        if (watched)
            m_watchedBackupVolumeIds.insert(volumeId);
        else
            m_watchedBackupVolumeIds.remove(volumeId);
    });
}

void VolumesPart::markDrivesInitialised()
{
    // However the set-up ended, the periodic check may run from here on.
    applyChange(host, [this] {
        // Both flags are set in one change, so no reader is notified between them.
        m_drivesInitialised = true;
        m_drivesListed = true;
    });
}

} // namespace corvanta
