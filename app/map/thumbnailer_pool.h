#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <deque>
#include <list>
#include <memory>

#include <qcoro/qcorotask.h>

class QProcess;

namespace corvanta {

// One thumbnailer job's answer: 0 made (bytes hold the image), 1 failed, -1 the
// time limit ended it.
struct ThumbnailerReply {
    int code = 1;
    QByteArray bytes;
    QString error;
};

enum class ThumbnailerLane {
    Pass,
    Other
};

struct ThumbnailerLimits {
    qint64 jobMs = 30'000;
    qint64 idleMs = 60'000;
    int passWorkers = 4;
    int otherWorkers = 2;
};

// The corvanta-thumbnailer child processes. Decoding outside files happens there, so
// a crash or hang costs one job: a worker unanswered at the limit is killed and the
// next job gets a fresh one. The pass has its own lane so the screen's and the
// phone's requests never queue behind it.
class ThumbnailerPool final {
    Q_DISABLE_COPY_MOVE(ThumbnailerPool)
public:
    explicit ThumbnailerPool(QString program, ThumbnailerLimits limits = {});
    ~ThumbnailerPool();

    // op is "photo" (JPEG) or "content" (PNG of a document or any image).
    QCoro::Task<ThumbnailerReply> run(ThumbnailerLane lane, QString op, QString path, int size);
    // Ends every worker (program end); running jobs answer as failed.
    void stop();

    QString program() const { return m_program; }
    void setProgram(QString program) { m_program = std::move(program); }
    void setLimits(ThumbnailerLimits limits) { m_limits = limits; }
    int workerCount() const { return int(m_workers.size()); }

private:
    struct Worker;
    struct Waiter;

    int busyCount(ThumbnailerLane lane) const;
    int capacity(ThumbnailerLane lane) const;
    Worker *idleWorker(ThumbnailerLane lane);
    Worker *startWorker(ThumbnailerLane lane);
    void onOutput(Worker *worker);
    void finishJob(Worker *worker, ThumbnailerReply reply, bool discard);
    void discardWorker(Worker *worker);
    void wakeWaiter(ThumbnailerLane lane);

    QString m_program;
    ThumbnailerLimits m_limits;
    std::list<std::unique_ptr<Worker>> m_workers;
    std::deque<std::shared_ptr<Waiter>> m_waiting[2];
};

} // namespace corvanta
