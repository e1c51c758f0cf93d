#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "search/duplicate_records.h"

namespace corvanta {

class SqliteConnection;
class SqlExecutor;

// A volume as the copy searches name it and make its folders absolute.
struct DuplicateVolume {
    QString name; // label, else root path, else the id
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
};

// A group as the catalogue holds it: folders and paths as stored (relative).
struct StoredPairGroup {
    qint64 volumeId = 0;
    QString folderA;
    QString folderB;
    QList<DuplicatePair> pairs;
};

// One file with two or more live copies in one folder of one volume.
struct SameFolderCandidate {
    qint64 fileId = 0;
    qint64 volumeId = 0;
};

// The content search: groups in result order, the live-copy count of every folder
// (key: volume id, NUL, folder as stored), the volumes named, and the files the
// same-folder search has to look at.
struct ContentSearch {
    QList<StoredPairGroup> groups;
    QHash<QString, qint64> folderCounts;
    QHash<qint64, DuplicateVolume> volumes;
    std::vector<SameFolderCandidate> sameFolderCandidates;
};

// Runs on the catalogue worker: one pass over the live copies of photos and videos
// on known volumes. Pairs are built from the rows themselves, never from text.
ContentSearch searchContentDuplicates(SqliteConnection &db);
// Runs on the catalogue worker: one group per (volume, folder, file) of the candidates,
// in result order (the volumes as the content search read them).
QList<StoredPairGroup> searchSameFolderDuplicates(SqliteConnection &db,
    const std::vector<SameFolderCandidate> &candidates, const QHash<qint64, DuplicateVolume> &volumes);

// Test seam: called on the worker before each search's statements run ("content",
// "same-folder", "close-shots"); a throw fails that search.
void setDuplicateStatementHook(std::function<void(const QString &search)> hook);
void runDuplicateStatementHook(const QString &search);

// The key of folderCounts.
QString folderCountKey(qint64 volumeId, const QString &storedFolder);

// A stored group made absolute; counts from the map (-1 when absent), or -1 and -1
// when withCounts is false (same-folder groups).
FolderPairGroup toFolderPairGroup(const StoredPairGroup &group, const DuplicateVolume &volume,
    const QHash<QString, qint64> &folderCounts, bool withCounts, const VolumeRootMap &volumeRoots);
// The same with the volume's absolute start (mount root and scan folder, then "/")
// worked out by the caller: finding a mount root reads the mount bases each time.
FolderPairGroup toFolderPairGroup(const StoredPairGroup &group, const QString &volumeName, const QString &absoluteStart,
    const QHash<QString, qint64> &folderCounts, bool withCounts);
QString absoluteStartOf(const DuplicateVolume &volume, qint64 volumeId, const VolumeRootMap &volumeRoots);
// Every group of a search, each volume's start worked out once.
QList<FolderPairGroup> toFolderPairGroups(const QList<StoredPairGroup> &groups,
    const QHash<qint64, DuplicateVolume> &volumes, const QHash<QString, qint64> &folderCounts, bool withCounts,
    const VolumeRootMap &volumeRoots);

// One dated photo of the close-shot search, with its representative copy.
struct CloseShotRow {
    qint64 fileId = 0;
    qint64 copyId = 0;
    QString hash;
    QString name;
    QString path;
    QString folder;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<qint64> volumeId;
    qint64 size = 0;
    qint64 createdAt = 0;
};

// The close-shot rule over rows in ascending time, fed one row at a time: a time
// carried by six or more rows is ignored; a row is a candidate when the nearest
// row before or after it whose time is not ignored lies within 5000 ms.
class CloseShotWalk final {
public:
    void add(CloseShotRow row);
    // The candidates in row order; the walk is spent afterwards.
    QList<CloseShotRow> finish();

private:
    void closeRun();
    void settlePending(std::optional<qint64> nextTime);

    std::vector<CloseShotRow> m_run;
    std::vector<CloseShotRow> m_pending; // the last kept run, waiting for the next one
    bool m_pendingDecided = false;
    std::optional<qint64> m_lastKeptTime;
    QList<CloseShotRow> m_out;
};

// Steps the close-shot statement on a connection, each row to the visitor; the
// statement is finalised on every way out.
void selectCloseShotCandidates(SqliteConnection &db, const std::function<void(CloseShotRow)> &visitor);
// The worker's body: its own read-only connection (closed on every way out), the
// statement and the walk in one pass. Throws on database failures.
QList<CloseShotRow> findCloseShots(const QString &catalogueFile);

// The close-shot search off the event loop; failures are logged and give an empty
// list (error, when given, receives the failure's text).
QCoro::Task<QList<CloseShotRow>> findDuplicatesByTime(std::optional<QString> catalogueFile, QString *error = nullptr);

using CopyPathResolver = std::function<QString(const QString &path, const std::optional<QString> &scanFrom,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId)>;
CloseShotPhoto closeShotFromRow(const CloseShotRow &row, const CopyPathResolver &resolve);

} // namespace corvanta
