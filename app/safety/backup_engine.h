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
#include "volumes/disk_anchor.h"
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
    qint64 copyId = 0; // the source copy
    std::optional<QString> fileDigest; // the whole digest the file's copies carry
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
        SourceDiffers, // the source's bytes are not the catalogue's file
        SourceChanging, // the source changed while it was copied, twice
        Disconnected, // the target disk is no longer the run's
        Failed,
        Stopped
    };
    Kind kind = Kind::Failed;
    QString path; // absolute, where the file now lies on the target
    QString storedPath;
    bool rowCorrect = false; // Present: its row is recorded already
    std::optional<qint64> oldCopyId;
    QString error;
    // The file's whole digest as it lies on the target (and as the source gave it).
    QString digest;
    qint64 size = 0;
    std::optional<qint64> mtimeMs;
    // Written by this run: read back from the disk once the slice is flushed.
    bool written = false;
    // A copy of ours there held other bytes and went to the disk's Trash first.
    bool replaced = false;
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
    // The target's disk as it was when the run began.
    std::optional<DiskAnchor> anchor;

    // The digest the row's file must have: the recorded one, else its source's, read once.
    struct Reference {
        const BackupRow &row;
        const QString &source;
        std::optional<QString> digest;
        QString error;
        bool sourceDiffers = false;
        bool read = false;
        const std::optional<QString> &get();
    };
    // What stands at a path for a row: the file whole, a copy of ours now holding other
    // bytes, or something else.
    enum class Standing {
        Same,
        Changed,
        Other,
        Unreadable
    };
    struct Judged {
        Standing standing = Standing::Other;
        QString digest;
        qint64 size = 0;
        std::optional<qint64> mtimeMs;
        QString error;
    };

    QString storedPathOf(const QString &absolute) const;
    QString rowKeyOf(qint64 fileId, const QString &stored) const;
    // Where something stands at a destination, the exact case first.
    QStringList candidates(const QString &destination) const;
    // Reads what stands at the path whole and compares it with the file's digest.
    Judged judge(const QString &path, const BackupRow &row, Reference &reference) const;
    void remember(const QString &destination);
    void forget(const QString &destination);
    BackupCopyOutcome present(const QString &path, const BackupRow &row, const Judged &judged) const;
    // The whole per-file step: find, settle the destination, move in place or copy.
    BackupCopyOutcome settle(const BackupCopyJob &job);

private:
    BackupCopyOutcome copyTo(const QString &target, const BackupCopyJob &job, Reference &reference);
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
    // Sources that kept changing while copied: not copied, not errors of the disk.
    qint64 changing = 0;
    // Why files were not copied, with how many each.
    QHash<QString, qint64> reasons;
    // The target disk went during the run: it ends there, unfinished.
    bool disconnected = false;
    std::optional<QString> lastLabel;

    void failed(const QString &reason)
    {
        ++errors;
        ++reasons[reason];
    }
};

} // namespace corvanta
