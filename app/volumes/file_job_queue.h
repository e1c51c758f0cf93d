#pragma once

#include <QFuture>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "volumes/volume_scan.h"

namespace corvanta {

// One file for the scan's per-file step.
struct FileJob {
    QString path;
    QString relPath;
    QString kind;
    qint64 nowMs = 0;
};

// Runs the scan's per-file steps on pool threads, at most `maxWorkers` at once, and hands
// the outcomes back in submission order. A worker that finishes a file takes the next
// queued one itself, and the scan is woken once for a group of outcomes rather than once
// per file: on a busy disk the per-file thread hand-offs, not the reads, were the limit.
class FileJobQueue final {
public:
    using Work = std::function<FileJobOutcome(const FileJob &)>;
    using Outcomes = std::vector<std::pair<qint64, FileJobOutcome>>;

    FileJobQueue(int maxWorkers, Work work);
    // Drops queued files; a file being read finishes on its worker and is thrown away.
    ~FileJobQueue();

    // Queues one file; answers its sequence number (0, 1, 2, …).
    qint64 submit(FileJob job);
    // The outcomes ready in submission order, each once.
    Outcomes take();
    // Resolves when at least `count` outcomes are ready in order, or when no file is
    // left unfinished (at once when that already holds).
    QFuture<void> arrival(qint64 count);
    // Drops the files no worker has started; answers how many. They are always the
    // last ones submitted, so their sequence numbers are given out again.
    qint64 discardQueued();

    // Submitted and not discarded.
    qint64 submitted() const;
    // Handed out by take().
    qint64 taken() const;

private:
    struct State;
    std::shared_ptr<State> m_state;

    Q_DISABLE_COPY_MOVE(FileJobQueue)
};

} // namespace corvanta
