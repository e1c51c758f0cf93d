/*
 * Watches a folder tree with inotify, whose watches cover one folder each, and turns the kernel's
 * records into reports of created, modified, deleted and moved items. A watcher puts watches on
 * the folders it finds, then its notifier calls drain(), which empties the queue and hands each
 * decoded read to process(). That matches the two halves of a move by cookie and gives the other
 * records to handle(). Two maps tie descriptors to paths and must change together. A report may
 * destroy the watcher, so after a false return from a reporting method no member may be touched.
 */
#include "platform/inotify_watch.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QScopeGuard>
#include <QSet>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include "core/log_service.h"
#include "platform/clock.h"

namespace corvanta::platform {

// Held by the service and by each of its watchers, so the calls object outlives the service while
// a watcher still runs. The two flags keep each message to one log line per service, however many
// watches fail.
struct InotifyWatchService::Shared {
    std::shared_ptr<InotifyCalls> calls;
    bool limitLogged = false;
    bool unavailableLogged = false;

    void noteLimit()
    {
        if (limitLogged)
            return;
        limitLogged = true;
        log(QStringLiteral("[Watcher] limite inotify raggiunto (max_user_watches=%1)").arg(calls->maxUserWatches()));
    }
};

namespace {

// No IN_MODIFY or IN_ATTRIB: both routers drop modifications, and a long copy would
// flood the queue with them.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object; only its conversion to QString runs the decoder, so
    // hasError() means nothing before this line.
    const QString decoded = decoder.decode(bytes);
    Q_UNUSED(decoded);
    return !decoder.hasError();
}

// Hidden names and names the scan cannot store lie outside the watched tree: moving
// something there is moving it out.
bool isTreeName(const QByteArray &name)
{
    return !name.isEmpty() && !name.startsWith('.') && isValidUtf8(name);
}

// The slash test keeps siblings apart: /r/ab starts with /r/a but is not below it, while /r/a/b
// is.
bool isBelowOrAt(const QString &path, const QString &folder)
{
    return path == folder
        || (path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == QLatin1Char('/'));
}

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(std::shared_ptr<InotifyWatchService::Shared> shared, int fd, QString root, dev_t device,
        WatchSubscriber subscriber)
        : m_shared(std::move(shared))
        , m_calls(*m_shared->calls)
        , m_fd(fd)
        , m_root(std::move(root))
        , m_device(device)
        , m_subscriber(std::move(subscriber))
    { }

    ~InotifyWatcher() override
    {
        // After an end or an error this is a second call, which finds m_fd at -1 and closes
        // nothing.
        shutDown();
        // Destroyed from inside one of its own reports: the notifier goes once its
        // signal has returned.
        if (m_draining && m_notifier)
            m_notifier.release()->deleteLater();
    }

    // Watches the root and its tree; false (with the reason) when the root itself fails.
    bool start(QString &error, bool &unavailable)
    {
        // The root is watched before it is walked, so a change made during the walk waits in the
        // queue. The notifier comes last, when the maps are filled.
        const int wd = m_calls.addWatch(m_fd, QFile::encodeName(m_root), kWatchMask);
        if (wd < 0) {
            if (-wd == ENOSPC) {
                m_shared->noteLimit();
                unavailable = true;
            }
            error = errorText(-wd);
            return false;
        }
        m_rootWd = wd;
        remember(wd, m_root);
        walk(m_root, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
        return true;
    }

private:
    // Path and inTree are worked out when the move-from is read. By the time the other half comes,
    // the descriptor may have been renamed or dropped.
    struct FromHalf {
        std::uint32_t cookie = 0;
        QString path;
        bool isFolder = false;
        bool inTree = false;
    };

    void shutDown()
    {
        m_holdTimer.stop();
        // Disabled, not deleted: this may run inside the notifier's own signal.
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_fd >= 0)
            m_calls.close(m_fd);
        m_fd = -1;
    }

