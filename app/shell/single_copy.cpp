/*
 * Takes the lock file that keeps a second copy from running, and turns QLockFile's errors into
 * three outcomes. When the lock is not taken, a reason for the log is left in m_reason.
 */
#include "shell/single_copy.h"

#include "core/log_service.h"

namespace corvanta {

SingleCopyLock::SingleCopyLock(const QString &path)
    : m_path(path)
    , m_lock(path)
{
    m_lock.setStaleLockTime(0);
}

SingleCopyLock::Outcome SingleCopyLock::tryAcquire()
{
    // A timeout of 0 makes one attempt and returns at once instead of waiting for the owner to let
    // go.
    if (m_lock.tryLock(0))
        return Outcome::Acquired;
    switch (m_lock.error()) {
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host;
        QString application;
        // The owner's details may be unreadable, for example when the file vanishes in between;
        // the outcome is the same, the reason just names no process.
        if (m_lock.getLockInfo(&pid, &host, &application))
            m_reason = QStringLiteral("blocco %1 tenuto dal processo %2 (%3)").arg(m_path).arg(pid).arg(host);
        else
            m_reason = QStringLiteral("blocco %1 tenuto da un altro processo").arg(m_path);
        return Outcome::HeldByAnotherCopy;
    }
    case QLockFile::PermissionError:
        m_reason = QStringLiteral("permesso negato su %1").arg(m_path);
        return Outcome::Unavailable;
    default:
        m_reason = QStringLiteral("errore sconosciuto su %1").arg(m_path);
        return Outcome::Unavailable;
    }
}

QString singleCopyLockPath()
{
    return appSupportDirSync() + QStringLiteral("/corvanta.lock");
}

} // namespace corvanta
