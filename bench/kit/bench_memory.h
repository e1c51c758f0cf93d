#pragma once

#include <QString>

namespace corvanta::bench {

// Peak resident memory (VmHWM) in KiB of this process, or of the one whose status
// file is named; -1 where it cannot be read.
qint64 peakKiB(const QString &statusFile = QStringLiteral("/proc/self/status"));
// Resident memory now (VmRSS) in KiB; -1 where it cannot be read.
qint64 residentKiB();
// Starts the peak from the present use (Linux: "5" in clear_refs resets VmHWM).
void resetPeak();

} // namespace corvanta::bench
