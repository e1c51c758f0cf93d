#pragma once

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "catalogue/sql_value.h"
#include "safety/backup_run_lock.h"
#include "volumes/safe_write.h"

namespace corvanta {

// One copy of the work list with its file and source volume.
struct BackupRow {
    QString hash;
    QString name;
    qint64 size = 0;
    SqlValue mediaType;
    QString path;
    qint64 fileId = 0;
    std::optional<qint64> volumeId;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<QString> srcLabel;
};

struct BackupCopyJob {
    BackupRow row;
    QString source;
    QString destination;
    // The file's only copy row on the target: (copy id, stored path).
    std::optional<QPair<qint64, QString>> rename;
};

struct BackupCopyOutcome {
    enum class Kind {
        Present,
        Copied,
        Renamed,
        MissingSource,
        SourceChanged,
        Failed,
        Stopped
    };
    Kind kind = Kind::Failed;
    QString storedPath;
    bool rowCorrect = false; // Present: its row is recorded already
    std::optional<qint64> oldCopyId;
    QString error;
};

// What the copy step knows of the target. Touched only by the copy worker while a
// slice runs, and by the run between slices.
struct BackupFiles {
    QString root;
    bool fullVerify = true;
    std::optional<QString> scanFrom;
    // Case-folded key -> on-disk paths relative to the root.
    QHash<QString, QStringList> keys;
    // "<file id>|<stored path>" of the status-0 rows on the target.
    QSet<QString> correctRows;
    const std::atomic<bool> *stop = nullptr;
    SafeWriteWriter writer;

    QString storedPathOf(const QString &absolute) const;
    QString rowKeyOf(qint64 fileId, const QString &stored) const;
    // Where something stands at a destination, the exact case first.
    QStringList candidates(const QString &destination) const;
    // A regular file of the row's size carrying its fingerprint (or, trusted, its correct row).
    bool carries(const QString &path, const BackupRow &row, bool trustCatalogue) const;
    void remember(const QString &destination);
    BackupCopyOutcome present(const QString &path, const BackupRow &row) const;
    // The whole per-file step: find, settle the destination, move in place or copy.
    BackupCopyOutcome settle(const BackupCopyJob &job);
};

struct BackupRun {
    qint64 volumeId = 0;
    QString backupPath;
    bool noBusyPause = false;
    bool fullVerify = true;
    bool silentIfNothing = false;
    std::optional<BackupRunLock::Guard> guard;

    QString folder;
    QString root;
    std::vector<BackupRow> rows;
    std::shared_ptr<BackupFiles> files;
    QHash<qint64, QPair<qint64, QString>> renameMap;
    qint64 processed = 0;
    qint64 alreadyPresent = 0;
    qint64 renamed = 0;
    qint64 errors = 0;
    std::optional<QString> lastLabel;
};

} // namespace corvanta