    void remember(int wd, const QString &path)
    {
        m_paths.insert(wd, path);
        m_wds.insert(path, wd);
    }

    void forget(int wd)
    {
        const auto it = m_paths.find(wd);
        if (it == m_paths.end())
            return;
        // A folder deleted and made again has a new descriptor under the same path. The late
        // IN_IGNORED of the old one must not take away the new entry.
        if (m_wds.value(*it) == wd)
            m_wds.remove(*it);
        m_paths.erase(it);
    }

    // Adds watches for `top` (already watched) and the folders below it; with `files`,
    // collects the regular files found on the way.
    void walk(const QString &top, QStringList *files)
    {
        QStringList pending{top};
        while (!pending.isEmpty()) {
            // A folder enters the list only after its watch is set, so what appears while it is
            // being read shows up in the listing, in the queue or in both. m_walkReported sorts
            // out the doubles.
            const QString folder = pending.takeLast();
            const QByteArray encoded = QFile::encodeName(folder);
            DIR *dir = ::opendir(encoded.constData());
            if (!dir)
                continue;
            const int dirFd = ::dirfd(dir);
            while (const dirent *entry = ::readdir(dir)) {
                const QByteArray name(entry->d_name);
                if (name == "." || name == "..")
                    continue;
                unsigned char type = entry->d_type;
                struct stat st { };
                bool statted = false;
                // Some file systems leave the type out of the directory entry; lstat-like data
                // fills it in, without following links.
                if (type == DT_UNKNOWN) {
                    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                    statted = true;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                }
                if (!isTreeName(name))
                    continue;
                const QString path = folder + QLatin1Char('/') + QString::fromUtf8(name);
                if (type == DT_REG) {
                    if (files)
                        files->append(path);
                    continue;
                }
                // Once the limit is hit no more folders are tried, but the loop goes on because
                // `files` still needs the names in the folders already watched.
                if (type != DT_DIR || m_limitHit)
                    continue;
                // Another file system mounted inside (or bound in) is not ours to watch.
                if (!statted && ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                if (st.st_dev != m_device)
                    continue;
                const int wd = m_calls.addWatch(m_fd, QFile::encodeName(path), kWatchMask);
                if (wd < 0) {
                    if (-wd == ENOSPC) {
                        // The watches made stay; the rest of the tree goes unwatched.
                        m_limitHit = true;
                        m_shared->noteLimit();
                    }
                    continue;
                }
                // inotify gives one descriptor per inode, so a known number means a known folder.
                // Walking it again could loop, and a second path would overwrite the first.
                if (m_paths.contains(wd))
                    continue; // the same folder reached by a second path
                remember(wd, path);
                pending.append(path);
            }
            ::closedir(dir);
        }
    }

    // Removes the watches of a folder that left the tree and of everything below it;
    // their queued events are dropped until the kernel confirms with IN_IGNORED.
    void dropSubtree(const QString &folder)
    {
        // The keys are sorted, so all candidates follow lowerBound. Siblings can lie between them:
        // for /r/a the order is /r/a, /r/a-b, /r/a/c, because '-' sorts before '/'. Such a key is
        // skipped; stopping there would leave /r/a/c watched.
        for (auto it = m_wds.lowerBound(folder); it != m_wds.end() && it.key().startsWith(folder);) {
            if (!isBelowOrAt(it.key(), folder)) {
                ++it;
                continue;
            }
            const int wd = it.value();
            // The result is ignored: when the folder was deleted, the kernel may have removed the
            // watch already.
            m_calls.removeWatch(m_fd, wd);
            m_dropped.insert(wd);
            m_paths.remove(wd);
            it = m_wds.erase(it);
        }
        dropPendingBelow(folder);
    }

    void dropPendingBelow(const QString &folder)
    {
        for (auto it = m_openCreates.begin(); it != m_openCreates.end();) {
            if (isBelowOrAt(*it, folder))
                it = m_openCreates.erase(it);
            else
                ++it;
        }
    }

    // A folder renamed inside the tree: its descriptors and those below take the new path.
    void renameSubtree(const QString &from, const QString &to)
    {
        // Collected first and put back after the loop, so the loop does not meet its own
        // insertions. Renaming /r/a to /r/b turns /r/a/c into /r/b plus the text from position 4,
        // which is /c.
        QList<QPair<QString, int>> moved;
        for (auto it = m_wds.lowerBound(from); it != m_wds.end() && it.key().startsWith(from);) {
            if (!isBelowOrAt(it.key(), from)) {
                ++it;
                continue;
            }
            moved.append({to + it.key().mid(from.size()), it.value()});
            it = m_wds.erase(it);
        }
        for (const auto &[path, wd] : moved)
            remember(wd, path);
        // Files still being written below the folder will close under the new path. Left under the
        // old one, they would not be found in the set and their close would be reported as a
        // modification.
        QSet<QString> creates;
        for (const QString &path : std::as_const(m_openCreates))
            creates.insert(isBelowOrAt(path, from) ? to + path.mid(from.size()) : path);
        m_openCreates = creates;
    }

    // Each emit may destroy this watcher; false then, and the caller returns at once.
    bool emitEvent(WatchEvent event)
    {
        // A local weak pointer, because after the callback even m_alive may be gone with the
        // watcher.
        const std::weak_ptr<int> alive = m_alive;
        if (m_subscriber.onEvent)
            m_subscriber.onEvent(event);
        return !alive.expired();
    }

    void finishWithEnd()
    {
        // Everything is stopped and marked before the callback, and nothing is touched after it,
        // as the owner may destroy the watcher there.
        shutDown();
        m_finished = true;
        if (m_subscriber.onEnd)
            m_subscriber.onEnd();
    }

    void finishWithError(WatchError error)
    {
        shutDown();
        m_finished = true;
        if (m_subscriber.onError)
            m_subscriber.onError(error);
    }

    bool emitCreatedFolder(const QString &path)
    {
        // Reported before the walk, so the subscriber hears of the folder before its files.
        if (!emitEvent({WatchEventKind::created, path, true, {}}))
            return false;
        const int wd = m_calls.addWatch(m_fd, QFile::encodeName(path), kWatchMask);
        if (wd < 0) {
            if (-wd == ENOSPC)
                m_shared->noteLimit();
            return true;
        }
        struct stat st { };
        // With mkdir a and then a/b, the walk of a may already have found and watched b. When b's
        // own record comes, b is reported above and its contents are not walked twice.
        if (m_paths.contains(wd))
            return true; // the same folder reached by a second path
        // The watch is already set at this point, so a folder that has vanished, or is on another
        // file system, needs it taken off again. Its queued records are ignored through m_dropped.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || st.st_dev != m_device) {
            m_calls.removeWatch(m_fd, wd);
            m_dropped.insert(wd);
            return true;
        }
        remember(wd, path);
        QStringList files;
        // Watches may have been freed since the limit was last hit, so each new folder gets a
        // fresh try.
        m_limitHit = false;
        walk(path, &files);
        for (const QString &file : std::as_const(files)) {
            m_walkReported.insert(file);
            // Keyed by the bare name, since a move-out knows only the name it left with. When two
            // walked files share a name, the later one replaces the earlier.
            m_walkedNames.insert(file.mid(file.lastIndexOf(QLatin1Char('/')) + 1), file);
            if (!emitEvent({WatchEventKind::created, file, false, {}}))
                return false;
        }
        return true;
    }

