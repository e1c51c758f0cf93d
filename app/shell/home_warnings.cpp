/*
 * Decides which banners the home screen shows and passes warning and job actions on to the
 * controller. Nothing is stored here: the state lives in the controller's safety and volumes
 * parts, so visibleBanners works its list out afresh on each call.
 */
#include "shell/home_warnings.h"

#include <QList>

#include "shell/home_controller.h"

namespace corvanta {

QList<BannerKind> visibleBanners(const HomeController &homeConst)
{
    // The cast is there to reach safety(); the part is then held as const, so this function can
    // only ask.
    const SafetyPart &s = const_cast<HomeController &>(homeConst).safety();
    QList<BannerKind> banners;
    if (s.backupCountdownActive())
        banners.append(BannerKind::BackupCountdown);
    // A running countdown hides this banner, so the two are not shown together.
    if (s.staleBackupWarning() && !s.backupCountdownActive())
        banners.append(BannerKind::StaleBackup);
    if (s.archiveDiskWarning())
        banners.append(BannerKind::ArchiveDisk);
    if (s.trashNoticeText())
        banners.append(BannerKind::Trash);
    if (s.backupHintText())
        banners.append(BannerKind::BackupHint);
    return banners;
}

void applyWarnings(HomeController &home, qint64 staleVolumeCount, int warnDays, std::optional<QString> staleBackupText,
    std::optional<QString> archiveDiskText, std::optional<qint64> archiveVolumeId)
{
    home.safety().showWarnings(
        staleVolumeCount, warnDays, std::move(staleBackupText), std::move(archiveDiskText), archiveVolumeId);
}

void markWarningsDismissed(HomeController &home)
{
    home.safety().markWarningsDismissed();
}

void dismissStaleBackupWarning(HomeController &home)
{
    home.safety().dismissStaleBackupWarning();
}

void cancelBackupCountdown(HomeController &home)
{
    home.safety().cancelBackupCountdown();
}

void stopRunningJobs(HomeController &home)
{
    if (home.volumes().scanning())
        home.volumes().requestScanCancel();
    // Either sign is enough: a busy run lock asks for the stop even while backupRunning() is
    // false.
    if (home.safety().backupRunning() || home.safety().backupRunLock().busy())
        home.safety().requestBackupCancel();
}

void setMirrorRunning(HomeController &home, bool running)
{
    home.safety().setMirrorRunning(running);
}

bool isBackupRunning(const HomeController &home)
{
    return const_cast<HomeController &>(home).safety().backupRunning();
}

} // namespace corvanta
