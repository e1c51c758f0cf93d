/*
 * Passes one lock from holder to holder in order of arrival. A caller takes it at once or leaves a
 * promise in the queue; the end of a guard calls release, which answers the front promise with
 * true, while a stop or the lock's destruction answers with false. A guard keeps a plain pointer,
 * so the lock must outlive it.
 */
#include "safety/backup_run_lock.h"

#include <algorithm>

#include <qcoro/qcorofuture.h>

namespace corvanta {

BackupRunLock::Guard &BackupRunLock::Guard::operator=(Guard &&other) noexcept
{
    if (this != &other) {
        if (m_lock)
            m_lock->release();
        // The source is left with null, so its destructor releases nothing.
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

BackupRunLock::Guard::~Guard()
{
    if (m_lock)
        m_lock->release();
}

BackupRunLock::~BackupRunLock()
{
    for (Waiter &waiter : m_waiters) {
        waiter.granted->addResult(false);
        waiter.granted->finish();
    }
}

QCoro::Task<std::optional<BackupRunLock::Guard>> BackupRunLock::acquire(std::optional<qint64> volumeId)
{
    if (m_held && m_stopped)
        co_return std::nullopt;
    if (!m_held && m_waiters.empty()) {
        m_held = true;
        m_holderVolume = volumeId;
        co_return Guard(this);
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    m_waiters.push_back({volumeId, std::move(promise)});
    const bool granted = co_await future;
    if (!granted)
        co_return std::nullopt;
    // The release that granted this turn left m_held set and stored the volume, so only the guard
    // is still to be made.
    co_return Guard(this);
}

void BackupRunLock::stop()
{
    if (m_held)
        m_stopped = true;
    // The queue is emptied before any promise finishes, so code woken by one cannot disturb the
    // loop.
    std::deque<Waiter> dropped;
    dropped.swap(m_waiters);
    for (Waiter &waiter : dropped) {
        waiter.granted->addResult(false);
        waiter.granted->finish();
    }
}

bool BackupRunLock::activeFor(qint64 volumeId) const
{
    if (m_held && m_holderVolume == volumeId)
        return true;
    return std::any_of(
        m_waiters.begin(), m_waiters.end(), [volumeId](const Waiter &waiter) { return waiter.volumeId == volumeId; });
}

void BackupRunLock::release()
{
    // A stop ends with the holder it was aimed at; the next one starts unstopped.
    m_stopped = false;
    if (m_waiters.empty()) {
        m_held = false;
        m_holderVolume.reset();
        return;
    }
    // Handed straight to the next caller, so no one arriving in between can slip in.
    Waiter next = std::move(m_waiters.front());
    m_waiters.pop_front();
    m_holderVolume = next.volumeId;
    next.granted->addResult(true);
    next.granted->finish();
}

} // namespace corvanta
