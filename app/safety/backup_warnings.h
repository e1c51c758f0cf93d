#pragma once

#include <QString>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace corvanta {

inline constexpr qint64 kDayMs = 86'400'000;
// An archive disk with less free space than this is nearly full (2 GiB).
inline constexpr qint64 kArchiveNearlyFullBytes = 2'147'483'648LL;
// A disk is nearly full below both the fixed limit and a tenth of its size: a small disk
// mostly empty never is.
inline constexpr qint64 kArchiveNearlyFullShare = 10;
inline qint64 archiveNearlyFullBelow(qint64 totalBytes)
{
    return std::min(kArchiveNearlyFullBytes, totalBytes / kArchiveNearlyFullShare);
}

// The volume ids (decimal texts) whose archive-disk warning was dismissed. Absent or
// empty is the empty list; a value that is not a JSON list of texts is logged and read
// as the empty list, so a damaged setting cannot stop every check.
QStringList dismissedArchiveDiskIds(const std::optional<QString> &value);

// Today as the day settings hold it: the local date, YYYY-MM-DD.
QString todayKey();

} // namespace corvanta
