// The scan's per-file job queue: order, the bound on files read at once, discarding
// queued files, and waking the scan.
#include <QScopeGuard>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "kit/run_task.h"
#include "volumes/file_job_queue.h"

using namespace corvanta;
using corvanta::testing::runTask;
using corvanta::testing::spinUntil;

namespace {

FileJobOutcome echo(const FileJob &job)
{
    FileJobOutcome outcome;
    outcome.kind = FileJobOutcome::Kind::Indexed;
    outcome.path = job.path;
    return outcome;
}

// Takes every outcome until nothing submitted is left, as the scan does.
QCoro::Task<FileJobQueue::Outcomes> drain(FileJobQueue &queue)
{
    FileJobQueue::Outcomes all;
    for (;;) {
        for (auto &item : queue.take())
            all.push_back(std::move(item));
        if (queue.taken() >= queue.submitted())
            break;
        QFuture<void> arrived = queue.arrival(queue.submitted() - queue.taken());
        co_await arrived;
    }
    co_return all;
}

// The shared pool with room for more workers than the queue may start, whatever the
// machine's cores (a 2-core machine gives the pool two threads), for one test.
class RoomyPool {
public:
    RoomyPool()
        : m_before(QThreadPool::globalInstance()->maxThreadCount())
    {
        QThreadPool::globalInstance()->setMaxThreadCount(std::max(m_before, 8));
    }
    ~RoomyPool() { QThreadPool::globalInstance()->setMaxThreadCount(m_before); }
    RoomyPool(const RoomyPool &) = delete;
    RoomyPool &operator=(const RoomyPool &) = delete;

private:
    int m_before;
};

// Holds every worker inside its file until released.
class Gate {
public:
    void pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_changed.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int inside()
    {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;
    bool m_open = false;
};

} // namespace

// Files finishing out of order come back in submission order, and never more than
// four are read at once.
TEST(FileJobQueue, KeepsSubmissionOrderAndBoundsTheWorkers)
{
    RoomyPool pool;
    std::atomic<int> reading = 0;
    std::atomic<int> mostAtOnce = 0;
    FileJobQueue queue(4, [&](const FileJob &job) {
        const int now = ++reading;
        int seen = mostAtOnce.load();
        while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(job.nowMs % 5 * 200));
        --reading;
        return echo(job);
    });
    for (int i = 0; i < 120; ++i)
        EXPECT_EQ(queue.submit(FileJob{QString::number(i), {}, {}, (i * 7) % 11}), i);

    const FileJobQueue::Outcomes outcomes = runTask(drain(queue));
    ASSERT_EQ(outcomes.size(), 120u);
    for (int i = 0; i < 120; ++i) {
        EXPECT_EQ(outcomes[std::size_t(i)].first, i);
        EXPECT_EQ(outcomes[std::size_t(i)].second.path, QString::number(i));
    }
    EXPECT_LE(mostAtOnce.load(), 4);
}

// Discarding drops only the files no worker has started; the started ones still come
// back, and the next file gets the first free sequence number.
TEST(FileJobQueue, DiscardDropsOnlyQueuedFiles)
{
    RoomyPool pool;
    // Shared with the workers, and opened however the test ends: no worker is left
    // waiting at the exit.
    const auto gate = std::make_shared<Gate>();
    const auto release = qScopeGuard([gate] { gate->open(); });
    FileJobQueue queue(4, [gate](const FileJob &job) {
        gate->pass();
        return echo(job);
    });
    for (int i = 0; i < 10; ++i)
        queue.submit(FileJob{QString::number(i), {}, {}, 0});
    ASSERT_TRUE(spinUntil([&] { return gate->inside() == 4; }));

    EXPECT_EQ(queue.discardQueued(), 6);
    EXPECT_EQ(queue.submitted(), 4);
    gate->open();
    const FileJobQueue::Outcomes outcomes = runTask(drain(queue));
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes.back().second.path, QStringLiteral("3"));
    EXPECT_EQ(queue.submit(FileJob{QStringLiteral("again"), {}, {}, 0}), 4);
    EXPECT_EQ(runTask(drain(queue)).at(0).second.path, QStringLiteral("again"));
}

// Waiting for more outcomes than there are files ends when the last one is done, and
// a step that throws comes back as a failed file rather than losing its place.
TEST(FileJobQueue, ArrivalEndsWhenAllAreDoneAndErrorsBecomeFailures)
{
    FileJobQueue queue(4, [](const FileJob &job) -> FileJobOutcome {
        if (job.path == QLatin1String("bad"))
            throw std::runtime_error("boom");
        return echo(job);
    });
    queue.submit(FileJob{QStringLiteral("a"), {}, {}, 0});
    queue.submit(FileJob{QStringLiteral("bad"), {}, {}, 0});
    queue.submit(FileJob{QStringLiteral("c"), {}, {}, 0});
    QFuture<void> arrived = queue.arrival(100);
    ASSERT_TRUE(spinUntil([&] { return arrived.isFinished(); }));

    const FileJobQueue::Outcomes outcomes = queue.take();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[1].second.kind, FileJobOutcome::Kind::Failed);
    EXPECT_EQ(outcomes[1].second.path, QStringLiteral("bad"));
    EXPECT_EQ(outcomes[1].second.error, QStringLiteral("boom"));
    EXPECT_EQ(outcomes[2].second.kind, FileJobOutcome::Kind::Indexed);
}
