/*
 * Runs queued requests one by one on a single thread, which alone touches the connection and the
 * active transaction number. Other threads only add to the queue under the mutex and wake the
 * loop, which picks the first request the current transaction allows. A Close ends the loop, and
 * whatever is still queued or posted later is rejected.
 */
#include "catalogue/catalogue_worker.h"

namespace corvanta {
namespace {

std::exception_ptr closedError()
{
    return std::make_exception_ptr(CatalogueError(QStringLiteral("il catalogo è chiuso")));
}

} // namespace

SqliteConnection &WorkerContext::db()
{
    if (!connection)
        throw CatalogueError(QStringLiteral("il catalogo non è aperto"));
    return *connection;
}

CatalogueWorker::CatalogueWorker(const QString &debugName)
{
    setObjectName(debugName);
}

// The thread must have ended before the queue, mutex and context it uses are destroyed.
CatalogueWorker::~CatalogueWorker()
{
    stopAndWait();
}

// The rejection runs after the lock is released, so a callback that posts again does not deadlock
// on the mutex.
void CatalogueWorker::post(WorkerRequest request)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopped) {
            if (request.kind == WorkerRequest::Kind::Close)
                m_closeQueued = true;
            m_queue.push_back(std::move(request));
            m_wake.notify_one();
            return;
        }
    }
    if (request.reject)
        request.reject(closedError());
}

void CatalogueWorker::stopAndWait()
{
    if (!isRunning() && !isFinished()) {
        // Never started: nothing to close, but later posts must be refused.
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (WorkerRequest &r : m_queue) {
            if (r.reject)
                r.reject(closedError());
        }
        m_queue.clear();
        return;
    }
    bool needClose = false;
    {
        std::lock_guard lock(m_mutex);
        needClose = !m_stopped && !m_closeQueued;
    }
    // This Close carries neither run nor reject, which is why both are tested before being called.
    if (needClose)
        post(WorkerRequest{WorkerRequest::Kind::Close, 0, {}, {}});
    wait();
}

// Called on the worker thread with the mutex held. With transaction 7 active, a request of 7
// passes, while Plain, Begin and a request of 9 wait.
bool CatalogueWorker::eligible(const WorkerRequest &request) const
{
    const quint64 active = m_context.activeTransaction;
    switch (request.kind) {
    case WorkerRequest::Kind::Plain:
    case WorkerRequest::Kind::Begin:
        return active == 0;
    case WorkerRequest::Kind::InTransaction:
        // A request of a transaction that has already ended runs (and fails) at once.
        return active == 0 || active == request.transaction;
    case WorkerRequest::Kind::Close:
        return true;
    }
    return false;
}

void CatalogueWorker::run()
{
    for (;;) {
        WorkerRequest request;
        {
            std::unique_lock lock(m_mutex);
            std::deque<WorkerRequest>::iterator it;
            // The whole queue is scanned before sleeping, so requests held back by a transaction
            // are found once it ends, without a new wake-up. The iterator is used under the same
            // lock, since a later push_back would invalidate it.
            m_wake.wait(lock, [&] {
                it = m_queue.begin();
                while (it != m_queue.end() && !eligible(*it))
                    ++it;
                return it != m_queue.end();
            });
            request = std::move(*it);
            m_queue.erase(it);
        }
        if (request.kind == WorkerRequest::Kind::Close) {
            if (request.run)
                request.run(m_context);
            m_context.connection.reset();
            m_context.activeTransaction = 0;
            std::deque<WorkerRequest> left;
            {
                std::lock_guard lock(m_mutex);
                // Stopping and emptying the queue under one lock leaves no gap: a concurrent post
                // either lands in left or is refused.
                m_stopped = true;
                left.swap(m_queue);
            }
            for (WorkerRequest &r : left) {
                if (r.reject)
                    r.reject(closedError());
            }
            return;
        }
        // Runs without the lock, so posting never waits for a job.
        request.run(m_context);
        // SQLite may end a transaction on its own (some errors, ROLLBACK clauses); from
        // then on the other jobs may go on.
        if (request.kind == WorkerRequest::Kind::InTransaction && m_context.activeTransaction == request.transaction
            && m_context.connection && m_context.connection->autocommit())
            m_context.activeTransaction = 0;
    }
}

} // namespace corvanta