    bool moveIn(const QString &path, bool isFolder)
    {
        if (isFolder)
            return emitCreatedFolder(path);
        // The walk found the file after the move and reported it; this is the older record
        // catching up.
        if (m_walkReported.contains(path))
            return true;
        return emitEvent({WatchEventKind::created, path, false, {}});
    }

    // A move-from with no other half in a read that overflowed: the kernel may have
    // dropped its move-to, so it is no proof of a delete. Reported as one, it would take
    // the file's catalogue row and fingerprint while the file sits under a new name; the
    // rescan that follows the overflow settles it instead.
    bool unpaired(const FromHalf &from, bool overflowed)
    {
        if (!overflowed)
            return moveOut(from);
        if (from.inTree) {
            m_openCreates.remove(from.path);
            if (from.isFolder)
                dropSubtree(from.path);
        }
        return true;
    }

    bool moveOut(const FromHalf &from)
    {
        if (!from.inTree)
            return true;
        // A file that was never closed was never reported as created, so its leaving is kept
        // silent too.
        const bool neverReported = m_openCreates.remove(from.path);
        if (from.isFolder)
            dropSubtree(from.path);
        if (neverReported)
            return true;
        // Moved into a folder made just before, whose watch was placed after the move:
        // the kernel reported no move-in, but the folder's walk found the name.
        if (!from.isFolder) {
            const auto walked = m_walkedNames.find(from.path.mid(from.path.lastIndexOf(QLatin1Char('/')) + 1));
            if (walked != m_walkedNames.end()) {
                const QString destination = *walked;
                m_walkedNames.erase(walked);
                WatchEvent moved{WatchEventKind::moved, from.path, false, destination};
                moved.inferred = true;
                return emitEvent(moved);
            }
        }
        return emitEvent({WatchEventKind::deleted, from.path, from.isFolder, {}});
    }

