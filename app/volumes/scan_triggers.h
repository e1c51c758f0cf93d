#pragma once

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "volumes/volume_scan.h"

namespace corvanta {

// The one scan slot: holding a claim is what `scanning` means. A trigger that finds the
// slot taken is refused, never queued. Claiming clears the stop request and the running
// total; dropping the claim (also on a failure) clears `scanning` and notes the end.
struct ScanClaimWait;

class ScanRunClaim final {
public:
    static std::unique_ptr<ScanRunClaim> tryClaim(ScanHost &host);
    // The waiting entry, for scans the program starts by itself (an accepted offer, a
    // drive's backup): completes holding the slot once no scan runs, waiters served in
    // arrival order; or without it when a stop request comes while it waits, or when
    // `maxWaitMs` passes first. A free slot is taken at once.
    static QCoro::Task<ScanClaimWait> claimWhenFree(ScanHost &host, std::optional<qint64> maxWaitMs = std::nullopt);
    ~ScanRunClaim();
    // The run's normal end, once.
    void release();
    // The controller went away with the slot: nothing is left to clear.
    void abandon() { m_host = nullptr; }

private:
    explicit ScanRunClaim(ScanHost &host)
        : m_host(&host)
    { }
    ScanHost *m_host;
    Q_DISABLE_COPY_MOVE(ScanRunClaim)
};

// Archive volumes to watch: the quick rescan and the file watchers cover the same ones.
inline const QString kArchiveToWatch
    = QStringLiteral("is_backup = 0 AND ignored = 0 AND type = 0 AND scan_from IS NOT NULL");

// How a wait for the slot ended.
enum class ScanWaitEnd {
    Claimed,
    Stopped,
    TimedOut
};

struct ScanClaimWait {
    std::unique_ptr<ScanRunClaim> claim; // set only when Claimed
    ScanWaitEnd end = ScanWaitEnd::Stopped;
    explicit operator bool() const { return claim != nullptr; }
};

inline constexpr qint64 kQuickRefreshEveryMs = 120'000;
inline constexpr qint64 kPostponedScanDelayMs = 300'000;

// The window came back to the front: new files of the mounted archive volumes, at most
// every 120 s, not while a scan, backup, mirror or phone sync runs.
QCoro::Task<> quickRefresh(ScanHost &host);

// Full rescan of every mounted volume (the phone's trigger); false when refused because
// a scan runs.
QCoro::Task<bool> rescanAllVolumes(ScanHost &host);

// The 2-hour rescan of the mounted volumes that are not backup disks.
QCoro::Task<> periodicRescan(ScanHost &host);

// The delayed retry of a scan put off because the computer was in use.
QCoro::Task<> retryPostponedScan(ScanHost &host, qint64 volumeId, QString scanRoot);

} // namespace corvanta
