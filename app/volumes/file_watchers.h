#pragma once

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/path_service.h"
#include "platform/clock.h"
#include "platform/folder_watch.h"

namespace corvanta {

class CatalogueDatabase;
class SqlExecutor;
class SqliteConnection;
class VolumesHost;
class VolumesPart;

inline constexpr qint64 kWatcherRestartMs = 5'000;
inline constexpr qint64 kNewFilePauseMs = 500;
// Queued moves applied in one transaction at most.
inline constexpr size_t kMovesPerTransaction = 2000;

// Copy rows a watcher removed, and the files they belonged to.
struct RemovedCopies {
    int count = 0;
    QList<qint64> fileIds;
};

// The stored form of a path seen by a volume's watcher.
QString relativeCopyPath(const VolumeRootMap &volumeRoots, qint64 volumeId, const QString &path);

// Catalogue edits of the watchers, on the catalogue worker inside the caller's
// transaction. Folder prefixes are compared with substr, so "_" and "%" match only
// themselves.
RemovedCopies deleteCopyAtPath(SqliteConnection &db, qint64 volumeId, const QString &relativePath);
RemovedCopies deleteCopiesBelow(SqliteConnection &db, qint64 volumeId, const QString &relativeFolder);
// Of the given files, those left without any copy: fingerprint into
// vanished_file_hashes (the first recording wins), row removed. Only these ids: a
// global sweep would take a file another flow is still giving its copies.
int recordVanishedFiles(SqliteConnection &db, const QList<qint64> &fileIds, qint64 nowMs);
// A move inside a volume: a folder's rows below it, or a file's rows and its name. A
// file renamed over another replaces it: the rows at the destination go first (with
// their vanished files), and are answered. A file with no row at its old name changes
// nothing: a rescan has already recorded it where it is.
RemovedCopies rewriteMovedCopies(SqliteConnection &db, qint64 volumeId, const QString &from, const QString &to,
    bool isFolder, const QString &newName, qint64 nowMs);

// True when the disk holding the path is mounted now (the system disk always is).
bool isMountRootMounted(const QString &path);

// The running watchers of the volumes and their event handlers. One watcher per
// volume; moves and deletes of a watcher apply in arrival order.
class VolumeWatchers final {
public:
    VolumeWatchers(VolumesHost &host, VolumesPart &part);
    ~VolumeWatchers();

    void startFileWatcher(const QString &folder, qint64 volumeId);
    void startBackupVolumeWatcher(const QString &folder, qint64 volumeId);
    void onFolderWatchEvent(const platform::WatchEvent &event, qint64 volumeId);
    void onBackupVolumeWatchEvent(const platform::WatchEvent &event, qint64 volumeId);
    void holdWatchedPath(const QString &path, qint64 untilMs);
    QCoro::Task<> applyWatchedMove(platform::WatchEvent event, qint64 volumeId);
    // Moves in arrival order in one transaction, then one pin refresh; when the catalogue
    // refuses the whole, each alone, so one bad move costs only itself.
    QCoro::Task<> applyWatchedMoves(std::vector<platform::WatchEvent> events, qint64 volumeId);
    QCoro::Task<> applyWatchedCreateOrDelete(platform::WatchEvent event, qint64 volumeId);

    // The folder a volume's watcher covers (running, or waiting to restart).
    bool isWatching(qint64 volumeId) const;
    // A rescan after lost events waits for the events that came before the loss.
    bool rescanAwaitsEvents(qint64 volumeId) const;
    // Every watcher ended and every queued event dropped: the volume ids they carry
    // belong to a catalogue that is being replaced.
    void stopAll();

private:
    struct Watch {
        QString folder;
        bool backup = false;
        bool running = false;
        std::unique_ptr<platform::FolderWatcher> watcher;
        Timer restart;
    };
    // Moves and deletes of one volume, applied one after another. A rescan after lost
    // events takes its place among them: it starts once the events that came before
    // the loss are applied, so none of them lands on what the rescan found.
    struct QueuedStep {
        platform::WatchEvent event;
        bool rescan = false;
    };
    struct EventQueue {
        std::deque<QueuedStep> steps;
        bool draining = false;
    };

    void startArchive(const std::shared_ptr<Watch> &watch, qint64 volumeId);
    void onArchiveStopped(const std::shared_ptr<Watch> &watch, qint64 volumeId, const QString &line);
    void onBackupStopped(const std::shared_ptr<Watch> &watch, qint64 volumeId, const QString &line);
    void restartBackupAfterOverflow(const std::shared_ptr<Watch> &watch, qint64 volumeId);
    void route(const platform::WatchEvent &event, qint64 volumeId);
    void enqueue(QueuedStep step, qint64 volumeId);
    bool isHeld(const platform::WatchEvent &event);
    QCoro::Task<> drainQueue(std::shared_ptr<EventQueue> queue, qint64 volumeId);
    void requestFullRescan(qint64 volumeId);
    QCoro::Task<> fullRescan(qint64 volumeId);
    // The orphan records and pins after copy rows went; false when the part is gone.
    QCoro::Task<bool> afterCopiesRemoved(std::shared_ptr<CatalogueDatabase> catalogue, RemovedCopies removed);

    VolumesHost &m_host;
    VolumesPart &m_part;
    std::map<qint64, std::shared_ptr<Watch>> m_watches;
    std::map<qint64, std::shared_ptr<EventQueue>> m_queues;
    QSet<qint64> m_rescansWaiting;
    // Paths whose events are dropped until a monotonic time.
    QHash<QString, qint64> m_heldPaths;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    Q_DISABLE_COPY_MOVE(VolumeWatchers)
};

// The archive watchers of the drive set-up: one per mounted archive volume, each
// start guarded alone.
QCoro::Task<> startVolumeWatchers(const SqlExecutor &catalogue, VolumesPart &part);

} // namespace corvanta