    std::optional<QString> pathOf(const InotifyRecord &record) const
    {
        if (m_dropped.contains(record.wd))
            return std::nullopt;
        const auto it = m_paths.constFind(record.wd);
        if (it == m_paths.constEnd())
            return std::nullopt;
        return *it + QLatin1Char('/') + QString::fromUtf8(record.name);
    }

    FromHalf fromHalf(const InotifyRecord &record) const
    {
        FromHalf half;
        half.cookie = record.cookie;
        half.isFolder = record.mask & IN_ISDIR;
        const std::optional<QString> path = pathOf(record);
        half.inTree = path && isTreeName(record.name);
        if (path)
            half.path = *path;
        return half;
    }

    // The tree's border decides what a move is. From .doc.tmp to doc it is a creation, from doc to
    // .doc a deletion, between two hidden names nothing, and only from doc to doc2 a move.
    bool pairMove(const FromHalf &from, const InotifyRecord &to)
    {
        const std::optional<QString> toPath = pathOf(to);
        const bool toInTree = toPath && isTreeName(to.name);
        if (!from.inTree)
            return toInTree ? moveIn(*toPath, from.isFolder) : true;
        if (!toInTree)
            return moveOut(from);
        if (from.isFolder)
            renameSubtree(from.path, *toPath);
        else if (m_openCreates.remove(from.path)) {
            // Still being written: its create comes at close, under the new name.
            m_openCreates.insert(*toPath);
            return true;
        }
        return emitEvent({WatchEventKind::moved, from.path, from.isFolder, *toPath});
    }

