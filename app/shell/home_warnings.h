#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace corvanta {

class HomeController;

// The five banners of the strip, in their fixed order.
enum class BannerKind {
    BackupCountdown = 1,
    StaleBackup = 2,
    ArchiveDisk = 3,
    Trash = 4,
    BackupHint = 5
};

// The banners the present state shows, in order.
QList<BannerKind> visibleBanners(const HomeController &home);

// The results of the backup warnings, stored in one redraw.
void applyWarnings(HomeController &home, qint64 staleVolumeCount, int warnDays, std::optional<QString> staleBackupText,
    std::optional<QString> archiveDiskText, std::optional<qint64> archiveVolumeId);
void markWarningsDismissed(HomeController &home);
// Hidden until the next warning check.
void dismissStaleBackupWarning(HomeController &home);
// Ends the backup countdown; the backup it would have started does not start.
void cancelBackupCountdown(HomeController &home);

// The backup overlay's stop: asks the running scan and backup to stop, nothing else.
void stopRunningJobs(HomeController &home);
// Callbacks other work receives: the folder-mirror step marks itself, the volume
// manager asks whether a backup runs.
void setMirrorRunning(HomeController &home, bool running);
bool isBackupRunning(const HomeController &home);

} // namespace corvanta
