#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/clock.h"

namespace corvanta {

class SafetyHost;

// What a running backup shows.
struct BackupProgress {
    std::optional<QString> sourceLabel;
    std::optional<QString> currentFile;
    std::optional<QString> targetFree;
    qint64 doneCount = 0;
    qint64 totalCount = 0;
};

// The home controller's backup, mirror and warning state, and the operations of that
// work that the shell calls (bodies filled in by the backup work). Others read the
// state; it changes only through the operations here, each with one notification.
class SafetyPart {
    Q_DISABLE_COPY_MOVE(SafetyPart)
public:
    explicit SafetyPart(SafetyHost &host);
    virtual ~SafetyPart();

    // Backup and mirror.
    bool backupRunning() const { return m_backupRunning; }
    bool backupCancelRequested() const { return m_backupCancelRequested; }
    const std::optional<QString> &backupSourceLabel() const { return m_progress.sourceLabel; }
    const std::optional<QString> &backupCurrentFile() const { return m_progress.currentFile; }
    const std::optional<QString> &backupTargetFree() const { return m_progress.targetFree; }
    qint64 backupDoneCount() const { return m_progress.doneCount; }
    qint64 backupTotalCount() const { return m_progress.totalCount; }
    bool hasBackupVolume() const { return m_hasBackupVolume; }
    bool backupCountdownActive() const { return m_backupCountdownActive; }
    int backupCountdown() const { return m_backupCountdown; }
    bool mirrorRunning() const { return m_mirrorRunning; }
    const std::optional<QString> &mirrorCurrentFolder() const { return m_mirrorCurrentFolder; }
    const QStringList &mirrorFolders() const { return m_mirrorFolders; }
    const QSet<QString> &mirrorRawFolders() const { return m_mirrorRawFolders; }
    const QHash<QString, QString> &mirrorDestOverrides() const { return m_mirrorDestOverrides; }
    int mirrorMinIntervalDays() const { return m_mirrorMinIntervalDays; }

    // Warnings.
    qint64 staleVolumeCount() const { return m_staleVolumeCount; }
    const std::optional<QString> &staleBackupWarning() const { return m_staleBackupWarning; }
    const std::optional<QString> &archiveDiskWarning() const { return m_archiveDiskWarning; }
    std::optional<qint64> archiveDiskWarningVolumeId() const { return m_archiveDiskWarningVolumeId; }
    const std::optional<QString> &trashNoticeText() const { return m_trashNoticeText; }
    const std::optional<QString> &backupHintText() const { return m_backupHintText; }
    bool warningsDismissed() const { return m_warningsDismissed; }
    int backupWarnDays() const { return m_backupWarnDays; }

    // A backup starts (an old stop request dropped) or ends.
    void setBackupRunning(bool running);
    void showBackupProgress(BackupProgress progress);
    void requestBackupCancel();
    // The countdown before a backup, in seconds left.
    void showBackupCountdown(int secondsLeft);
    // Ends the countdown; the backup it would have started does not start.
    void cancelBackupCountdown();
    void setHasBackupVolume(bool has);
    void setMirrorRunning(bool running);

    // The results of the backup warnings, stored in one change.
    void showWarnings(qint64 staleVolumeCount, int warnDays, std::optional<QString> staleBackupText,
                      std::optional<QString> archiveDiskText, std::optional<qint64> archiveVolumeId);
    void markWarningsDismissed() { setWarningsDismissed(true); }
    void setWarningsDismissed(bool dismissed);
    // Hidden until the next warning check.
    void dismissStaleBackupWarning();
    // Today's warnings taken as seen.
    void resetWarnings();
    void setTrashNotice(std::optional<QString> text);
    void setBackupHint(std::optional<QString> text);

    virtual QCoro::Task<> loadMirrorSettings();
    virtual QCoro::Task<> refreshTrashNotice();
    virtual QCoro::Task<> refreshOrphanNotice();
    virtual QCoro::Task<> reconcileCopies();
    virtual QCoro::Task<> checkBackupWarnings();
    // Issue records ("hash", "name", "reason", "ts", "path").
    virtual QCoro::Task<QList<QVariantMap>> loadFileIssues();

protected:
    SafetyHost &host;
    Timer backupCountdownTimer;

private:
    bool m_backupRunning = false;
    bool m_backupCancelRequested = false;
    BackupProgress m_progress;
    bool m_hasBackupVolume = false;
    bool m_backupCountdownActive = false;
    int m_backupCountdown = 3;
    bool m_mirrorRunning = false;
    std::optional<QString> m_mirrorCurrentFolder;
    QStringList m_mirrorFolders;
    QSet<QString> m_mirrorRawFolders;
    QHash<QString, QString> m_mirrorDestOverrides;
    int m_mirrorMinIntervalDays = 1;

    qint64 m_staleVolumeCount = 0;
    std::optional<QString> m_staleBackupWarning;
    std::optional<QString> m_archiveDiskWarning;
    std::optional<qint64> m_archiveDiskWarningVolumeId;
    std::optional<QString> m_trashNoticeText;
    std::optional<QString> m_backupHintText;
    bool m_warningsDismissed = false;
    int m_backupWarnDays = 7;
};

} // namespace corvanta