    // One read's records in order; false when the watcher ended or was destroyed.
    bool process(const std::vector<InotifyRecord> &records)
    {
        std::vector<bool> consumed(records.size(), false);
        // Looked up over the whole read first: the overflow record may stand after the move-froms
        // whose meaning it changes.
        const bool overflowed = std::any_of(
            records.begin(), records.end(), [](const InotifyRecord &record) { return record.mask & IN_Q_OVERFLOW; });
        // The held half is older than everything in this read, so it is settled first. Held with
        // cookie 7 and a read of create, move-to 7, the second record is consumed here and the
        // main loop handles only the first.
        if (m_held) {
            const FromHalf held = *m_held;
            m_held.reset();
            m_holdTimer.stop();
            bool paired = false;
            for (size_t j = 0; j < records.size(); ++j) {
                if ((records[j].mask & IN_MOVED_TO) && records[j].cookie == held.cookie) {
                    consumed[j] = true;
                    paired = true;
                    if (!pairMove(held, records[j]))
                        return false;
                    break;
                }
            }
            if (!paired && !unpaired(held, overflowed))
                return false;
        }
        for (size_t i = 0; i < records.size(); ++i) {
            if (consumed[i])
                continue;
            const InotifyRecord &record = records[i];
            if (record.mask & IN_MOVED_FROM) {
                const FromHalf from = fromHalf(record);
                bool paired = false;
                // Other records may stand between the halves, so the rest of the read is searched.
                // The pair is handled at the place of its first half, and `consumed` keeps the
                // second from passing as a move-in.
                for (size_t j = i + 1; j < records.size(); ++j) {
                    if (!consumed[j] && (records[j].mask & IN_MOVED_TO) && records[j].cookie == record.cookie) {
                        consumed[j] = true;
                        paired = true;
                        if (!pairMove(from, records[j]))
                            return false;
                        break;
                    }
                }
                if (paired)
                    continue;
                // Only the last record of a read can be waiting for the next one. An earlier
                // move-from without a partner has left the tree and is decided at once.
                if (i + 1 == records.size() && !overflowed) {
                    // Its other half may come with the next read: never decided here.
                    m_held = from;
                    continue;
                }
                if (!unpaired(from, overflowed))
                    return false;
                continue;
            }
            if (!handle(record))
                return false;
        }
        return true;
    }

