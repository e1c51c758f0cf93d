#pragma once

#include <QLockFile>
#include <QString>

namespace corvanta {

// The one-running-copy lock in the support folder. Only a dead owner makes it
// stale, never its age, so a long run or a clock set back keeps it held.
class SingleCopyLock final {
    Q_DISABLE_COPY_MOVE(SingleCopyLock)
public:
    enum class Outcome {
        Acquired,
        HeldByAnotherCopy,
        Unavailable
    };

    explicit SingleCopyLock(const QString &path);

    Outcome tryAcquire();
    // Why the lock was not taken, for the log.
    QString reason() const { return m_reason; }
    QString path() const { return m_path; }

private:
    QString m_path;
    QLockFile m_lock;
    QString m_reason;
};

// "<support folder>/corvanta.lock"; the folder is created.
QString singleCopyLockPath();

} // namespace corvanta
