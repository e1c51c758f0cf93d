/*
 * Changes the backup, mirror and warning state that the screens read. Each setter makes its change
 * inside applyChange on the host, so related fields move together under one notification.
 * Cancelling also reaches beyond that state, to the copy workers, the run lock and the countdown
 * timer.
 */
#include "safety/safety_part.h"

#include "safety/backup_host.h"
#include "safety/backup_trigger_host.h"
#include "safety/repair_host.h"
#include "safety/safety_host.h"
#include "safety/verify_run.h"

namespace corvanta {

// The verify run gets a function, not finished services, and that function captures this object;
// it stays valid because the part cannot be copied or moved and owns the run.
SafetyPart::SafetyPart(SafetyHost &host)
    : host(host)
    , m_verifyRun(std::make_unique<VerifyRun>([this] { return integrityServices(); }))
{ }

// Defined here because the header only declares the hosts and the verify run, and their owning
// pointers need the complete types to delete them.
SafetyPart::~SafetyPart() = default;

void SafetyPart::setBackupRunning(bool running)
{
    applyChange(host, [this, running] {
        m_backupRunning = running;
        if (running)
            m_backupCancelRequested = false;
    });
}

void SafetyPart::showBackupProgress(BackupProgress progress)
{
    // Captured by reference, which relies on the change being run before applyChange returns.
    applyChange(host, [this, &progress] { m_progress = std::move(progress); });
}

void SafetyPart::requestBackupCancel()
{
    // Atomic because the copy workers read it; the flag set last is the one the screens see.
    m_copyStop = true;
    m_runLock.stop();
    applyChange(host, [this] { m_backupCancelRequested = true; });
}

void SafetyPart::showBackupCountdown(int secondsLeft)
{
    applyChange(host, [this, secondsLeft] {
        m_backupCountdownActive = true;
        m_backupCountdown = secondsLeft;
    });
}

void SafetyPart::cancelBackupCountdown()
{
    // The timer and its volumes go before the banner, so nothing is left to start once the change
    // is announced. Hiding the banner alone touches neither.
    backupCountdownTimer.stop();
    m_countdownVolumes.clear();
    hideBackupCountdown();
}

void SafetyPart::hideBackupCountdown()
{
    applyChange(host, [this] { m_backupCountdownActive = false; });
}

void SafetyPart::setHasBackupVolume(bool has)
{
    applyChange(host, [this, has] { m_hasBackupVolume = has; });
}

void SafetyPart::setMirrorRunning(bool running)
{
    applyChange(host, [this, running] { m_mirrorRunning = running; });
}

void SafetyPart::showWarnings(qint64 staleVolumeCount, int warnDays, std::optional<QString> staleBackupText,
    std::optional<QString> archiveDiskText, std::optional<qint64> archiveVolumeId)
{
    applyChange(host, [&] {
        m_staleVolumeCount = staleVolumeCount;
        m_backupWarnDays = warnDays;
        m_staleBackupWarning = std::move(staleBackupText);
        m_archiveDiskWarning = std::move(archiveDiskText);
        m_archiveDiskWarningVolumeId = archiveVolumeId;
        // A computed check ends a silence of an earlier day.
        m_warningsDismissed = false;
    });
}

void SafetyPart::setWarningsDismissed(bool dismissed)
{
    applyChange(host, [this, dismissed] { m_warningsDismissed = dismissed; });
}

void SafetyPart::setBackupWarnDays(int days)
{
    applyChange(host, [this, days] { m_backupWarnDays = days; });
}

void SafetyPart::dismissStaleBackupWarning()
{
    // Drops only the text; the count of stale volumes stays.
    applyChange(host, [this] { m_staleBackupWarning.reset(); });
}

void SafetyPart::resetWarnings()
{
    // The archive disk's text is kept, and the dismissed flag lasts until showWarnings stores a
    // new result or setWarningsDismissed clears it.
    applyChange(host, [this] {
        m_staleVolumeCount = 0;
        m_staleBackupWarning.reset();
        m_warningsDismissed = true;
    });
}

void SafetyPart::setTrashNotice(std::optional<QString> text)
{
    applyChange(host, [this, &text] { m_trashNoticeText = std::move(text); });
}

void SafetyPart::setBackupHint(std::optional<QString> text)
{
    applyChange(host, [this, &text] { m_backupHintText = std::move(text); });
}

} // namespace corvanta