    bool handle(const InotifyRecord &record)
    {
        // The kernel gives this record the descriptor -1, so it must be tested before the lookups
        // below, which would discard it as unknown.
        if (record.mask & IN_Q_OVERFLOW) {
            finishWithError({true, QStringLiteral("coda eventi piena")});
            return false;
        }
        if (m_dropped.contains(record.wd)) {
            // IN_IGNORED is the last record of a descriptor; after it the number can leave the
            // set.
            if (record.mask & IN_IGNORED)
                m_dropped.remove(record.wd);
            return true;
        }
        if (!m_paths.contains(record.wd))
            return true;
        // Once the root has moved, the paths built from m_root are no longer true, so a move ends
        // the watch just as a delete does.
        if (record.wd == m_rootWd && (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED))) {
            finishWithEnd();
            return false;
        }
        // The walks stay on the root's file system, so an unmount seen by a folder below concerns
        // the root as well.
        if (record.mask & IN_UNMOUNT) {
            finishWithEnd();
            return false;
        }
        if (record.mask & IN_IGNORED) {
            forget(record.wd);
            return true;
        }
        if (record.mask & (IN_DELETE_SELF | IN_MOVE_SELF))
            return true; // the parent's watch reports it
        if (!isTreeName(record.name))
            return true;
        // pathOf has a value here: dropped and unknown descriptors have returned above.
        const QString path = *pathOf(record);
        const bool isFolder = record.mask & IN_ISDIR;
        if (record.mask & IN_CREATE) {
            if (isFolder)
                return emitCreatedFolder(path);
            if (m_walkReported.contains(path))
                return true;
            // A link is never written: reported now. Anything else once written and
            // closed, so the pause before its metadata read cannot race a long copy.
            struct stat st { };
            // A second hard link to a file brings no close-write either; a link count above one
            // reveals it.
            if (::lstat(QFile::encodeName(path).constData(), &st) == 0
                && (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)))
                return emitEvent({WatchEventKind::created, path, false, {}});
            m_openCreates.insert(path);
            return true;
        }
        if (record.mask & IN_MOVED_TO)
            return moveIn(path, isFolder);
        if (record.mask & IN_CLOSE_WRITE) {
            // The close of a file whose create was put off is its creation. Only a close with no
            // create pending counts as a modification.
            if (m_openCreates.remove(path))
                return emitEvent({WatchEventKind::created, path, false, {}});
            if (m_walkReported.contains(path))
                return true;
            return emitEvent({WatchEventKind::modified, path, false, {}});
        }
        if (record.mask & IN_DELETE) {
            m_openCreates.remove(path);
            if (isFolder)
                dropSubtree(path);
            return emitEvent({WatchEventKind::deleted, path, isFolder, {}});
        }
        return true;
    }

    void drain()
    {
        if (m_finished)
            return;
        const std::weak_ptr<int> alive = m_alive;
        m_draining = true;
        const auto leave = qScopeGuard([this, alive] {
            if (!alive.expired())
                m_draining = false;
        });
        // Shared by the watchers of one thread. Decoding copies the names out, so another read
        // begun from inside a report cannot spoil the records in hand.
        alignas(inotify_event) static thread_local char buffer[64 * 1024];
        for (;;) {
            const qint64 got = m_calls.read(m_fd, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue comes back as a negative EAGAIN and
            // ends the loop.
            if (got <= 0)
                break;
            const std::vector<InotifyRecord> records = decodeInotifyBuffer(QByteArrayView(buffer, got));
            if (!process(records))
                return;
            if (alive.expired() || m_finished)
                return;
        }
        // With the queue empty, the records older than the walks have been seen. Kept longer, the
        // set would swallow real changes to those files.
        m_walkReported.clear();
        // A held move-out may still turn out to have gone into a walked folder, so the names stay
        // until it is decided.
        if (!m_held)
            m_walkedNames.clear();
        if (m_held && !m_holdTimer.isActive())
            m_holdTimer.startSingleShot(InotifyWatchService::kMoveHoldMs, [this] { decideHeld(); });
    }

    // The held move-out's time is up. A program held up by a busy machine may find its
    // other half already waiting unread: the queue is read first, then it is decided.
    void decideHeld()
    {
        if (!m_held || m_finished)
            return;
        const FromHalf held = *m_held;
        const std::weak_ptr<int> alive = m_alive;
        drain();
        if (alive.expired() || m_finished)
            return;
        // The read may have settled this half and left another one held. That one has its own wait
        // and is not decided here.
        if (!m_held || m_held->cookie != held.cookie || m_held->path != held.path)
            return; // paired, or decided with the new records
        // drain() may have started the timer again for this same half.
        m_holdTimer.stop();
        m_held.reset();
        if (!moveOut(held) || alive.expired())
            return;
        m_walkedNames.clear();
    }

    std::shared_ptr<InotifyWatchService::Shared> m_shared;
    // Refers to an object that m_shared owns, so m_shared has to be declared, and thus
    // initialised, before it.
    InotifyCalls &m_calls;
    int m_fd;
    QString m_root;
    dev_t m_device;
    WatchSubscriber m_subscriber;
    // Its only use is to expire: code that calls out keeps a weak pointer to it and learns from
    // that whether the watcher still exists.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_rootWd = -1;
    QHash<int, QString> m_paths;
    // The reverse of m_paths. Sorted, so that a folder and what lies below it can be found from
    // one starting point.
    QMap<QString, int> m_wds;
    // Descriptors given up while records of theirs may still be queued.
    QSet<int> m_dropped;
    // Files created but not yet closed, and so not yet reported.
    QSet<QString> m_openCreates;
    QSet<QString> m_walkReported;
    // Files the walks of new folders found, by name: the destinations of move-outs
    // whose move-in came before the folder's watch.
    QHash<QString, QString> m_walkedNames;
    // A move-from that ended a read, waiting for its other half until the next read or until the
    // timer runs out.
    std::optional<FromHalf> m_held;
    Timer m_holdTimer;
    bool m_limitHit = false;
    bool m_finished = false;
    bool m_draining = false;
};

} // namespace

