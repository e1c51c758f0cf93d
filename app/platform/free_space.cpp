/*
 * Answers free-space questions from an installed probe if there is one, else from statvfs.
 */
#include "platform/free_space.h"

#include <QFile>

#include <mutex>

#include <sys/statvfs.h>

namespace corvanta {

namespace {

std::mutex probeMutex;
FreeSpaceProbe installedProbe;

} // namespace

std::optional<qint64> freeSpaceOf(const QString &folder)
{
    FreeSpaceProbe probe;
    {
        // Copied under the lock but called outside it, so a probe may take long or call
        // setFreeSpaceProbe without a deadlock.
        std::lock_guard lock(probeMutex);
        probe = installedProbe;
    }
    if (probe)
        return probe(folder);
    struct statvfs info { };
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void setFreeSpaceProbe(FreeSpaceProbe probe)
{
    std::lock_guard lock(probeMutex);
    installedProbe = std::move(probe);
}

} // namespace corvanta
