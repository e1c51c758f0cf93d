#pragma once

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/sql_value.h"
#include "core/path_service.h"

namespace corvanta {

class SqlExecutor;
class SqliteConnection;

// One integer argument of a select. A named value, not a braced list, because GCC 12
// mis-compiles an initializer list that lives across a co_await.
std::vector<SqlVariable> intVariables(qint64 value);

// One pending catalogue row of a scan.
struct ScannedFile {
    QString hash;
    QString name;
    QString relPath;
    QString kind;
    qint64 size = 0;
    qint64 createdAt = 0;
    std::optional<double> lat;
    std::optional<double> lng;
};

using ScanBatch = std::vector<ScannedFile>;

// The copies a volume held when its scan started: path -> (copy id, fingerprint).
using CopiesAtPath = QHash<QString, QList<QPair<qint64, QString>>>;

// Whose copies a scan records and in which state.
struct CopyTarget {
    QString owner;
    int status = 1;
    qint64 volumeId = 0;
    // When given, stale copies at a path are found here and deleted by id: the
    // catalogue has no index on copies.path, so the statement by path reads the whole
    // table for every row.
    std::shared_ptr<const CopiesAtPath> copiesAtPath;
};

// The four statements of each row (file upsert, stale copy at the place, the same copy
// under another owner, own copy upsert), on a connection inside a transaction. True when
// a row already there was changed or removed, not only new rows added (when unsure, true).
// With `changedFiles`, the ids of the files whose rows or copies that were there changed
// (a file that lost a stale copy among them) are added to it.
bool writeScannedFiles(
    SqliteConnection &db, const ScanBatch &rows, const CopyTarget &target, QSet<qint64> *changedFiles = nullptr);

// The batch as one transaction, sent as one request to the catalogue worker; its answer
// is writeScannedFiles'.
QCoro::Task<bool> writeScannedBatch(const SqlExecutor &catalogue, ScanBatch rows, CopyTarget target);
// As writeScannedBatch, answering the files whose earlier rows it changed (none when it
// only added rows), so the shown pins can be mended file by file.
QCoro::Task<QSet<qint64>> writeScannedBatchNotingChanges(
    const SqlExecutor &catalogue, ScanBatch rows, CopyTarget target);

// Removes the volume's copy rows whose files have really gone from the disk after a
// full rescan; answers the file ids of the rows deleted, in order, each once.
struct VanishedCopiesScope {
    qint64 volumeId = 0;
    // The mounted scan folder; nothing is removed when it no longer exists.
    QString scanRoot;
    QSet<QString> seenPaths;
    QSet<QString> cloudOnlyPaths;
    VolumeRootMap volumeRoots;
};
QCoro::Task<QList<qint64>> removeVanishedCopies(const SqlExecutor &catalogue, VanishedCopiesScope scope);

} // namespace corvanta