std::vector<InotifyRecord> decodeInotifyBuffer(QByteArrayView bytes)
{
    std::vector<InotifyRecord> records;
    constexpr qsizetype header = sizeof(inotify_event);
    qsizetype at = 0;
    // A record is a header of 16 bytes plus `len` bytes of name, padded with zeros. The name "ab"
    // with len 16 moves `at` from 0 to 32, and strnlen cuts the padding off. A record that is cut
    // short ends the loop and is left out.
    while (bytes.size() - at >= header) {
        inotify_event event{};
        std::memcpy(&event, bytes.data() + at, header);
        if (qsizetype(event.len) > bytes.size() - at - header)
            break;
        InotifyRecord record;
        record.wd = event.wd;
        record.mask = event.mask;
        record.cookie = event.cookie;
        const char *name = bytes.data() + at + header;
        record.name = QByteArray(name, qsizetype(::strnlen(name, event.len)));
        records.push_back(std::move(record));
        at += header + qsizetype(event.len);
    }
    return records;
}

// Like the other calls here, returns the negated errno on failure, so callers need not read errno
// after other work.
int SystemInotifyCalls::init()
{
    // Without IN_NONBLOCK the last read in drain() would wait for the next change and stop the
    // event loop.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

int SystemInotifyCalls::addWatch(int fd, const QByteArray &path, std::uint32_t mask)
{
    const int wd = ::inotify_add_watch(fd, path.constData(), mask);
    return wd < 0 ? -errno : wd;
}

int SystemInotifyCalls::removeWatch(int fd, int wd)
{
    return ::inotify_rm_watch(fd, wd) < 0 ? -errno : 0;
}

qint64 SystemInotifyCalls::read(int fd, char *buffer, qint64 size)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size_t(size));
        if (got >= 0)
            return got;
        if (errno != EINTR)
            return -errno;
    }
}

void SystemInotifyCalls::close(int fd)
{
    ::close(fd);
}

qint64 SystemInotifyCalls::maxUserWatches() const
{
    QFile file(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return file.readAll().trimmed().toLongLong();
}

InotifyWatchService::InotifyWatchService(std::shared_ptr<InotifyCalls> calls)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->calls = std::move(calls);
}

InotifyWatchService::~InotifyWatchService() = default;

WatchStart InotifyWatchService::watch(const QString &folder, WatchSubscriber subscriber)
{
    WatchStart start;
    // Takes off a trailing slash: /data/ becomes /data. Paths are built by adding a slash and a
    // name, and compared as text.
    const QString root = QDir::cleanPath(folder);
    struct stat st { };
    if (::stat(QFile::encodeName(root).constData(), &st) != 0) {
        start.error = errorText(errno);
        return start;
    }
    if (!S_ISDIR(st.st_mode)) {
        start.error = errorText(ENOTDIR);
        return start;
    }
    const int fd = m_shared->calls->init();
    if (fd < 0) {
        start.error = errorText(-fd);
        start.unavailable = true;
        if (!m_shared->unavailableLogged) {
            m_shared->unavailableLogged = true;
            log(QStringLiteral("[Watcher] inotify non disponibile: %1").arg(start.error));
        }
        return start;
    }
    // The watcher owns the descriptor from here on; when start() fails, its destructor closes it.
    auto watcher = std::make_unique<InotifyWatcher>(m_shared, fd, root, st.st_dev, std::move(subscriber));
    if (!watcher->start(start.error, start.unavailable))
        return start;
    start.watcher = std::move(watcher);
    return start;
}

namespace {
FolderWatchService *g_replacement = nullptr;
}

FolderWatchService &folderWatchService()
{
    if (g_replacement)
        return *g_replacement;
    // Built on first use, so not at all while a replacement is set.
    static InotifyWatchService machine;
    return machine;
}

void setFolderWatchService(FolderWatchService *replacement)
{
    g_replacement = replacement;
}

} // namespace corvanta::platform
