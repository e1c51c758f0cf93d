#pragma once

#include <QFuture>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"
#include "core/path_service.h"
#include "platform/folder_watch.h"
#include "volumes/scan_progress.h"
#include "volumes/volume_registration.h"

namespace corvanta {

class VolumeWatchers;
class VolumesHost;
class VolumesScanHost;

// A new disk as its offer shows it.
struct NewDriveOffer {
    QString root;
    QString label;
    QString serial;
    qint64 totalBytes = 0;
    qint64 freeBytes = 0;
    qint64 type = 0;
};

struct ScanFlags {
    bool fullRescan = false;
    bool force = false;
    bool immediate = false;
    // With fullRescan: a file still at a path the catalogue knows keeps its row unread;
    // only the vanished rows go and the unknown files are read. What a watcher needs
    // after it lost events: they were moves, deletes and creates, never content.
    bool keepKnownPaths = false;
};

// The home controller's volumes-and-indexing state and operations. Others read the
// state; it changes only through the operations here, each with one notification.
// Operations the volumes work has not filled in yet do nothing.
class VolumesPart {
    Q_DISABLE_COPY_MOVE(VolumesPart)
public:
    explicit VolumesPart(VolumesHost &host);
    virtual ~VolumesPart();

    // Offers of folders and drives.
    const QSet<QString> &promptedRoots() const { return m_promptedRoots; }
    bool offerDialogShowing() const { return m_offerDialogShowing; }
    QFuture<void> offerChain() const { return m_offerChain; } // starts as a completed future

    // Drives.
    bool drivesInitialised() const { return m_drivesInitialised; }
    const QStringList &knownDrives() const { return m_knownDrives; }
    const VolumeRootMap &_volumeRoots() const { return m_volumeRoots; }
    const QHash<qint64, qint64> &lastVolumeConnectAt() const { return m_lastVolumeConnectAt; } // monotonic ms
    const QSet<qint64> &watchedBackupVolumeIds() const { return m_watchedBackupVolumeIds; }

    // Scan.
    const ScanProgress &progress() const { return m_progress; }
    bool scanning() const { return m_progress.scanning(); }
    bool firstScanRunning() const { return m_firstScanRunning; }
    bool scanCancelRequested() const { return m_progress.scanCancelRequested(); }
    qint64 scanProcessedCount() const { return m_progress.scanProcessedCount(); }
    qint64 scanAddedCount() const { return m_progress.scanAddedCount(); }
    const QString &scanCurrentFolder() const { return m_progress.scanCurrentFolder(); }
    const QString &scanVolumeLabel() const { return m_progress.scanVolumeLabel(); }
    std::optional<qint64> lastScanEndedAt() const { return m_progress.lastScanEndedAt(); } // monotonic ms
    std::optional<qint64> lastQuickRefreshAt() const { return m_progress.lastQuickRefreshAt(); } // monotonic ms
    const QString &pauseText() const { return m_progress.pauseText(); }
    bool startNowRequested() const { return m_progress.startNowRequested(); }
    bool skipWhatsApp() const { return m_skipWhatsApp; }
    const std::optional<QString> &ffprobePath() const { return m_ffprobePath; }

    // Scans one folder of a volume; does not touch `scanning` (callers mark it).
    virtual QCoro::Task<> scanVolume(qint64 volumeId, QString folder, ScanFlags flags);
    virtual QCoro::Task<> quickRefresh();
    virtual QCoro::Task<> periodicRescan();
    virtual QCoro::Task<> initialiseDrives();
    virtual QCoro::Task<> checkForNewDrives();
    virtual QCoro::Task<> relabelHomeFolderVolumes();
    virtual QCoro::Task<> offerCloudFolders();
    virtual QCoro::Task<> offerDivergedFolders();
    virtual QCoro::Task<> offerMediaFoldersScan();
    // Where the media-folders offer looks for top-level folders: "/" (tests give a fixture).
    void setSystemRootForTesting(const QString &root) { m_systemRoot = root; }
    virtual QCoro::Task<> readVideoLocations();
    // The volume manager dialog; completes when the user closes it.
    virtual QCoro::Task<> showVolumeManager();
    // The recursive watcher of an archive volume's folder; a second start on the same
    // folder does nothing, on another folder it replaces the volume's first.
    virtual void startFileWatcher(QString folder, qint64 volumeId);
    // The watcher of a connected backup volume's scan folder; never creates the folder.
    virtual void startBackupVolumeWatcher(QString folder, qint64 volumeId);
    // A file or folder created or deleted in a volume's watched tree (the phone receipt
    // hands its received files here too): pins, and for a delete the copy rows.
    virtual QCoro::Task<> applyWatchedCreateOrDelete(platform::WatchEvent event, qint64 volumeId);
    QCoro::Task<> applyWatchedMove(platform::WatchEvent event, qint64 volumeId);
    // The event routers of the two kinds of watcher.
    void onFolderWatchEvent(const platform::WatchEvent &event, qint64 volumeId);
    void onBackupVolumeWatchEvent(const platform::WatchEvent &event, qint64 volumeId);
    // Both routers drop the events on this path (source or destination) until `untilMs`
    // (monotonic): a repair's own Trash move and write are not the user's.
    void holdWatchedPath(const QString &path, qint64 untilMs);
    // One watcher per mounted archive volume (the drive set-up's step).
    QCoro::Task<> startVolumeWatchers();
    const VolumeWatchers &watchers() const { return *m_watchers; }
    // Where a registered volume's folder is now, or none when it is not mounted.
    virtual std::optional<QString> mountedPath(qint64 volumeId, const QString &relative) const;

