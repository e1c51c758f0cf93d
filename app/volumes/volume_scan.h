#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "volumes/scan_progress.h"
#include "volumes/scan_writer.h"
#include "volumes/volumes_part.h"

namespace corvanta {

class SqlExecutor;

// The end-of-scan dialog (texts fixed in Italian).
struct ScanEndDialog {
    bool driveDisconnected = false;
    QString title;
    QString message;
};

// What a scan needs of the controller around it.
class ScanHost {
public:
    virtual ~ScanHost() = default;

    virtual const SqlExecutor &catalogue() const = 0;
    // The catalogue is open and usable; a trigger finding it not so does nothing.
    virtual bool catalogueUsable() const { return true; }
    // The home screen still exists.
    virtual bool homeExists() const = 0;
    virtual void requestRedraw() = 0;
    // The volumes part's scan state; the scan reports its progress here.
    virtual ScanProgress &progress() = 0;
    virtual bool skipWhatsApp() const = 0;
    // The dashboard's file count, moved on while the scan runs.
    virtual void showFileCount(qint64 count) = 0;
    virtual VolumeRootMap volumeRoots() const = 0;
    virtual QStringList mirrorRawFolders() const = 0;
    // A phone request arrived less than 15 s ago.
    virtual bool phoneActive() const = 0;
    virtual QCoro::Task<bool> isSystemIdle(int minutes) = 0;
    // The computer was busy: run the scan again in 300 s, all flags off, unless a scan
    // or a backup runs then.
    virtual void postponeScan(qint64 volumeId, const QString &scanRoot) = 0;
    virtual void refreshPinsInBackground() = 0;
    // A file whose last copy outside the backup disks went away; true when recorded.
    virtual QCoro::Task<bool> recordBackupOrphan(qint64 fileId) = 0;
    virtual QCoro::Task<> refreshOrphanNotice() = 0;
    virtual void showScanEndDialog(ScanEndDialog dialog) = 0;

    // For the triggers.
    virtual bool backupRunning() const = 0;
    virtual bool mirrorRunning() const = 0;
    virtual std::optional<QString> mountedPath(qint64 volumeId, const QString &storedFolder) const = 0;
    // scanVolume over this host.
    virtual QCoro::Task<> runScan(qint64 volumeId, QString scanRoot, ScanFlags request) = 0;
    virtual QCoro::Task<> refreshPins() = 0;
    virtual void checkBackupWarningsInBackground() = 0;
    // While the scan adds files: only their pins join, and the counts alone, each
    // awaited to its end so the scan can pace it.
    virtual QCoro::Task<> refreshNewPins() { return refreshPins(); }
    virtual QCoro::Task<> refreshCounts() { co_return; }
    // After the scan: the pins of files whose earlier rows it changed, read again.
    virtual QCoro::Task<> refreshChangedPins(QList<qint64> fileIds)
    {
        Q_UNUSED(fileIds);
        return refreshPins();
    }
};

// Brings the catalogue in step with one volume's scan folder. Never sets `scanning`
// (its callers do); honours the stop request and stops when the drive goes away.
QCoro::Task<> scanVolume(ScanHost &host, qint64 volumeId, QString scanRoot, ScanFlags request = {});

// ---- pieces of the scan, exposed for tests ----

// The folders a scan walks: the user's Pictures, Videos, Music and Documents folders
// (those that exist, inside the home folder) when the root is the home folder itself,
// else the root alone.
QStringList scanFoldersFor(const QString &scanRoot);

// "<prefix> — <name>", either alone, or the scan root when both are empty.
QString scanDisplayLabel(const QString &scanRoot, const QString &mountedRoot, const QString &name);

// True when fewer than 3 whole hours (24 for a large volume) have passed since lastScanned.
bool scannedRecently(std::optional<qint64> lastScannedMs, qint64 nowMs, bool largeVolume);

// The serial of a ".corvanta" marker whose "app" is this program, in the folder.
// Never read at the system disk's root.
std::optional<QString> readScanMarkerSerial(const QString &folder);

ScanEndDialog scanEndDialog(bool driveDisconnected, const QString &label, qint64 errors);

// The capture time, position and fingerprint of one file; runs on a short-lived worker.
struct FileJobOutcome {
    enum class Kind {
        Unreadable,
        NotAFile,
        Empty,
        Indexed,
        Failed,
        // The scan was stopped before the file was read.
        Stopped
    };
    Kind kind = Kind::Unreadable;
    QString path;
    QString error;
    // The system's error number of an unreadable file (0 otherwise).
    int errorNumber = 0;
    ScannedFile row;
    // An indexed file whose metadata reading was given up (too slow, or its reader
    // crashed): why. Its date then comes from the name or the modification time.
    QString metadataGivenUp;
};
// `stop` (may be null) is the scan's stop token: once set, the file is left unread
// and a metadata read in progress is abandoned.
FileJobOutcome indexFileJob(const QString &path, const QString &relPath, const QString &kind, qint64 nowMs,
    const std::atomic_bool *stop = nullptr);

inline constexpr int kPinRefreshSpacing = 4;

// Spaces the refreshes of a running scan. The counts re-read the whole catalogue, so
// one every 2,000 files made a long first scan grow with the square of its size. A
// refresh starts only when none runs and at least `spacing` times its last duration
// has passed since it ended: refreshes then take at most 1 / (1 + spacing) of the
// scan's time, however large the catalogue grows, and still appear early.
class PinRefreshPace final {
public:
    explicit PinRefreshPace(int spacing = kPinRefreshSpacing)
        : m_spacing(spacing)
    { }
    bool mayStart(qint64 nowMs) const;
    void started(qint64 nowMs);
    void ended(qint64 nowMs);

private:
    int m_spacing;
    bool m_running = false;
    qint64 m_startedAt = 0;
    std::optional<qint64> m_endedAt;
    qint64 m_lastCost = 0;
};
// The new pins cost what a batch adds; the counts, a read of every file, a tenth at most.
inline constexpr int kCountRefreshSpacing = 9;

inline constexpr int kScanBatchRows = 500;
inline constexpr int kScanJobsInFlight = 4;
// Files queued ahead of the workers, so they never wait for the walk.
inline constexpr int kScanJobsQueued = 128;

} // namespace corvanta
