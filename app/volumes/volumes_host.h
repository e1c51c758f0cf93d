#pragma once

#include <QFuture>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/part_host.h"

namespace corvanta {

class CatalogueDatabase;
class SqlExecutor;
struct DiskDetailsConfig;
struct Volume;

// The 4-s notices the volume work raises; the shell words them.
enum class VolumeNotice {
    BackupFolderMustBeOnDisk,
};

// A new media file with a position, shown on the map until a scan catalogues it.
struct WatchedPin {
    QString path;
    double lat = 0;
    double lng = 0;
    std::optional<qint64> createdAt; // epoch ms
};

// What the volumes part needs of the program around it; the shell implements it. The
// safety work builds on this part, so the part reaches it (busy flags, backup orphans,
// warnings, the idle test) only through here.
class VolumesHost : public virtual PartHost {
public:
    // Null until the start-up has opened the catalogue.
    virtual std::shared_ptr<CatalogueDatabase> catalogueDatabase() const = 0;
    // Where the part's dialogs open.
    virtual QObject *uiContext() const = 0;
    // The dashboard's file count, moved on by a running scan.
    virtual void showFileCount(qint64 count) = 0;
    // A phone request arrived less than 15 s ago.
    virtual bool phoneActive() const = 0;
    // A scan started from the tools menu has ended: the map page shows again.
    virtual void showMapWebView() = 0;
    virtual QCoro::Task<> refreshPins() = 0;
    // While a scan adds files: only their pins join, and the counts alone, each awaited
    // to its end (a host without a screen refreshes in full and counts nothing).
    virtual QCoro::Task<> refreshNewPins() { return refreshPins(); }
    virtual QCoro::Task<> refreshCounts() { co_return; }
    // After a scan: the pins of the files whose earlier rows it changed, read again.
    virtual QCoro::Task<> refreshChangedPins(QList<qint64> fileIds)
    {
        Q_UNUSED(fileIds);
        return refreshPins();
    }

    virtual QStringList mirrorRawFolders() const = 0;
    virtual bool backupRunning() const = 0;
    virtual bool mirrorRunning() const = 0;
    virtual QCoro::Task<bool> isSystemIdle(int minutes) = 0;
    // A file whose last copy outside the backup disks went away.
    virtual QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId) = 0;
    virtual QCoro::Task<> refreshOrphanNotice() = 0;
    virtual QCoro::Task<> checkBackupWarnings() = 0;

    // The file watchers' pins: appended with a redraw and sent to the map page; the
    // pins at exactly a deleted path go the same way.
    virtual void addWatchedPin(const WatchedPin &pin) { Q_UNUSED(pin); }
    virtual void removePinsAtPath(const QString &path) { Q_UNUSED(path); }
    // Drive watch, folder offers and the indexing of a folder. Until a host gives
    // them they do nothing (or answer at once).
    // The countdown before a backup disk's automatic backup.
    virtual void startBackupCountdown(qint64 volumeId, const QString &scanRoot, qint64 type)
    {
        Q_UNUSED(volumeId)
        Q_UNUSED(scanRoot)
        Q_UNUSED(type)
    }
    // The copy reconciliation of one volume that came back, not awaited.
    virtual void reconcileVolumeCopies(qint64 volumeId) { Q_UNUSED(volumeId) }
    // The thumbnail catch-up after a reconnection, not awaited.
    virtual void scheduleAutoThumbnails() { }
    // Completes once the first scan is done.
    virtual QFuture<void> firstScanDone() const { return QtFuture::makeReadyFuture(); }
    // Hides the map for a dialog; dropping the answer shows it again.
    virtual QCoro::Task<std::shared_ptr<void>> prepareForAction() { co_return std::shared_ptr<void>(); }
    // The volume manager again, then pins, warnings and the volume list.
    virtual QCoro::Task<> refreshAll() { co_return; }
    // The language code of the screen's texts ("it", "en", ...).
    virtual QString uiLanguage() const { return QStringLiteral("it"); }

    // The disk offers' and the volume manager's reach into the backup, the cable import
    // and the screens; until a host gives them they do nothing.
    virtual void showVolumeNotice(VolumeNotice notice) { Q_UNUSED(notice) }
    // The folder chooser's accept button when a backup folder is picked.
    virtual QString useForBackupText() const { return {}; }
    // The backup into a backup volume with a backup path, then its status cleared.
    virtual QCoro::Task<> backupVolumeNow(Volume volume, bool noBusyPause);
    virtual QCoro::Task<> backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool silentIfNothing);
    virtual QCoro::Task<> applyPendingDeletions(qint64 volumeId);
    // The backup status cleared, unless a backup run holds the run lock.
    virtual void clearBackupProgress() { }
    virtual QCoro::Task<> importFromUsb(QString source);
    // What the volume manager is opened with; none leaves it closed.
    virtual std::optional<DiskDetailsConfig> volumeManagerConfig();
};

} // namespace corvanta
