#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace corvanta::platform {

enum class WatchEventKind {
    created,
    modified,
    deleted,
    moved
};

// One change in a watched folder tree, with absolute paths.
struct WatchEvent {
    WatchEventKind kind = WatchEventKind::created;
    QString path;
    bool isFolder = false;
    QString destination; // a move's new path; empty otherwise
    // A move pieced together from a move-out and the same name found in a folder made
    // meanwhile, whose watch came too late for the move-in: only equal content proves it.
    bool inferred = false;
};

struct WatchError {
    bool overflow = false; // the kernel dropped events: the tree needs a rescan
    QString message;
};

// What a watch reports. After `onError` or `onEnd` nothing more comes; the owner may
// destroy the watcher from inside any of them.
struct WatchSubscriber {
    std::function<void(const WatchEvent &)> onEvent;
    std::function<void(const WatchError &)> onError;
    std::function<void()> onEnd; // the root went away: deleted, moved or unmounted
};

// A running recursive watch; destroying it stops it without reporting anything.
class FolderWatcher {
public:
    virtual ~FolderWatcher() = default;
};

struct WatchStart {
    std::unique_ptr<FolderWatcher> watcher; // none when the watch could not start
    QString error; // why, when there is no watcher
    bool unavailable = false; // the system's limits: trying again soon won't help
};

// Recursive change notifications for a folder tree.
class FolderWatchService {
public:
    virtual ~FolderWatchService() = default;
    virtual WatchStart watch(const QString &folder, WatchSubscriber subscriber) = 0;
};

// The service in use; the machine's inotify watcher unless a test replaced it.
FolderWatchService &folderWatchService();
// nullptr puts the machine's service back.
void setFolderWatchService(FolderWatchService *replacement);

} // namespace corvanta::platform
