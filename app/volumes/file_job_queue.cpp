#include "volumes/file_job_queue.h"

#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include <QObject>
#include <QPromise>
#include <QThreadPool>

namespace corvanta {

struct FileJobQueue::State {
    State(int maxWorkers, Work work) : maxWorkers(maxWorkers), work(std::move(work)), notifier(std::make_unique<QObject>()) {}

    // Both under the lock.
    bool allFinished() const { return frontier == submitted; }
    void wakeIfDue()
    {
        if (!waiting || !notifier)
            return;
        if (frontier - taken < wanted && !allFinished())
            return;
        // The promise is finished on the scan's thread, where its awaiter lives.
        QMetaObject::invokeMethod(notifier.get(), [promise = std::exchange(waiting, nullptr)] { promise->finish(); },
                                  Qt::QueuedConnection);
    }

    void runWorker()
    {
        for (;;) {
            std::pair<qint64, FileJob> job;
            {
                std::lock_guard lock(mutex);
                if (queued.empty() || closed) {
                    --running;
                    return;
                }
                job = std::move(queued.front());
                queued.pop_front();
            }
            FileJobOutcome outcome;
            try {
                outcome = work(job.second);
            } catch (const std::exception &error) {
                outcome.kind = FileJobOutcome::Kind::Failed;
                outcome.path = job.second.path;
                outcome.error = QString::fromUtf8(error.what());
            }
            std::lock_guard lock(mutex);
            if (closed)
                continue;
            done.emplace(job.first, std::move(outcome));
            while (done.count(frontier) != 0)
                ++frontier;
            wakeIfDue();
        }
    }

    const int maxWorkers;
    const Work work;

    std::mutex mutex;
    std::unique_ptr<QObject> notifier; // lives on the scan's thread; reset on close
    bool closed = false;
    int running = 0;
    std::deque<std::pair<qint64, FileJob>> queued;
    std::map<qint64, FileJobOutcome> done;
    qint64 submitted = 0;
    qint64 frontier = 0; // every sequence below it is done
    qint64 taken = 0;    // every sequence below it is handed out
    std::shared_ptr<QPromise<void>> waiting;
    qint64 wanted = 0;
};

FileJobQueue::FileJobQueue(int maxWorkers, Work work)
    : m_state(std::make_shared<State>(maxWorkers, std::move(work)))
{
}

FileJobQueue::~FileJobQueue()
{
    std::unique_ptr<QObject> notifier;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
        m_state->queued.clear();
        notifier = std::move(m_state->notifier); // its queued wake-ups go with it
    }
}

qint64 FileJobQueue::submit(FileJob job)
{
    State &state = *m_state;
    bool startWorker = false;
    qint64 sequence = 0;
    {
        std::lock_guard lock(state.mutex);
        sequence = state.submitted++;
        state.queued.emplace_back(sequence, std::move(job));
        if (state.running < state.maxWorkers) {
            ++state.running;
            startWorker = true;
        }
    }
    if (startWorker)
        QThreadPool::globalInstance()->start([state = m_state] { state->runWorker(); });
    return sequence;
}

FileJobQueue::Outcomes FileJobQueue::take()
{
    State &state = *m_state;
    std::lock_guard lock(state.mutex);
    Outcomes outcomes;
    outcomes.reserve(std::size_t(state.frontier - state.taken));
    for (; state.taken < state.frontier; ++state.taken) {
        auto found = state.done.find(state.taken);
        outcomes.emplace_back(found->first, std::move(found->second));
        state.done.erase(found);
    }
    return outcomes;
}

QFuture<void> FileJobQueue::arrival(qint64 count)
{
    State &state = *m_state;
    std::lock_guard lock(state.mutex);
    if (state.frontier - state.taken >= count || state.allFinished())
        return QtFuture::makeReadyFuture();
    state.waiting = std::make_shared<QPromise<void>>();
    state.waiting->start();
    state.wanted = count;
    return state.waiting->future();
}

qint64 FileJobQueue::discardQueued()
{
    State &state = *m_state;
    std::lock_guard lock(state.mutex);
    const auto count = qint64(state.queued.size());
    state.queued.clear();
    state.submitted -= count;
    state.wakeIfDue();
    return count;
}

qint64 FileJobQueue::submitted() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->submitted;
}

qint64 FileJobQueue::taken() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->taken;
}

} // namespace corvanta
