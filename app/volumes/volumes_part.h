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

#include "volumes/path_service.h"

namespace corvanta {

class HomeController;
class VolumesScanHost;

struct ScanFlags {
    bool fullRescan = false;
    bool force = false;
    bool immediate = false;
};

// The home controller's volumes-and-indexing state and operations. The
// operations here are the ones the shell calls; their bodies belong to the
// volumes work and do nothing until it lands.
class VolumesPart {
    Q_DISABLE_COPY_MOVE(VolumesPart)
public:
    explicit VolumesPart(HomeController &home);
    virtual ~VolumesPart();

    // Offers of folders and drives.
    QSet<QString> promptedRoots;
    bool offerDialogShowing = false;
    QFuture<void> offerChain; // starts as a completed future

    // Drives.
    std::optional<qint64> lastQuickRefreshAt; // monotonic ms
    bool drivesInitialised = false;
    QStringList knownDrives;
    VolumeRootMap _volumeRoots;
    QHash<qint64, qint64> lastVolumeConnectAt; // monotonic ms
    QSet<qint64> watchedBackupVolumeIds;

    // Scan.
    bool scanning = false;
    bool firstScanRunning = false;
    bool scanCancelRequested = false;
    qint64 scanProcessedCount = 0;
    qint64 scanAddedCount = 0;
    QString scanCurrentFolder;
    QString scanVolumeLabel;
    std::optional<qint64> lastScanEndedAt; // monotonic ms
    QString pauseText;
    bool startNowRequested = false;
    bool skipWhatsApp = true;
    std::optional<QString> ffprobePath;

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
    virtual QCoro::Task<> readVideoLocations();
    // The volume manager dialog; completes when the user closes it.
    virtual QCoro::Task<> showVolumeManager();
    // Where a registered volume's folder is now, or none when it is not mounted.
    virtual std::optional<QString> mountedPath(qint64 volumeId, const QString &relative) const;

    // Full rescan of every mounted volume; false when refused because a scan runs.
    QCoro::Task<bool> rescanAllVolumes();
    // The scan's view of the controller (triggers, retries, timers, video positions).
    VolumesScanHost &scanHost() { return *m_scanHost; }

    // The three marks every scan caller uses around its scans.
    void markScanStarted();
    void markScanEnded();
    void markScanFinished();

protected:
    HomeController &home;

private:
    std::unique_ptr<VolumesScanHost> m_scanHost;
};

} // namespace corvanta
