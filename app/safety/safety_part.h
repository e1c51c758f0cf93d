#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "platform/clock.h"
#include "safety/backup_run_lock.h"
#include "volumes/safe_write.h"

namespace corvanta {

class BackupHost;
class HomeController;
struct BackupRun;

// The home controller's backup, mirror and warning state, and the operations
// of that work that the shell calls (bodies filled in by the backup work).
class SafetyPart {
    Q_DISABLE_COPY_MOVE(SafetyPart)
public:
    explicit SafetyPart(HomeController &home);
    virtual ~SafetyPart();

    // Backup and mirror.
    bool backupRunning = false;
    bool backupCancelRequested = false;
    std::optional<QString> backupSourceLabel;
    std::optional<QString> backupCurrentFile;
    std::optional<QString> backupTargetFree;
    qint64 backupDoneCount = 0;
    qint64 backupTotalCount = 0;
    bool hasBackupVolume = false;
    bool backupCountdownActive = false;
    int backupCountdown = 3;
    Timer backupCountdownTimer;
    bool mirrorRunning = false;
    std::optional<QString> mirrorCurrentFolder;
    QStringList mirrorFolders;
    QSet<QString> mirrorRawFolders;
    QHash<QString, QString> mirrorDestOverrides;
    int mirrorMinIntervalDays = 1;

    // Warnings.
    qint64 staleVolumeCount = 0;
    std::optional<QString> staleBackupWarning;
    std::optional<QString> archiveDiskWarning;
    std::optional<qint64> archiveDiskWarningVolumeId;
    std::optional<QString> trashNoticeText;
    std::optional<QString> backupHintText;
    bool warningsDismissed = false;
    int backupWarnDays = 7;

    // Copies the files of other volumes onto the backup volume, then mirrors the chosen
    // folders; completes when the run, the mirror and the notification are over.
    virtual QCoro::Task<> backupToVolume(qint64 volumeId, QString backupPath, bool noBusyPause, bool fullVerify = true,
                                         bool silentIfNothing = false);
    // The progress fields cleared; does nothing for outside callers while a run holds the lock.
    void clearBackupProgress();
    BackupRunLock &backupRunLock() { return m_runLock; }
    // A run on this volume holds or awaits the lock.
    bool backupActiveFor(qint64 volumeId) const { return m_runLock.activeFor(volumeId); }
    // Escape, the stop button, disposal: a backup that runs, or holds or awaits the lock,
    // stops, and waiting calls are dropped; nothing when none does.
    void requestBackupStop();

    virtual QCoro::Task<> runFolderMirror(QString backupDir);
    virtual QCoro::Task<> loadMirrorSettings();
    void setMirrorFolders(const QStringList &folders);
    QCoro::Task<> saveMirrorFolders();

    // The controller as the backup sees it; the shell installs it, tests replace it.
    void setBackupHost(std::unique_ptr<BackupHost> host);
    BackupHost &backupHost();
    // Tests: the writer every backup copy goes through.
    SafeWriteWriter backupWriterForTesting;

    virtual QCoro::Task<> refreshTrashNotice();
    virtual QCoro::Task<> refreshOrphanNotice();
    virtual QCoro::Task<> reconcileCopies();
    virtual QCoro::Task<> checkBackupWarnings();
    // Issue records ("hash", "name", "reason", "ts", "path").
    virtual QCoro::Task<QList<QVariantMap>> loadFileIssues();

protected:
    // Rows [start, end) of the run's work list: copies first, then their rows in one write.
    QCoro::Task<> backupCopySlice(BackupRun &run, qsizetype start, qsizetype end);

    HomeController &home;

private:
    QCoro::Task<> runBackup(BackupRun &run);
    void clearProgressOfRun();

    std::unique_ptr<BackupHost> m_backupHost;
    BackupRunLock m_runLock;
    // The stop as the copy workers read it.
    std::atomic<bool> m_copyStop = false;
};

} // namespace corvanta
