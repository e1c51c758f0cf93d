#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

// The bounds of one folder's count: what the offer looks at before it gives up on a
// folder, so a huge or slow tree costs at most this much.
struct MediaCountLimits {
    qint64 entries = 20'000;
    qint64 media = 2'000;
    int depth = 12;
    qint64 milliseconds = 10'000;
};

// Blocking, for a worker: the photos and videos below a folder, never following a link
// or entering another file system, skipping what the scan skips; at most `limits.media`.
qint64 countMediaFilesNow(const QString &folder, const MediaCountLimits &limits = {});
// The same on a worker.
QCoro::Task<qint64> countMediaFiles(QString folder);

// A top-level folder of the system disk that holds the system, not the user's files
// ("usr", "proc", "lib64", ...), by its name in any case.
bool isSystemTopFolder(const QString &name);

} // namespace corvanta
