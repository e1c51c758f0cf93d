#pragma once

#include <QString>

namespace corvanta::platform {

enum class WatchEventKind { created, modified, deleted, moved };

// One change in a watched folder tree, with absolute paths.
struct WatchEvent {
    WatchEventKind kind = WatchEventKind::created;
    QString path;
    bool isFolder = false;
    QString destination; // a move's new path; empty otherwise
};

} // namespace corvanta::platform
