#pragma once

#include <QPointer>

#include <memory>

#include <qcoro/qcorotask.h>

#include "catalogue/row_records.h"

namespace corvanta {

class HomeController;
class ScanRunClaim;

// The one scan slot, held for a controller: given back (clearing `scanning`) on every way
// out, also a failure, but never through a controller that has gone meanwhile.
class HomeScanSlot final {
    Q_DISABLE_COPY_MOVE(HomeScanSlot)
public:
    // None while another scan holds the slot.
    static std::unique_ptr<HomeScanSlot> tryClaim(HomeController &home);
    ~HomeScanSlot();
    void release();

private:
    HomeScanSlot(HomeController &home, std::unique_ptr<ScanRunClaim> claim);
    QPointer<HomeController> m_home;
    std::unique_ptr<ScanRunClaim> m_claim;
};

inline constexpr qint64 kVolumeNoticeMs = 4000;

// Scans one volume again after the scan countdown: "all files" reads every file again,
// "find new files" and the countdown's end only look for new ones; both start at once.
// A volume that is not connected, or a scan that already runs, is only reported, also
// when either becomes true while the countdown is open.
QCoro::Task<> rescanOneVolume(HomeController &home, Volume volume);

// Proposes the largest known disk that could become the backup disk, or explains that
// one is needed; "use" turns it into a backup disk and backs up into it at once.
QCoro::Task<> offerNewDisk(HomeController &home);

// The backup into one backup volume, then the backup status cleared (also after a
// failure, which then passes on). Rows that are no backup volume, or have no backup
// path, do nothing.
QCoro::Task<> backupVolumeNow(HomeController &home, Volume volume, bool noBusyPause = false);

// The backup-now control's action while no backup volume exists.
void openVolumeManager(HomeController &home);

} // namespace corvanta
