#pragma once

#include <QByteArray>
#include <QFile>

namespace corvanta::testing {

// The process's peak resident size so far (VmHWM), in bytes; -1 where it cannot be read.
inline qint64 peakResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

} // namespace corvanta::testing
