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

#include "core/completer.h"
#include "platform/clock.h"
#include "safety/backup_run_lock.h"
#include "safety/delete_dialog.h"
#include "safety/file_issues.h"
#include "safety/integrity_check.h"
#include "volumes/safe_write.h"
#include "volumes/volume_registration.h"

namespace corvanta {

class BackupHost;
class BackupTriggerHost;
class CopyRemoval;
class DiskCheck;
class RepairHost;
class SafetyHost;
class SqlExecutor;
struct BackupRun;
class VerifyRun;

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
    // Escape, the stop button, disposal: the running backup stops before its next file,
    // and every call waiting for the run lock, or arriving while the stopped run holds
    // it, is dropped.
    void requestBackupCancel();
    // The countdown before a backup, in seconds left.
    void showBackupCountdown(int secondsLeft);
    // A backup disk was registered or came back: the banner's countdown, then its
    // automatic backup. `type` is the volume's type, passed by the callers, unused.
    // A new countdown restarts the banner's 5 s and keeps the volumes it replaces; a
    // volume is held once, also while its automatic backup runs.
    virtual void startBackupCountdown(qint64 volumeId, QString scanRoot, qint64 type);
    // What `registerVolume` and the drive check are handed to start it.
    BackupCountdownStarter backupCountdownStarter();
    // The banner goes; the countdown's timer and volumes are left as they are.
    void hideBackupCountdown();
    // The automatic backup of one disk: idle wait for a big disk, a rescan when its
    // catalogue picture is an hour old, its pending deletions, the backup, thumbnails.
    QCoro::Task<> onBackupVolumeConnected(qint64 volumeId, QString scanRoot);
    // Every backup volume, one after another; a stop ends the loop.
    QCoro::Task<> backupAllVolumesNow(bool fullVerify);
    // Volumes whose automatic backup is waiting or running.
    QList<qint64> heldBackupVolumes() const;
    // Ends the countdown; the backups it would have started do not start.
    void cancelBackupCountdown();
    void setHasBackupVolume(bool has);
    void setMirrorRunning(bool running);

    // The results of the backup warnings, stored in one change.
    void showWarnings(qint64 staleVolumeCount, int warnDays, std::optional<QString> staleBackupText,
        std::optional<QString> archiveDiskText, std::optional<qint64> archiveVolumeId);
    void markWarningsDismissed() { setWarningsDismissed(true); }
    void setWarningsDismissed(bool dismissed);
    // The days after which a backup disk counts as stale, as the settings show them.
    void setBackupWarnDays(int days);
    // Hidden until the next warning check.
    void dismissStaleBackupWarning();
    // Today's warnings taken as seen.
    void resetWarnings();
    void setTrashNotice(std::optional<QString> text);
    void setBackupHint(std::optional<QString> text);
    // The banner goes, and its disk is remembered so its warning is not raised again.
    QCoro::Task<> dismissArchiveDiskWarning();

    // Copies the files of other volumes onto the backup volume, then mirrors the chosen
    // folders; completes when the run, the mirror and the notification are over.
    virtual QCoro::Task<> backupToVolume(
        qint64 volumeId, QString backupPath, bool noBusyPause, bool fullVerify = true, bool silentIfNothing = false);
    // The progress fields cleared; does nothing for outside callers while a run holds the lock.
    void clearBackupProgress();
    BackupRunLock &backupRunLock() { return m_runLock; }
    const BackupRunLock &backupRunLock() const { return m_runLock; }
    // A run on this volume holds or awaits the lock.
    bool backupActiveFor(qint64 volumeId) const { return m_runLock.activeFor(volumeId); }

    virtual QCoro::Task<> runFolderMirror(QString backupDir);
    virtual QCoro::Task<> loadMirrorSettings();
    void setMirrorFolders(const QStringList &folders);
    void setMirrorRawFolders(const QSet<QString> &folders);
    void setMirrorDestOverrides(const QHash<QString, QString> &overrides);
    void setMirrorMinIntervalDays(int days);
    QCoro::Task<> saveMirrorFolders();
    QCoro::Task<> saveMirrorRawFolders();
    QCoro::Task<> saveMirrorDestOverrides();

    // The controller as the backup sees it; the shell installs it, tests replace it.
    void setBackupHost(std::unique_ptr<BackupHost> backupHost);
    BackupHost &backupHost();
    void setTriggerHost(std::unique_ptr<BackupTriggerHost> triggerHost);
    BackupTriggerHost &triggerHost();
    // Tests: the writer every backup copy goes through.
    SafeWriteWriter backupWriterForTesting;

    virtual QCoro::Task<> refreshTrashNotice();
    virtual QCoro::Task<> refreshOrphanNotice();
    virtual QCoro::Task<> reconcileCopies();
    // The copies of one volume that came back, checked against its disk (the copy
    // reconciliation work fills it in).
    virtual QCoro::Task<> reconcileVolumeCopies(qint64 volumeId);
    // Copies the files whose only copies lie on other backup disks onto this backup
    // volume, after a confirmation; completes when the run and its dialogs are over.
    virtual QCoro::Task<> rescueOrphans(qint64 volumeId);
    // The banner's tap: the orphans' names, "Got it" acknowledges them all.
    virtual QCoro::Task<> showBackupOrphanDialog();
    // The make-safe button: phone-only rows forgotten, copies found by name recorded,
    // files known at one place copied to the first backup volume.
    virtual QCoro::Task<> makeSafe();
    void setRepairHost(std::unique_ptr<RepairHost> repairHost);
    RepairHost &repairHost();
    // Recounts the warnings; checks never overlap (one asked for meanwhile runs once after).
    virtual QCoro::Task<> checkBackupWarnings();
    // A desktop notification, unless the setting `key` already holds today.
    QCoro::Task<> notifyOncePerDay(QString key, QString message);
    // Files whose copies all have an empty path: listed, confirmed, deleted (the
    // integrity work fills it in; the search's "..2" waits for it).
    virtual QCoro::Task<> cleanupPhantomRecords();

