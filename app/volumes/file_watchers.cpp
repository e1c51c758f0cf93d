/*
 * Keeps the catalogue's copies and the home's pins in step with what happens in the watched
 * folders. Each volume has at most one current watch, and a queue that applies moves and deletes
 * in arrival order; new files go round the queue, since they only add a pin. When events are lost,
 * a full rescan is queued among the other steps. Callbacks and coroutines hold m_alive weakly and
 * test it before they touch the object again after a wait. The SQL helpers work on the connection
 * that a transaction hands to its lambda.
 */
#include "volumes/file_watchers.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <optional>

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "platform/disk_info_source.h"
#include "volumes/content_fingerprint.h"
#include "volumes/exif_location.h"
#include "volumes/media_kinds.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"
#include "volumes/scan_writer.h"
#include "volumes/volumes_host.h"
#include "volumes/volumes_part.h"

namespace corvanta {
namespace {

using platform::WatchEvent;
using platform::WatchEventKind;

// SQLite's substr and length count characters, QString counts UTF-16 units.
qint64 characterCount(const QString &text)
{
    // A prefix of one letter, one emoji and a slash is 4 UTF-16 units but 3 characters. With 4,
    // SQLite's substr would take one character too many and the comparison would match no row.
    return text.toUcs4().size();
}

// Judged by the ending alone and case-sensitively, so it holds for any SQLite database with such a
// name, along with the journal, shared-memory and write-ahead files SQLite keeps beside it.
bool isCatalogueFile(const QString &path)
{
    return path.endsWith(QLatin1String(".db")) || path.endsWith(QLatin1String(".db-journal"))
        || path.endsWith(QLatin1String(".db-shm")) || path.endsWith(QLatin1String(".db-wal"));
}

QString lastSegment(const QString &path, bool backslashToo)
{
    // With no separator the index is -1 and mid(0) returns the whole text; "a/b.jpg" gives index 1
    // and "b.jpg".
    qsizetype at = path.lastIndexOf(QLatin1Char('/'));
    if (backslashToo)
        at = std::max(at, path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(at + 1);
}

// The rows are read before they are deleted, as afterwards nothing would tell which files they
// belonged to. Both statements get the same arguments, so their conditions must take the same
// parameters in the same order. count is rows and fileIds is distinct files: two copies of one
// file give 2 and a single id.
RemovedCopies deleteMatching(SqliteConnection &db, const QString &select, const QString &remove, const SqlArgs &args)
{
    RemovedCopies removed;
    for (const ResultRow &row : db.select(select, args)) {
        const qint64 fileId = readColumn<qint64>(row, QStringLiteral("file_id"));
        if (!removed.fileIds.contains(fileId))
            removed.fileIds.append(fileId);
    }
    removed.count = db.execute(remove, args).changes;
    return removed;
}

QString describe(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

} // namespace

QString relativeCopyPath(const VolumeRootMap &volumeRoots, qint64 volumeId, const QString &path)
{
    // The volume's known root decides; only a volume absent from the map has its root judged from
    // the shape of the path.
    const auto root = volumeRoots.constFind(volumeId);
    if (root != volumeRoots.constEnd())
        return relativeToRoot(path, *root);
    return stripVolumeRoot(path);
}

RemovedCopies deleteCopyAtPath(SqliteConnection &db, qint64 volumeId, const QString &relativePath)
{
    const SqlArgs args{volumeId, relativePath};
    return deleteMatching(db, QStringLiteral("SELECT file_id FROM copies WHERE volume_id = ? AND path = ? ORDER BY id"),
        QStringLiteral("DELETE FROM copies WHERE volume_id = ? AND path = ?"), args);
}

RemovedCopies deleteCopiesBelow(SqliteConnection &db, qint64 volumeId, const QString &relativeFolder)
{
    // The closing slash keeps siblings out: "foto" becomes "foto/", which matches "foto/a.jpg" but
    // not "foto2/a.jpg".
    const QString prefix
        = relativeFolder.endsWith(QLatin1Char('/')) ? relativeFolder : relativeFolder + QLatin1Char('/');
    // The prefix is compared with substr instead of LIKE, so a % or _ in a folder name stands for
    // itself and case counts.
    const SqlArgs args{volumeId, characterCount(prefix), prefix};
    return deleteMatching(db,
        QStringLiteral("SELECT file_id FROM copies WHERE volume_id = ? AND substr(path, 1, ?) = ? ORDER BY id"),
        QStringLiteral("DELETE FROM copies WHERE volume_id = ? AND substr(path, 1, ?) = ?"), args);
}

// To be called once the copies are deleted, in the same transaction. Both statements check again
// that no copy is left, on whatever volume, so a file that still has one keeps its row and is not
// recorded. The hash is saved first because the insert reads it from the row that the second
// statement deletes. Answers how many files went.
int recordVanishedFiles(SqliteConnection &db, const QList<qint64> &fileIds, qint64 nowMs)
{
    const auto record = db.prepare(
        QStringLiteral("INSERT OR IGNORE INTO vanished_file_hashes (hash, vanished_at) SELECT hash, ? FROM files "
                       "WHERE id = ? AND NOT EXISTS (SELECT 1 FROM copies WHERE file_id = ?)"));
    const auto remove = db.prepare(
        QStringLiteral("DELETE FROM files WHERE id = ? AND NOT EXISTS (SELECT 1 FROM copies WHERE file_id = ?)"));
    int removed = 0;
    for (const qint64 id : fileIds) {
        record->run({nowMs, id, id});
        removed += remove->run({id, id}).changes;
    }
    return removed;
}

RemovedCopies rewriteMovedCopies(SqliteConnection &db, qint64 volumeId, const QString &from, const QString &to,
    bool isFolder, const QString &newName, qint64 nowMs)
{
    if (isFolder) {
        const QString prefix = from.endsWith(QLatin1Char('/')) ? from : from + QLatin1Char('/');
        // Moving "a/b" to "a/c": the prefix "a/b/" has 4 characters, substr from 5 (SQLite counts
        // from 1) leaves "x.jpg" of "a/b/x.jpg", and the row becomes "a/c/x.jpg". The file names
        // stay as they are and no copy counts as removed.
        const qint64 length = characterCount(prefix);
        db.execute(QStringLiteral(
                       "UPDATE copies SET path = ? || substr(path, ?) WHERE volume_id = ? AND substr(path, 1, ?) = ?"),
            {to + QLatin1Char('/'), length + 1, volumeId, length, prefix});
        return {};
    }
    // No row at the old name: a rescan already caught up with this rename (events lost
    // to an overflow are rescanned while the earlier ones are still being applied) and
    // the rows at the new name are the file's own. Clearing them would lose the file.
    if (db.select(
              QStringLiteral("SELECT 1 AS one FROM copies WHERE volume_id = ? AND path = ? LIMIT 1"), {volumeId, from})
            .empty())
        return {};
    // The rename wrote over whatever was at the new path, so its rows go first. After the update
    // below they could no longer be told from the moved ones, and the delete would take both.
    const RemovedCopies replaced = deleteCopyAtPath(db, volumeId, to);
    recordVanishedFiles(db, replaced.fileIds, nowMs);
    db.execute(QStringLiteral("UPDATE copies SET path = ? WHERE volume_id = ? AND path = ?"), {to, volumeId, from});
    // Looks the file up by its new path, so it has to follow the update of the copies.
    db.execute(QStringLiteral("UPDATE files SET name = ? WHERE id = (SELECT file_id FROM copies "
                              "WHERE volume_id = ? AND path = ? ORDER BY id LIMIT 1)"),
        {newName, volumeId, to});
    return replaced;
}

bool isMountRootMounted(const QString &path)
{
    const QString root = volumeRootOf(path);
    // A path with no recognisable volume root does not depend on a mount and counts as present.
    if (root.isEmpty())
        return true;
    const QList<platform::MountEntry> mounts = platform::diskInfoSource().mounts();
    // cleanPath on both sides evens out trailing slashes, so "/media/x/" and "/media/x" compare
    // equal.
    return std::any_of(mounts.cbegin(), mounts.cend(), [&root](const platform::MountEntry &mount) {
        return QDir::cleanPath(mount.mountPoint) == QDir::cleanPath(root);
    });
}

VolumeWatchers::VolumeWatchers(VolumesHost &host, VolumesPart &part)
    : m_host(host)
    , m_part(part)
{ }

VolumeWatchers::~VolumeWatchers() = default;

void VolumeWatchers::stopAll()
{
    // A running drainQueue shares ownership of its queue, so dropping the map entry alone would
    // not stop it. With the steps cleared, its loop ends after the step in hand.
    for (auto &[id, queue] : m_queues)
        queue->steps.clear();
    m_queues.clear();
    m_watches.clear();
    m_rescansWaiting.clear();
}

bool VolumeWatchers::isWatching(qint64 volumeId) const
{
    const auto it = m_watches.find(volumeId);
    // A watch waiting for its restart counts as watching, so the pause does not look like a volume
    // without a watcher.
    return it != m_watches.end() && (it->second->running || it->second->restart.isActive());
}

bool VolumeWatchers::rescanAwaitsEvents(qint64 volumeId) const
{
    // Sees only rescans still in the queue. Once drainQueue has taken one off, this answers false,
    // although the volume stays in m_rescansWaiting until the scan claim is granted.
    const auto it = m_queues.find(volumeId);
    return it != m_queues.end()
        && std::any_of(
            it->second->steps.cbegin(), it->second->steps.cend(), [](const QueuedStep &step) { return step.rescan; });
}

void VolumeWatchers::startFileWatcher(const QString &folder, qint64 volumeId)
{
    // Asking again for the same folder changes nothing while its watch runs or is about to
    // restart. Another folder, a backup watch or a watch that has stopped for good is replaced.
    const auto it = m_watches.find(volumeId);
    if (it != m_watches.end() && !it->second->backup && it->second->folder == folder
        && (it->second->running || it->second->restart.isActive()))
        return;
    auto watch = std::make_shared<Watch>();
    watch->folder = folder;
    m_watches[volumeId] = watch;
    startArchive(watch, volumeId);
}

void VolumeWatchers::startArchive(const std::shared_ptr<Watch> &watch, qint64 volumeId)
{
    // Starts from a clean state whether called first or by the restart timer: a pending restart is
    // cancelled and the old watcher destroyed before a new one is asked for. If the disk turns out
    // to be absent, the watch is left neither running nor waiting, so isWatching answers false and
    // a later startFileWatcher is not turned away.
    watch->restart.stop();
    watch->running = false;
    watch->watcher.reset();
    const QString &folder = watch->folder;
    // A disk that left must not get its folder made on the system disk under the mount
    // base; the drive check starts the watcher again when the disk is back.
    if (!isMountRootMounted(folder))
        return;
    // A folder that cannot be made is handled like a watcher that stopped, so it is tried again
    // after the pause.
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        onArchiveStopped(watch, volumeId,
            QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s")
                .arg(folder, QStringLiteral("cartella non creata")));
        return;
    }
    // The callbacks are held by the watcher and the watcher by the Watch, so a strong pointer here
    // would be a cycle that keeps both alive. The second weak pointer stands for this object,
    // which may be gone when an event arrives.
    const std::weak_ptr<int> alive = m_alive;
    const std::weak_ptr<Watch> weak = watch;
    platform::WatchSubscriber subscriber;
    subscriber.onEvent = [this, alive, volumeId](const WatchEvent &event) {
        if (!alive.expired())
            onFolderWatchEvent(event, volumeId);
    };
    subscriber.onError = [this, alive, weak, volumeId](const platform::WatchError &error) {
        const std::shared_ptr<Watch> current = weak.lock();
        if (alive.expired() || !current)
            return;
        if (error.overflow) {
            log(QStringLiteral("[Watcher] coda eventi piena su %1 — riscansione").arg(current->folder));
            current->running = false;
            // Restarting later rather than here matters, because startArchive destroys the watcher
            // whose callback is running now.
            current->restart.startSingleShot(kWatcherRestartMs, [this, current, volumeId] {
                if (m_host.homeExists())
                    startArchive(current, volumeId);
            });
            requestFullRescan(volumeId);
            return;
        }
        onArchiveStopped(current, volumeId,
            QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s").arg(current->folder, error.message));
    };
    subscriber.onEnd = [this, alive, weak, volumeId] {
        const std::shared_ptr<Watch> current = weak.lock();
        if (!alive.expired() && current)
            onArchiveStopped(
                current, volumeId, QStringLiteral("FileWatcher chiuso su %1 — riavvio in 5s").arg(current->folder));
    };
    platform::WatchStart started = platform::folderWatchService().watch(folder, std::move(subscriber));
    if (!started.watcher) {
        if (started.unavailable)
            return; // the system's limit, logged once: the periodic rescan covers the volume
        onArchiveStopped(
            watch, volumeId, QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s").arg(folder, started.error));
        return;
    }
    watch->watcher = std::move(started.watcher);
    watch->running = true;
}

void VolumeWatchers::onArchiveStopped(const std::shared_ptr<Watch> &watch, qint64 volumeId, const QString &line)
{
    log(line);
    watch->running = false;
    // The finished watcher stays until the restart replaces it: this may run inside it.
    watch->restart.startSingleShot(kWatcherRestartMs, [this, watch, volumeId] {
        if (m_host.homeExists())
            startArchive(watch, volumeId);
    });
}

void VolumeWatchers::startBackupVolumeWatcher(const QString &folder, qint64 volumeId)
{
    // The watched mark is the guard against a second watcher. It is lifted when the watch stops or
    // fails to start, and until then further calls do nothing.
    if (m_part.watchedBackupVolumeIds().contains(volumeId) || !QFileInfo(folder).isDir())
        return;
    auto watch = std::make_shared<Watch>();
    watch->folder = folder;
    watch->backup = true;
    // The map holds one watch per volume and this one takes the place of an archive watch. Its
    // timer is stopped, or it could bring the old watcher back beside the new one.
    if (const auto it = m_watches.find(volumeId); it != m_watches.end())
        it->second->restart.stop();
    m_watches[volumeId] = watch;
    // Marked before the watch starts, so that a stop reported early is not written over
    // afterwards; a failed start takes the mark back below.
    m_part.setBackupVolumeWatched(volumeId, true);

    const std::weak_ptr<int> alive = m_alive;
    const std::weak_ptr<Watch> weak = watch;
    platform::WatchSubscriber subscriber;
    subscriber.onEvent = [this, alive, volumeId](const WatchEvent &event) {
        if (!alive.expired())
            onBackupVolumeWatchEvent(event, volumeId);
    };
    subscriber.onError = [this, alive, weak, volumeId](const platform::WatchError &error) {
        const std::shared_ptr<Watch> current = weak.lock();
        if (alive.expired() || !current)
            return;
        if (error.overflow) {
            log(QStringLiteral("[Watcher] coda eventi piena su %1 — riscansione").arg(current->folder));
            restartBackupAfterOverflow(current, volumeId);
            requestFullRescan(volumeId);
            return;
        }
        // Unlike an archive watch, no timer is set here: the mark is lifted, and the next call of
        // startBackupVolumeWatcher for this volume can start afresh.
        onBackupStopped(current, volumeId,
            QStringLiteral("BackupFileWatcher error %1: %2 — in attesa della riconnessione")
                .arg(current->folder, error.message));
    };
    subscriber.onEnd = [this, alive, weak, volumeId] {
        const std::shared_ptr<Watch> current = weak.lock();
        if (!alive.expired() && current)
            onBackupStopped(current, volumeId,
                QStringLiteral("BackupFileWatcher chiuso su %1 (probabile disconnessione)").arg(current->folder));
    };
    platform::WatchStart started = platform::folderWatchService().watch(folder, std::move(subscriber));
    if (!started.watcher) {
        m_part.setBackupVolumeWatched(volumeId, false);
        if (!started.unavailable)
            log(QStringLiteral("BackupFileWatcher error %1: %2 — in attesa della riconnessione")
                    .arg(folder, started.error));
        return;
    }
    watch->watcher = std::move(started.watcher);
    watch->running = true;
}

void VolumeWatchers::onBackupStopped(const std::shared_ptr<Watch> &watch, qint64 volumeId, const QString &line)
{
    log(line);
    watch->running = false;
    // Only the volume's current watch may lift the mark. A late end from one already replaced
    // would otherwise report its successor as stopped, and a second watcher could be started.
    if (const auto it = m_watches.find(volumeId); it != m_watches.end() && it->second == watch)
        m_part.setBackupVolumeWatched(volumeId, false);
}

void VolumeWatchers::restartBackupAfterOverflow(const std::shared_ptr<Watch> &watch, qint64 volumeId)
{
    watch->running = false;
    // No detection would come for a disk that stayed: start again at once (outside the
    // finished watcher's call) while the disk is there.
    watch->restart.startSingleShot(0, [this, watch, volumeId] {
        // The volume's place may have been taken or cleared between the overflow and this call,
        // and then there is nothing to restart.
        const auto it = m_watches.find(volumeId);
        if (it == m_watches.end() || it->second != watch)
            return;
        // Lifted first, because startBackupVolumeWatcher returns at once for a marked volume. If
        // the disk has gone, the mark stays off.
        m_part.setBackupVolumeWatched(volumeId, false);
        if (isMountRootMounted(watch->folder))
            startBackupVolumeWatcher(watch->folder, volumeId);
    });
}

void VolumeWatchers::requestFullRescan(qint64 volumeId)
{
    // Events were lost: moved files keep rows at old paths, deleted ones still count.
    // Only a complete full rescan removes vanished copies; one waiting per volume.
    if (m_rescansWaiting.contains(volumeId))
        return;
    // The id stays in the set until fullRescan gets its answer from the claim. A further overflow
    // before that adds nothing, while one during the scan queues another, since the scan may
    // already have passed the folders concerned. The rescan goes behind the moves and deletes
    // already queued.
    m_rescansWaiting.insert(volumeId);
    enqueue({{}, true}, volumeId);
}

QCoro::Task<> VolumeWatchers::fullRescan(qint64 volumeId)
{
    const std::weak_ptr<int> alive = m_alive;
    ScanHost &scan = m_part.scanHost();
    QCoro::Task<ScanClaimWait> waiting = ScanRunClaim::claimWhenFree(scan);
    ScanClaimWait wait = co_await std::move(waiting);
    if (alive.expired())
        co_return;
    // Taken out before the early returns below, or a rescan that ends without scanning would block
    // later requests for this volume.
    m_rescansWaiting.remove(volumeId);
    const std::shared_ptr<CatalogueDatabase> catalogue = m_host.catalogueDatabase();
    if (!wait || !catalogue)
        co_return;
    QCoro::Task<std::optional<ResultRow>> read = selectFirstOrNull(
        customSelect(*catalogue, QStringLiteral("SELECT scan_from FROM volumes WHERE id = ?"), intVariables(volumeId)));
    const std::optional<ResultRow> row = co_await std::move(read);
    if (alive.expired() || !row)
        co_return;
    const std::optional<QString> scanFrom = readOptionalColumn<QString>(*row, QStringLiteral("scan_from"));
    // Without a stored folder, or with its volume not mounted, there is nothing to scan and the
    // rescan ends here.
    const std::optional<QString> folder = scanFrom ? m_part.mountedPath(volumeId, *scanFrom) : std::nullopt;
    if (!folder)
        co_return;
    QCoro::Task<> run = scan.runScan(volumeId, *folder, ScanFlags{true, true, true, true});
    co_await std::move(run);
    wait.claim->release();
}

// untilMs must come from the monotonic clock, which isHeld compares it with. A new path starts at
// 0 and a second hold can only lengthen the first: after 5000, a hold until 3000 leaves 5000.
void VolumeWatchers::holdWatchedPath(const QString &path, qint64 untilMs)
{
    qint64 &until = m_heldPaths[path];
    until = std::max(until, untilMs);
}

bool VolumeWatchers::isHeld(const WatchEvent &event)
{
    if (m_heldPaths.isEmpty())
        return false;
    // Expired holds are cleared only here, when an event comes in. A move is dropped whole when
    // either of its ends is held.
    const qint64 now = clock().monotonicMs();
    m_heldPaths.removeIf([now](const auto &entry) { return entry.value() <= now; });
    return m_heldPaths.contains(event.path)
        || (!event.destination.isEmpty() && m_heldPaths.contains(event.destination));
}

void VolumeWatchers::onFolderWatchEvent(const WatchEvent &event, qint64 volumeId)
{
    if (isHeld(event))
        return;
    route(event, volumeId);
}

void VolumeWatchers::onBackupVolumeWatchEvent(const WatchEvent &event, qint64 volumeId)
{
    if (isHeld(event))
        return;
    if (m_host.backupRunning())
        return; // the backup's own writes: dropped, not queued
    route(event, volumeId);
}

void VolumeWatchers::route(const WatchEvent &event, qint64 volumeId)
{
    // A change of content alters neither the path nor the presence of a copy, so modified events
    // end here.
    switch (event.kind) {
    case WatchEventKind::modified:
        return;
    case WatchEventKind::created:
        // The pause and the metadata read must not hold the moves and deletes behind it.
        runDetached(applyWatchedCreateOrDelete(event, volumeId));
        return;
    case WatchEventKind::moved:
    case WatchEventKind::deleted:
        break;
    }
    enqueue({event, false}, volumeId);
}

void VolumeWatchers::enqueue(QueuedStep step, qint64 volumeId)
{
    std::shared_ptr<EventQueue> &queue = m_queues[volumeId];
    if (!queue)
        queue = std::make_shared<EventQueue>();
    // The step is queued and the flag set before the drain starts, because a QCoro task runs at
    // once up to its first suspension. The flag keeps it to one drain per volume, and with it the
    // order of the steps.
    queue->steps.push_back(std::move(step));
    if (!queue->draining) {
        queue->draining = true;
        runDetached(drainQueue(queue, volumeId));
    }
}

QCoro::Task<> VolumeWatchers::drainQueue(std::shared_ptr<EventQueue> queue, qint64 volumeId)
{
    // The queue is held by value, so it outlives its map entry if stopAll runs during a wait.
    const std::weak_ptr<int> alive = m_alive;
    while (!queue->steps.empty()) {
        // Copied, not referenced: pop_front destroys the element, and the event is needed across
        // the waits below.
        const QueuedStep next = queue->steps.front();
        queue->steps.pop_front();
        const WatchEvent &event = next.event;
        if (next.rescan) {
            // Waits for the scan slot on its own: later events go on meanwhile.
            runDetached(fullRescan(volumeId));
        } else if (event.kind == WatchEventKind::moved) {
            // The moves queued behind it go with it: one transaction and one pin refresh
            // for a burst, in arrival order, instead of one of each per file.
            std::vector<WatchEvent> moves{event};
            // Only neighbouring moves are joined, so their order against other steps holds. Moves
            // A and B, delete C and move D run as A with B, then C, then D.
            while (!queue->steps.empty() && moves.size() < kMovesPerTransaction && !queue->steps.front().rescan
                && queue->steps.front().event.kind == WatchEventKind::moved) {
                moves.push_back(queue->steps.front().event);
                queue->steps.pop_front();
            }
            QCoro::Task<> step = applyWatchedMoves(std::move(moves), volumeId);
            co_await std::move(step);
        } else {
            QCoro::Task<> step = applyWatchedCreateOrDelete(event, volumeId);
            co_await std::move(step);
        }
        if (alive.expired())
            co_return;
    }
    // No co_await lies between the loop's last empty test and this line, so on the owning thread
    // no step can slip in between and be left with nobody to drain it.
    queue->draining = false;
}

QCoro::Task<> VolumeWatchers::applyWatchedMove(WatchEvent event, qint64 volumeId)
{
    return applyWatchedMoves({std::move(event)}, volumeId);
}

namespace {

// A move worked out before its transaction: both paths are relative to the volume, as the copies
// table stores them, and newName is the last part of the destination. contentAtDestination is
// unset for a move the watcher reported as such.
struct PlannedMove {
    QString from;
    QString to;
    bool isFolder = false;
    QString newName;
    // A move only inferred: the fingerprint found at the destination ("" when unreadable),
    // which must be the old row's for the row to follow.
    std::optional<QString> contentAtDestination;
};

// Ids are merged without repeats, so that afterCopiesRemoved handles a file once even when several
// moves of a burst removed copies of it.
void addRemoved(RemovedCopies &all, const RemovedCopies &one)
{
    all.count += one.count;
    for (const qint64 fileId : one.fileIds) {
        if (!all.fileIds.contains(fileId))
            all.fileIds.append(fileId);
    }
}

// One planned move inside the caller's transaction. An inferred move whose destination
// holds other content is no move: the old file went away and another took the name.
RemovedCopies applyPlannedMove(SqliteConnection &db, qint64 volumeId, const PlannedMove &move, qint64 nowMs)
{
    // With no row at the old path there is nothing to compare, and rewriteMovedCopies decides what
    // to do.
    if (move.contentAtDestination) {
        const std::vector<ResultRow> rows = db.select(
            QStringLiteral("SELECT f.hash AS hash FROM copies c JOIN files f ON f.id = c.file_id "
                           "WHERE c.volume_id = ? AND c.path = ? ORDER BY c.id LIMIT 1"),
            {volumeId, move.from});
        if (!rows.empty() && readColumn<QString>(rows.front(), QStringLiteral("hash")) != *move.contentAtDestination) {
            // Only the old path's copy goes. Rows at the destination are left alone, as they
            // belong to the file that has the name now.
            const RemovedCopies gone = deleteCopyAtPath(db, volumeId, move.from);
            recordVanishedFiles(db, gone.fileIds, nowMs);
            return gone;
        }
    }
    return rewriteMovedCopies(db, volumeId, move.from, move.to, move.isFolder, move.newName, nowMs);
}

void logAppliedMove(const PlannedMove &move, qint64 volumeId)
{
    if (move.isFolder)
        log(QStringLiteral("[Watcher] cartella rinominata/spostata: %1 -> %2 (volume %3)")
                .arg(move.from, move.to)
                .arg(volumeId));
    else
        log(QStringLiteral("[Watcher] file rinominato/spostato: %1 -> %2 (volume %3)")
                .arg(move.from, move.to)
                .arg(volumeId));
}

} // namespace

// Works in three stages: plan the moves, write them, refresh the pins once. Fingerprints are read
// while planning, so no transaction is open during slow file reads. The events are taken by value
// because they must last across the waits.
QCoro::Task<> VolumeWatchers::applyWatchedMoves(std::vector<WatchEvent> events, qint64 volumeId)
{
    const std::weak_ptr<int> alive = m_alive;
    const VolumeRootMap roots = m_part._volumeRoots();
    std::vector<PlannedMove> moves;
    for (const WatchEvent &event : events) {
        if (event.destination.isEmpty())
            continue; // a move without its other end carries nothing to rewrite
        PlannedMove move{relativeCopyPath(roots, volumeId, event.path),
            relativeCopyPath(roots, volumeId, event.destination), event.isFolder,
            lastSegment(event.destination, false), std::nullopt};
        // The two paths can differ as reported and still be equal once the volume root is taken
        // off; such a move would change nothing.
        if (move.from == move.to)
            continue;
        if (event.inferred) {
            QString found;
            try {
                QCoro::Task<QString> reading = contentFingerprint(event.destination);
                found = co_await std::move(reading);
            } catch (const std::exception &) {
                // Unreadable: nothing proves the file is the one that moved.
            }
            if (alive.expired())
                co_return;
            move.contentAtDestination = found;
        }
        moves.push_back(std::move(move));
    }
    if (moves.empty())
        co_return;
    const std::shared_ptr<CatalogueDatabase> catalogue = m_host.catalogueDatabase();
    if (!catalogue)
        co_return;
    const qint64 now = clock().epochMs();
    bool applied = false;
    RemovedCopies replaced;
    // A single move goes straight to the loop below, which would do the same work. For several,
    // one exception abandons the whole batch and leaves applied false, so the loop repeats all of
    // them; this relies on a failed transaction having written nothing.
    if (moves.size() > 1) {
        try {
            QCoro::Task<RemovedCopies> rewrite
                = runBulkTransaction<RemovedCopies>(*catalogue, [moves, volumeId, now](SqliteConnection &db) {
                      RemovedCopies all;
                      for (const PlannedMove &move : moves)
                          addRemoved(all, applyPlannedMove(db, volumeId, move, now));
                      return all;
                  });
            replaced = co_await std::move(rewrite);
            applied = true;
        } catch (const std::exception &) {
            // One move the catalogue refuses must not cost the others: each alone below.
        }
    }
    if (alive.expired())
        co_return;
    if (applied) {
        // Only replaced or dropped copies can leave a backup without its original, so plain
        // renames skip this step.
        if (replaced.count > 0) {
            QCoro::Task<bool> after = afterCopiesRemoved(catalogue, replaced);
            const bool stillHere = co_await std::move(after);
            // False means this object went away during the wait: return before touching a member.
            if (!stillHere)
                co_return;
        }
        for (const PlannedMove &move : moves)
            logAppliedMove(move, volumeId);
    } else {
        for (const PlannedMove &move : moves) {
            QString failure;
            try {
                QCoro::Task<RemovedCopies> rewrite
                    = runBulkTransaction<RemovedCopies>(*catalogue, [move, volumeId, now](SqliteConnection &db) {
                          return applyPlannedMove(db, volumeId, move, now);
                      });
                const RemovedCopies one = co_await std::move(rewrite);
                if (one.count > 0) {
                    QCoro::Task<bool> after = afterCopiesRemoved(catalogue, one);
                    const bool stillHere = co_await std::move(after);
                    if (!stillHere)
                        co_return;
                }
                logAppliedMove(move, volumeId);
            } catch (const std::exception &error) {
                failure = describe(error);
            }
            // Tests for null, not for empty: an exception with an empty message gives an empty but
            // non-null text and is still logged.
            if (!failure.isNull())
                log(QStringLiteral("[Watcher] errore correzione move %1 -> %2: %3").arg(move.from, move.to, failure));
            if (alive.expired())
                co_return;
        }
    }
    // Runs also when some moves failed, since the others may have changed paths. Its own error is
    // logged under the last move, which exists because an empty list returned earlier.
    if (!alive.expired() && m_host.homeExists()) {
        try {
            QCoro::Task<> refresh = m_host.refreshPins();
            co_await std::move(refresh);
        } catch (const std::exception &error) {
            log(QStringLiteral("[Watcher] errore correzione move %1 -> %2: %3")
                    .arg(moves.back().from, moves.back().to, describe(error)));
        }
    }
}

QCoro::Task<> VolumeWatchers::applyWatchedCreateOrDelete(WatchEvent event, qint64 volumeId)
{
    if (isCatalogueFile(event.path))
        co_return;
    const std::weak_ptr<int> alive = m_alive;
    if (event.kind == WatchEventKind::created) {
        if (event.isFolder || !isMediaFile(extensionOfPath(event.path)))
            co_return;
        // Gives the program that writes the file time to finish before its metadata is read.
        co_await sleepFor(kNewFilePauseMs);
        ExifLocation location;
        try {
            QCoro::Task<ExifLocation> read = readExifLocation(event.path);
            location = co_await std::move(read);
        } catch (const std::exception &) {
            co_return; // unreadable metadata: no pin
        }
        // alive is tested first after the waits. A file needs both coordinates to get a pin.
        if (alive.expired() || !location.lat || !location.lng)
            co_return;
        const double lat = *location.lat;
        const double lng = *location.lng;
        // readExifLocation hands back raw positions without applyScanPosition, so the rule that 0,
        // 0 means no position has to be applied here too.
        if (!std::isfinite(lat) || !std::isfinite(lng) || std::abs(lat) > 90 || std::abs(lng) > 180
            || (lat == 0 && lng == 0))
            co_return;
        WatchedPin pin;
        pin.path = event.path;
        pin.lat = lat;
        pin.lng = lng;
        if (location.date)
            pin.createdAt = location.date->toMSecsSinceEpoch();
        if (m_host.homeExists())
            m_host.addWatchedPin(pin);
        log(QStringLiteral("Nuovo pin aggiunto: %1").arg(lastSegment(event.path, true)));
        co_return;
    }
    if (event.kind != WatchEventKind::deleted)
        co_return;

    // The pin goes first and on its own, so it disappears even when there is no catalogue or the
    // transaction below fails.
    if (m_host.homeExists())
        m_host.removePinsAtPath(event.path);
    log(QStringLiteral("Pin rimosso: %1").arg(event.path));
    const std::shared_ptr<CatalogueDatabase> catalogue = m_host.catalogueDatabase();
    if (!catalogue)
        co_return;
    QString failure;
    try {
        const QString rel = relativeCopyPath(m_part._volumeRoots(), volumeId, event.path);
        // The event has to say whether it was a folder, as nothing is left on disk to ask. A
        // folder takes the copies below it, a file only the one path.
        const bool isFolder = event.isFolder;
        const qint64 now = clock().epochMs();
        // The copies and the files they leave without any copy go in one transaction.
        QCoro::Task<RemovedCopies> remove
            = runBulkTransaction<RemovedCopies>(*catalogue, [volumeId, rel, isFolder, now](SqliteConnection &db) {
                  RemovedCopies removed
                      = isFolder ? deleteCopiesBelow(db, volumeId, rel) : deleteCopyAtPath(db, volumeId, rel);
                  recordVanishedFiles(db, removed.fileIds, now);
                  return removed;
              });
        const RemovedCopies removed = co_await std::move(remove);
        // Zero means the path was not in the catalogue or its rows had already gone: no backup
        // check, no refresh and no log line.
        if (removed.count > 0 && !alive.expired()) {
            QCoro::Task<bool> after = afterCopiesRemoved(catalogue, removed);
            const bool stillHere = co_await std::move(after);
            if (!stillHere)
                co_return;
            if (m_host.homeExists()) {
                QCoro::Task<> refresh = m_host.refreshPins();
                co_await std::move(refresh);
            }
            log(QStringLiteral("[Watcher] copia rimossa dal bookkeeping: %1 (volume %2)").arg(rel).arg(volumeId));
        }
    } catch (const std::exception &error) {
        failure = describe(error);
    }
    if (!failure.isNull())
        log(QStringLiteral("[Watcher] errore aggiornamento copies per cancellazione %1: %2").arg(event.path, failure));
}

// Reports each file that lost a copy to the host and refreshes the orphan notice once at the end,
// if at least one was recorded. The arguments are taken by value to last across the waits. Answers
// false when this object is gone, and callers must then stop using it.
QCoro::Task<bool> VolumeWatchers::afterCopiesRemoved(
    std::shared_ptr<CatalogueDatabase> catalogue, RemovedCopies removed)
{
    const std::weak_ptr<int> alive = m_alive;
    bool orphaned = false;
    for (const qint64 fileId : removed.fileIds) {
        QCoro::Task<bool> record = m_host.recordBackupOrphan(*catalogue, fileId);
        const bool logged = co_await std::move(record);
        if (alive.expired())
            co_return false;
        // The recording is awaited on its own line above: placed to the right of the ||, it would
        // be skipped for the files after the first recorded one.
        orphaned = orphaned || logged;
    }
    if (orphaned) {
        QCoro::Task<> notice = m_host.refreshOrphanNotice();
        co_await std::move(notice);
    }
    co_return !alive.expired();
}

// Both references are used after the wait for the rows, so the caller must keep the catalogue and
// the part alive until the task ends.
QCoro::Task<> startVolumeWatchers(const SqlExecutor &catalogue, VolumesPart &part)
{
    const auto rows = co_await selectRows(customSelect(catalogue,
        QStringLiteral("SELECT id, scan_from FROM volumes WHERE ") + kArchiveToWatch + QStringLiteral(" ORDER BY id")));
    for (const ResultRow &row : rows) {
        const qint64 id = readColumn<qint64>(row, QStringLiteral("id"));
        const std::optional<QString> folder
            = part.mountedPath(id, readColumn<QString>(row, QStringLiteral("scan_from")));
        // A volume that is not mounted now is passed over without a log line.
        if (!folder)
            continue;
        try {
            part.startFileWatcher(*folder, id);
        } catch (const std::exception &error) {
            // One folder that cannot be watched leaves the others and the timers.
            log(QStringLiteral("FileWatcher error %1: %2 — riavvio in 5s").arg(*folder, describe(error)));
        }
    }
}

} // namespace corvanta
