/*
 * Runs thumbnail jobs in child processes, with a separate limit on busy workers for each lane. A
 * call to run waits for a free place, reuses or starts a worker, sends one JSON line and awaits a
 * promise. Output, process end and the time limit all lead to finishJob, which answers that
 * promise, keeps or discards the worker and wakes one waiting call. A worker handles one job at a
 * time, so an answer needs no job number.
 */
#include "map/thumbnailer_pool.h"

#include <QFuture>
#include <QProcess>
#include <QPromise>

#include <nlohmann/json.hpp>
#include <qcoro/qcorofuture.h>

#include "platform/clock.h"

namespace corvanta {

// One child process with its current job. The promise is set while the worker is busy, and the
// buffer collects an answer that arrives in pieces.
struct ThumbnailerPool::Worker {
    ThumbnailerLane lane = ThumbnailerLane::Other;
    QProcess *process = nullptr; // deleted later: it may be the sender of the running slot
    bool busy = false;
    QByteArray buffer;
    std::shared_ptr<QPromise<ThumbnailerReply>> pending;
    Timer limit;
    Timer idle;
};

// A call waiting for a place; finishing its promise carries no value, it only resumes the call.
struct ThumbnailerPool::Waiter {
    QPromise<void> promise;
};

ThumbnailerPool::ThumbnailerPool(QString program, ThumbnailerLimits limits)
    : m_program(std::move(program))
    , m_limits(limits)
{ }

ThumbnailerPool::~ThumbnailerPool()
{
    stop();
}

int ThumbnailerPool::capacity(ThumbnailerLane lane) const
{
    return lane == ThumbnailerLane::Pass ? m_limits.passWorkers : m_limits.otherWorkers;
}

int ThumbnailerPool::busyCount(ThumbnailerLane lane) const
{
    int busy = 0;
    for (const auto &worker : m_workers) {
        if (worker->lane == lane && worker->busy)
            ++busy;
    }
    return busy;
}

ThumbnailerPool::Worker *ThumbnailerPool::idleWorker(ThumbnailerLane lane)
{
    for (const auto &worker : m_workers) {
        // A process that is still starting is accepted too; only one that is not running is passed
        // over.
        if (worker->lane == lane && !worker->busy && worker->process->state() != QProcess::NotRunning)
            return worker.get();
    }
    return nullptr;
}

ThumbnailerPool::Worker *ThumbnailerPool::startWorker(ThumbnailerLane lane)
{
    auto worker = std::make_unique<Worker>();
    Worker *raw = worker.get();
    raw->lane = lane;
    // Has no parent: discardWorker disposes of it.
    raw->process = new QProcess;
    QProcess *process = raw->process;
    process->setProgram(m_program);
    process->setStandardErrorFile(QProcess::nullDevice());
    // The handlers hold a raw worker pointer. That works because discardWorker disconnects them
    // before the worker is freed.
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this, raw] { onOutput(raw); });
    QObject::connect(process, &QProcess::finished, process, [this, raw] {
        if (raw->busy)
            finishJob(raw, {1, {}, QStringLiteral("thumbnailer ended")}, true);
        else
            discardWorker(raw);
    });
    // A process that fails to start emits no finished signal, so that case is handled here. A
    // crash arrives through finished, and treating it here as well would end the job twice.
    QObject::connect(process, &QProcess::errorOccurred, process, [this, raw](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        if (raw->busy)
            finishJob(raw, {1, {}, QStringLiteral("thumbnailer cannot start")}, true);
        else
            discardWorker(raw);
    });
    m_workers.push_back(std::move(worker));
    process->start(QIODevice::ReadWrite);
    return raw;
}

void ThumbnailerPool::onOutput(Worker *worker)
{
    worker->buffer += worker->process->readAllStandardOutput();
    if (!worker->busy)
        return;
    const qsizetype newline = worker->buffer.indexOf('\n');
    if (newline < 0)
        return;
    const QByteArray header = worker->buffer.left(newline);
    if (header.startsWith("ok ")) {
        bool ok = false;
        const qint64 length = header.mid(3).toLongLong(&ok);
        // After an unreadable length the start of the next answer is unknown, so the worker is
        // discarded with its buffer.
        if (!ok || length < 0) {
            finishJob(worker, {1, {}, QStringLiteral("garbled answer")}, true);
            return;
        }
        // Waits until the whole body is there. For "ok 5", a newline and 3 bytes, the newline is
        // at 4 and the size is 8, so 8 - 4 - 1 = 3 is below 5 and more output is awaited.
        if (worker->buffer.size() - newline - 1 < length)
            return;
        ThumbnailerReply reply{0, worker->buffer.mid(newline + 1, length), {}};
        worker->buffer.clear();
        finishJob(worker, std::move(reply), false);
    } else if (header.startsWith("fail")) {
        // Skips "fail" and the space after it: "fail no image" gives "no image", and a bare "fail"
        // gives an empty reason.
        const QString reason = QString::fromUtf8(header.mid(5));
        worker->buffer.clear();
        finishJob(worker, {1, {}, reason}, false);
    } else {
        finishJob(worker, {1, {}, QStringLiteral("garbled answer")}, true);
    }
}

