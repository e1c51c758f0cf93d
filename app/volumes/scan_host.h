#pragma once

#include <QObject>

#include <functional>
#include <list>
#include <memory>

#include "platform/clock.h"
#include "volumes/video_positions.h"
#include "volumes/volume_scan.h"

namespace corvanta {

class VolumesHost;
class VolumesPart;

// The program as the scan, its triggers and the drive set-up see it: the volumes
// part's state, and through the part's host the catalogue, the busy flags of backup
// and mirror, the pins.
class VolumesScanHost final : public ScanHost {
public:
    VolumesScanHost(VolumesHost &host, VolumesPart &part);
    ~VolumesScanHost() override;

    const SqlExecutor &catalogue() const override;
    bool catalogueUsable() const override;
    bool homeExists() const override;
    void requestRedraw() override;
    ScanProgress &progress() override;
    bool skipWhatsApp() const override;
    void showFileCount(qint64 count) override;
    VolumeRootMap volumeRoots() const override;
    QStringList mirrorRawFolders() const override;
    bool phoneActive() const override;
    QCoro::Task<bool> isSystemIdle(int minutes) override;
    void postponeScan(qint64 volumeId, const QString &scanRoot) override;
    void refreshPinsInBackground() override;
    QCoro::Task<bool> recordBackupOrphan(qint64 fileId) override;
    QCoro::Task<> refreshOrphanNotice() override;
    void showScanEndDialog(ScanEndDialog dialog) override;
    bool backupRunning() const override;
    bool mirrorRunning() const override;
    std::optional<QString> mountedPath(qint64 volumeId, const QString &storedFolder) const override;
    QCoro::Task<> runScan(qint64 volumeId, QString scanRoot, ScanFlags request) override;
    QCoro::Task<> refreshPins() override;
    void checkBackupWarningsInBackground() override;
    QCoro::Task<> refreshNewPins() override;
    QCoro::Task<> refreshCounts() override;
    QCoro::Task<> refreshChangedPins(QList<qint64> fileIds) override;

    VideoPositionReader &videoPositions() { return m_videoPositions; }
    // The 24-hour pin refresh and the 2-hour rescan, for the life of the program.
    void startPeriodicTimers();

    // Shows the end-of-scan dialog over the window; set by the screens' side.
    using DialogPresenter = std::function<void(QObject *uiContext, const ScanEndDialog &dialog)>;
    static void setDialogPresenter(DialogPresenter presenter);

private:
    VolumesHost &m_host;
    VolumesPart &m_part;
    VideoPositionReader m_videoPositions;
    std::list<Timer> m_retryTimers;
    Timer m_pinTimer;
    Timer m_rescanTimer;
    Q_DISABLE_COPY_MOVE(VolumesScanHost)
};

} // namespace corvanta
