#pragma once

#include <QFuture>
#include <QPromise>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

namespace corvanta {

// One backup at a time: a run (or the orphan rescue) holds the lock from before its
// first wait to after its mirror; later calls wait their turn in order. A stop drops
// every waiting call and every call that arrives while the stopped run still holds it.
// Lives on the UI event loop.
class BackupRunLock final {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard &&other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr))
        { }
        Guard &operator=(Guard &&other) noexcept;
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        friend class BackupRunLock;
        explicit Guard(BackupRunLock *lock)
            : m_lock(lock)
        { }
        BackupRunLock *m_lock = nullptr;
    };

    BackupRunLock() = default;
    ~BackupRunLock();
    Q_DISABLE_COPY_MOVE(BackupRunLock)

    // The lock for a run on the volume (none for the orphan rescue); none when a stop
    // dropped the call.
    QCoro::Task<std::optional<Guard>> acquire(std::optional<qint64> volumeId);
    // Drops the waiting calls and refuses new ones until the holder lets go.
    void stop();

    bool held() const { return m_held; }
    // Held or awaited.
    bool busy() const { return m_held || !m_waiters.empty(); }
    // A run on this volume holds or awaits the lock.
    bool activeFor(qint64 volumeId) const;

private:
    struct Waiter {
        std::optional<qint64> volumeId;
        std::shared_ptr<QPromise<bool>> granted;
    };
    void release();

    bool m_held = false;
    bool m_stopped = false;
    std::optional<qint64> m_holderVolume;
    std::deque<Waiter> m_waiters;
};

} // namespace corvanta