    // One mounted drive ("<root>|<kind>"): a known volume coming back, a new disk
    // offered, or a disk left alone. The drive set-up at start passes automaticStart off.
    QCoro::Task<> onDriveConnected(QString entry, bool automaticStart = true);
    // The disk offers of the volume manager; each completes when its dialog has closed
    // and its action has finished, and lets the disk be offered again.
    virtual QCoro::Task<> showNewDriveDialog(NewDriveOffer offer);
    virtual QCoro::Task<> offerMacDisk(QString serial, qint64 totalBytes, qint64 freeBytes, qint64 type);
    virtual QCoro::Task<> offerKnownDisk(Volume row, QString mountFolder);
    // A known disk scanned from its mounted folder, then, for a backup volume, its
    // pending deletions and its backup; the scan and backup status cleared on every way out.
    virtual QCoro::Task<> scanAndCopyVolume(Volume row, QString mountFolder);
    // Queues an offer behind the earlier ones and behind the first scan; a failing offer
    // never blocks the next. Completes when this offer has run.
    QFuture<void> enqueueDriveOffer(std::function<QCoro::Task<>()> action);

    // Registers a volume (or finds the one holding its serial); its mount is recorded,
    // a new backup volume starts its countdown.
    QCoro::Task<qint64> registerVolume(VolumeRegistration registration);
    // The user picks a folder and it becomes an archive volume of its own, watched and
    // scanned; a folder already indexed is offered for a rescan. A drive offer passes
    // the drive's root as the starting folder and the drive's serial.
    QCoro::Task<> indexFolder(
        std::optional<QString> initialDirectory = std::nullopt, std::optional<QString> serial = std::nullopt);
    // The volume manager's action: indexFolder, then the manager again.
    QCoro::Task<> indexFolderAction();

    // Full rescan of every mounted volume; false when refused because a scan runs.
    QCoro::Task<bool> rescanAllVolumes();
    // The scan's view of the controller (triggers, retries, timers, video positions).
    VolumesScanHost &scanHost() { return *m_scanHost; }

    // The three marks every scan caller uses around its scans.
    void markScanStarted();
    void markScanEnded();
    void markScanFinished();
    // `lastScanEndedAt` = now without a scan (the detail panel closing); no notification.
    void stampScanEnded();
    // Asks the running scan to stop.
    void requestScanCancel();
    // Ends the pause of a scan that waits for the computer to be left alone.
    void requestScanStartNow();
    // The busy pause of a backup, shown where the scan's is; an empty text ends it.
    void showPause(const QString &text);
    void clearStartNow();
    void setFirstScanRunning(bool running);
    // The messaging-app preference the phone link reads at start.
    void setSkipWhatsApp(bool skip);

    // The drive set-up's results.
    void setKnownDrives(const QStringList &drives);
    void mountVolume(qint64 volumeId, const QString &scanFolder);
    void unmountVolume(qint64 volumeId);
    void markDrivesInitialised();
    // A backup volume's watcher started or ended.
    void setBackupVolumeWatched(qint64 volumeId, bool watched);
    // A serial whose offer is queued or showing; released when its dialog closes.
    void addPromptedRoot(const QString &serial);
    void setOfferDialogShowing(bool showing);
    void releasePromptedRoot(const QString &serial);
    void noteVolumeConnect(qint64 volumeId, qint64 nowMs);
    // A catalogue swap: every watcher stops and the connect times go with the old ids.
    void stopAllWatchers();
    void clearVolumeConnects();
    // The check's drive list went from `knownDrives` to `roots`: the mounts of the roots
    // that went away are dropped (never the system disk's), as an entry means connected.
    void replaceKnownDrives(const QStringList &roots);
    bool drivesListed() const { return m_drivesListed; }

protected:
    VolumesHost &host;

private:
    friend class VolumesScanHost;

    QSet<QString> m_promptedRoots;
    bool m_offerDialogShowing = false;
    QFuture<void> m_offerChain;
    bool m_drivesInitialised = false;
    bool m_drivesListed = false;
    QStringList m_knownDrives;
    VolumeRootMap m_volumeRoots;
    QHash<qint64, qint64> m_lastVolumeConnectAt;
    QSet<qint64> m_watchedBackupVolumeIds;
    ScanProgress m_progress;
    bool m_firstScanRunning = false;
    bool m_skipWhatsApp = true;
    std::optional<QString> m_ffprobePath;
    QString m_systemRoot = QStringLiteral("/");
    std::unique_ptr<VolumesScanHost> m_scanHost;
    std::unique_ptr<VolumeWatchers> m_watchers;
};

} // namespace corvanta