void ThumbnailerPool::finishJob(Worker *worker, ThumbnailerReply reply, bool discard)
{
    // Copied first, because discarding frees the worker while the lane is still needed to wake a
    // waiter.
    const ThumbnailerLane lane = worker->lane;
    worker->limit.stop();
    // Taken out before any discard, so discardWorker finds no pending promise and cannot answer
    // the same job a second time.
    auto promise = std::move(worker->pending);
    worker->busy = false;
    if (discard) {
        discardWorker(worker);
    } else {
        // A kept worker stays ready for the next job and is discarded once it has been idle for
        // the set time.
        worker->idle.startSingleShot(m_limits.idleMs, [this, worker] { discardWorker(worker); });
    }
    // Answered only after the worker's state is settled, so code resumed by the result sees the
    // place as free.
    if (promise) {
        promise->addResult(std::move(reply));
        promise->finish();
    }
    wakeWaiter(lane);
}

void ThumbnailerPool::discardWorker(Worker *worker)
{
    for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
        if (it->get() != worker)
            continue;
        // Leaves the list before the process is touched, so the pool no longer counts or picks it
        // during the wait below.
        std::unique_ptr<Worker> owned = std::move(*it);
        m_workers.erase(it);
        QProcess *process = owned->process;
        // Must come before the kill: the finished handler would otherwise run for a worker already
        // being removed.
        QObject::disconnect(process, nullptr, nullptr, nullptr);
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
        process->deleteLater();
        // Reached with a promise when a worker is dropped in the middle of a job, as stop does;
        // the awaiting call gets code 1 instead of hanging.
        if (owned->pending) {
            owned->pending->addResult(ThumbnailerReply{1, {}, QStringLiteral("thumbnailer stopped")});
            owned->pending->finish();
        }
        return;
    }
}

void ThumbnailerPool::wakeWaiter(ThumbnailerLane lane)
{
    auto &queue = m_waiting[int(lane)];
    if (queue.empty())
        return;
    auto waiter = queue.front();
    // Removed before it is finished, so a call resumed from here finds the queue already without
    // it. One freed place wakes one waiter.
    queue.pop_front();
    waiter->promise.finish();
}

void ThumbnailerPool::stop()
{
    // Each discard erases one entry, so the loop ends; the first is taken afresh each time because
    // erasing invalidates iterators.
    while (!m_workers.empty())
        discardWorker(m_workers.front().get());
    for (auto &queue : m_waiting) {
        while (!queue.empty()) {
            queue.front()->promise.finish();
            queue.pop_front();
        }
    }
}

QCoro::Task<ThumbnailerReply> ThumbnailerPool::run(ThumbnailerLane lane, QString op, QString path, int size)
{
    // A loop, not a single test: another call may take the place before the woken one resumes,
    // which then queues again at the back.
    while (busyCount(lane) >= capacity(lane)) {
        auto waiter = std::make_shared<Waiter>();
        waiter->promise.start();
        m_waiting[int(lane)].push_back(waiter);
        QFuture<void> turn = waiter->promise.future();
        co_await turn;
    }
    Worker *worker = idleWorker(lane);
    if (!worker)
        worker = startWorker(lane);
    if (!worker)
        co_return ThumbnailerReply{1, {}, QStringLiteral("thumbnailer cannot start")};

    // There is no suspension between the capacity test and this line, so two calls on the same
    // thread cannot claim the same worker.
    worker->busy = true;
    // Otherwise the timer from the previous job could discard the worker during this one.
    worker->idle.stop();
    auto promise = std::make_shared<QPromise<ThumbnailerReply>>();
    promise->start();
    worker->pending = promise;
    nlohmann::json request;
    request["op"] = op.toStdString();
    request["path"] = path.toStdString();
    request["size"] = size;
    // The dump has no indentation and escapes line breaks inside strings, so the newline added
    // here is the only one and marks the end of the request.
    const std::string line = request.dump() + "\n";
    worker->process->write(line.data(), qint64(line.size()));
    // Code -1 sets a timeout apart from the other failures, which use 1. The worker is discarded,
    // since its late answer would be taken for that of the next job.
    worker->limit.startSingleShot(m_limits.jobMs, [this, worker] {
        finishJob(worker, {-1, {}, QStringLiteral("time limit")}, true);
    });
    QFuture<ThumbnailerReply> answer = promise->future();
    const ThumbnailerReply reply = co_await answer;
    co_return reply;
}

} // namespace corvanta
