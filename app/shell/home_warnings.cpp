#include "shell/home_warnings.h"

#include <QList>

#include "shell/home_controller.h"

namespace corvanta {

QList<BannerKind> visibleBanners(const HomeController &homeConst)
{
    const SafetyPart &s = const_cast<HomeController &>(homeConst).safety();
    QList<BannerKind> banners;
    if (s.backupCountdownActive)
        banners.append(BannerKind::BackupCountdown);
    if (s.staleBackupWarning && !s.backupCountdownActive)
        banners.append(BannerKind::StaleBackup);
    if (s.archiveDiskWarning)
        banners.append(BannerKind::ArchiveDisk);
    if (s.trashNoticeText)
        banners.append(BannerKind::Trash);
    if (s.backupHintText)
        banners.append(BannerKind::BackupHint);
    return banners;
}

void applyWarnings(HomeController &home, qint64 staleVolumeCount, int warnDays,
                   std::optional<QString> staleBackupText, std::optional<QString> archiveDiskText,
                   std::optional<qint64> archiveVolumeId)
{
    home.redraw([&] {
        SafetyPart &s = home.safety();
        s.staleVolumeCount = staleVolumeCount;
        s.backupWarnDays = warnDays;
        s.staleBackupWarning = std::move(staleBackupText);
        s.archiveDiskWarning = std::move(archiveDiskText);
        s.archiveDiskWarningVolumeId = archiveVolumeId;
    });
}

void markWarningsDismissed(HomeController &home)
{
    home.redraw([&home] { home.safety().warningsDismissed = true; });
}

void dismissStaleBackupWarning(HomeController &home)
{
    home.redraw([&home] { home.safety().staleBackupWarning.reset(); });
}

void cancelBackupCountdown(HomeController &home)
{
    home.safety().backupCountdownTimer.stop();
    home.redraw([&home] { home.safety().backupCountdownActive = false; });
}

void stopRunningJobs(HomeController &home)
{
    home.redraw([&home] {
        if (home.volumes().scanning)
            home.volumes().scanCancelRequested = true;
        home.safety().requestBackupStop();
    });
}

void setMirrorRunning(HomeController &home, bool running)
{
    home.redraw([&home, running] { home.safety().mirrorRunning = running; });
}

bool isBackupRunning(const HomeController &home)
{
    return const_cast<HomeController &>(home).safety().backupRunning;
}

} // namespace corvanta
