#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "search/duplicate_records.h"

namespace corvanta {

class DuplicatesRemovalTarget;
class SqlExecutor;

// The review's Trash button: every copy given up by the decisions and marks as they
// stand at the start goes to the Trash only when it is verified to be the
// catalogue's copy, then leaves the catalogue. Ends with the review's result while it
// is shown, whatever failed on the way; awaited by nothing.
QCoro::Task<> trashChosenDuplicates(std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings);

// Two copy rows reaching one file on disk (same device and inode, links followed).
QCoro::Task<bool> isSamePhysicalFile(
    std::shared_ptr<const SqlExecutor> db, VolumeRootMap volumeRoots, qint64 copyA, qint64 copyB);

// Takes a trashed copy out of the catalogue, and its file row and tags with the last
// copy. Rows only: the file itself was moved by the caller.
QCoro::Task<> deleteCopyRecord(std::shared_ptr<const SqlExecutor> db, qint64 copyId, QString path, qint64 fileId);

// Before a close-shot photo is marked: its tags and title, the warning when there are
// any, then the mark, unless the review closed or a removal started meanwhile.
QCoro::Task<> loadCompareDetails(
    std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings, QString hash, int index);
// Before a choice is stored on a group (pair none) or one pair: the same for its files.
QCoro::Task<> loadPairDetails(std::shared_ptr<DuplicatesRemovalTarget> target, DuplicatesFindings findings,
    FolderPairGroup group, QString choice, std::optional<DuplicatePair> pair, QString key);

// The thumbnails of the close-shot tiles: the cache entry when there is one (no
// folder made), else bytes made without caching. One per review screen.
class CloseShotThumbnails final {
public:
    CloseShotThumbnails();
    QString cachePathOf(const QString &hash) const;
    QCoro::Task<std::optional<QByteArray>> load(DuplicatesFindings findings, CloseShotPhoto photo) const;

private:
    QString m_folder;
};

} // namespace corvanta