    // ---- File issues (setting "file_issues") ----
    // The stored list; empty on any failure to read it.
    virtual QCoro::Task<QList<FileIssue>> loadFileIssues();
    QCoro::Task<> addFileIssue(QString hash, QString name, QString path, QString reason);
    QCoro::Task<> removeFileIssue(QString hash);
    // The guide's actions: clear all, dismiss one, re-request one and then dismiss it
    // (the two per-entry actions do nothing for an empty fingerprint).
    virtual QCoro::Task<> clearFileIssues();
    virtual QCoro::Task<> dismissFileIssue(QString hash);
    virtual QCoro::Task<> reRequestFromIssue(QString hash);
    // Makes the phone send the file again: its damaged computer copies go to the Trash
    // and its rows are emptied, so the phone's needed list names it again.
    virtual QCoro::Task<> reRequest(QString hash);

    // ---- Integrity check ----
    // The check and its repair behind the verify dialog, one run at a time.
    VerifyRun &verifyRun() { return *m_verifyRun; }
    // Opens the verify dialog and returns once it is open; the map shows again when it
    // closes. Closing it never stops the run.
    virtual QCoro::Task<> showVerifyDialog();
    // What the check and the repair work with: catalogue, mounts, Trash, watcher holds.
    IntegrityServices integrityServices();
    // Tests: the writer of the bytes a repair restores.
    SafeWriteWriter repairWriterForTesting;

    // ---- Deletion, pending deletions and the Trash ----
    // The user's delete of the selected files, of one file from the browser or the
    // detail panel, and of one file (steps thumbnail, disks, rows, pending row) as
    // the context menu's single delete runs it.
    virtual QCoro::Task<> deleteSelectedFiles();
    virtual QCoro::Task<> deleteBrowserFile(QString hash, QString name);
    virtual QCoro::Task<> deleteOneFile(QString hash, DeleteScope scope);
    // Forgets a file no longer on the computer; no disk file is touched.
    virtual QCoro::Task<> removeFromCatalogue(QString hash);
    // Deletes every verified computer copy of the file for good; their rows follow.
    virtual QCoro::Task<> deleteFileFromDisks(QString hash);
    QCoro::Task<bool> moveToSystemTrash(QString path);

    virtual QCoro::Task<> applyPendingDeletions(qint64 volumeId);
    // At start: a removal or repair that a stop cut short is finished or rolled back
    // from its record, so no row claims bytes that are gone.
    virtual QCoro::Task<> recoverUnfinishedRemovals();
    // The pending fingerprints, after retiring those inside a Photos library.
    virtual QCoro::Task<QStringList> listPendingDeletions();
    virtual QCoro::Task<> acknowledgeTrashLog();

protected:
    // Rows [start, end) of the run's work list: copies first, then their rows in one write.
    QCoro::Task<> backupCopySlice(BackupRun &run, qsizetype start, qsizetype end);

    SafetyHost &host;
    Timer backupCountdownTimer;

private:
    struct BackupFlow;
    struct HeldVolume {
        qint64 id = 0;
        QString scanRoot;
    };
    QCoro::Task<> runBackup(BackupRun &run);
    void countdownTick();
    void hideBannerUnlessCounting();
    QCoro::Task<> waitForMainScan(QList<HeldVolume> volumes);
    QCoro::Task<> runBackupFlow(HeldVolume volume, qint64 budgetStartMs);
    void startFlow(const HeldVolume &volume, qint64 budgetStartMs);
    QCoro::Task<> runWarningsCheckTurn();
    QCoro::Task<> runQueuedWarningsCheck(std::shared_ptr<Completer> waiting);
    QCoro::Task<> computeBackupWarnings();
    void clearProgressOfRun();

    std::unique_ptr<BackupHost> m_backupHost;
    std::unique_ptr<VerifyRun> m_verifyRun;
    std::unique_ptr<BackupTriggerHost> m_triggerHost;
    std::unique_ptr<RepairHost> m_repairHost;
    // The volumes the banner's countdown will hand over, in arrival order.
    QList<HeldVolume> m_countdownVolumes;
    // Volumes from the end of the countdown to the end of their automatic backup.
    QHash<qint64, std::shared_ptr<BackupFlow>> m_flows;
    bool m_warningsCheckRunning = false;
    std::shared_ptr<Completer> m_warningsRecheck;
    BackupRunLock m_runLock;
    // The stop as the copy workers read it.
    std::atomic<bool> m_copyStop = false;

    // Held for the whole step, so a catalogue closed meanwhile stays valid; throws
    // while none is open.
    std::shared_ptr<const SqlExecutor> openCatalogue() const;
    // A removal run over the catalogue, the mounts of now and the host's Trash.
    CopyRemoval newCopyRemoval();
    QCoro::Task<> deleteFileFromDisks(QString hash, DeleteScope scope, CopyRemoval &removal);
    // The pending row (for "all"), then the disks, then the rows no copy keeps.
    QCoro::Task<> deleteFileAndRows(QString hash, DeleteScope scope, CopyRemoval &removal);
    QCoro::Task<> deleteThumbnail(QString hash);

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
