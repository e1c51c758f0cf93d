/*
 * Reads this or another process's memory figures from its /proc status text, and restarts the
 * recorded peak.
 */
#include "kit/bench_memory.h"

#include <QByteArray>
#include <QFile>

namespace corvanta::bench {

namespace {

qint64 statusKiB(const QString &statusFile, const QByteArray &field)
{
    QFile status(statusFile);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmRSS:  1234 kB" loses its label, is trimmed and split at spaces, giving 1234; no
        // matching line gives -1.
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

qint64 peakKiB(const QString &statusFile)
{
    return statusKiB(statusFile, "VmHWM:");
}

qint64 residentKiB()
{
    return statusKiB(QStringLiteral("/proc/self/status"), "VmRSS:");
}

void resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

} // namespace corvanta::bench
