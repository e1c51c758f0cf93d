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

class HomeController;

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

    virtual QCoro::Task<> loadMirrorSettings();
    virtual QCoro::Task<> refreshTrashNotice();
    virtual QCoro::Task<> refreshOrphanNotice();
    virtual QCoro::Task<> reconcileCopies();
    virtual QCoro::Task<> checkBackupWarnings();
    // Files whose copies all have an empty path: listed, confirmed, deleted (the
    // integrity work fills it in; the search's "..2" waits for it).
    virtual QCoro::Task<> cleanupPhantomRecords();
    // Issue records ("hash", "name", "reason", "ts", "path").
    virtual QCoro::Task<QList<QVariantMap>> loadFileIssues();

protected:
    HomeController &home;
};

} // namespace corvanta
