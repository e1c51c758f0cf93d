#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThreadPool>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "volumes/volume_scan.h"

namespace corvanta {

// Runs a per-file step on pool threads, at most `maxWorkers` at once, and hands the
// outcomes back in submission order. A worker that finishes a file takes the next
// queued one itself, and the caller is woken once for a group of outcomes rather than
// once per file: on a busy disk the per-file thread hand-offs, not the reads, were the
// limit. A step that throws gets the outcome `failure` makes of its error.
template<typename Job, typename Outcome>
class JobQueue {
public:
    using Work = std::function<Outcome(const Job &)>;
    using Failure = std::function<Outcome(const Job &, const QString &error)>;
    using Outcomes = std::vector<std::pair<qint64, Outcome>>;

    JobQueue(int maxWorkers, Work work, Failure failure)
        : m_state(std::make_shared<State>(maxWorkers, std::move(work), std::move(failure)))
    { }
    // Drops queued files; a file being worked on finishes on its worker and is thrown away.
    ~JobQueue()
    {
        std::unique_ptr<QObject> notifier;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            m_state->queued.clear();
            notifier = std::move(m_state->notifier); // its queued wake-ups go with it
        }
    }

    // Queues one file; answers its sequence number (0, 1, 2, …).
    qint64 submit(Job job)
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
    // The outcomes ready in submission order, each once.
    Outcomes take()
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
    // Resolves when at least `count` outcomes are ready in order, or when no file is
    // left unfinished (at once when that already holds).
    QFuture<void> arrival(qint64 count)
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
    // Drops the files no worker has started; answers how many. They are always the
    // last ones submitted, so their sequence numbers are given out again.
    qint64 discardQueued()
    {
        State &state = *m_state;
        std::lock_guard lock(state.mutex);
        const auto count = qint64(state.queued.size());
        state.queued.clear();
        state.submitted -= count;
        state.wakeIfDue();
        return count;
    }

    // Submitted and not discarded.
    qint64 submitted() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->submitted;
    }
    // Handed out by take().
    qint64 taken() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->taken;
    }

private:
    struct State {
        State(int maxWorkers, Work work, Failure failure)
            : maxWorkers(maxWorkers)
            , work(std::move(work))
            , failure(std::move(failure))
            , notifier(std::make_unique<QObject>())
        { }

        // Both under the lock.
        bool allFinished() const { return frontier == submitted; }
        void wakeIfDue()
        {
            if (!waiting || !notifier)
                return;
            if (frontier - taken < wanted && !allFinished())
                return;
            // The promise is finished on the caller's thread, where its awaiter lives.
            QMetaObject::invokeMethod(
                notifier.get(), [promise = std::exchange(waiting, nullptr)] { promise->finish(); },
                Qt::QueuedConnection);
        }

        void runWorker()
        {
            for (;;) {
                std::pair<qint64, Job> job;
                {
                    std::lock_guard lock(mutex);
                    if (queued.empty() || closed) {
                        --running;
                        return;
                    }
                    job = std::move(queued.front());
                    queued.pop_front();
                }
                std::optional<Outcome> outcome;
                try {
                    outcome.emplace(work(job.second));
                } catch (const std::exception &error) {
                    outcome.emplace(failure(job.second, QString::fromUtf8(error.what())));
                }
                std::lock_guard lock(mutex);
                if (closed)
                    continue;
                done.emplace(job.first, std::move(*outcome));
                while (done.count(frontier) != 0)
                    ++frontier;
                wakeIfDue();
            }
        }

        const int maxWorkers;
        const Work work;
        const Failure failure;

        std::mutex mutex;
        std::unique_ptr<QObject> notifier; // lives on the caller's thread; reset on close
        bool closed = false;
        int running = 0;
        std::deque<std::pair<qint64, Job>> queued;
        std::map<qint64, Outcome> done;
        qint64 submitted = 0;
        qint64 frontier = 0; // every sequence below it is done
        qint64 taken = 0; // every sequence below it is handed out
        std::shared_ptr<QPromise<void>> waiting;
        qint64 wanted = 0;
    };

    std::shared_ptr<State> m_state;

    Q_DISABLE_COPY_MOVE(JobQueue)
};

// One file for the scan's per-file step.
struct FileJob {
    QString path;
    QString relPath;
    QString kind;
    qint64 nowMs = 0;
};

// The scan's queue: a step that throws is a failed file.
class FileJobQueue final : public JobQueue<FileJob, FileJobOutcome> {
public:
    FileJobQueue(int maxWorkers, Work work);
};

} // namespace corvanta
