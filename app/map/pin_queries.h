#pragma once

#include <QString>

namespace corvanta {

class ResultRow;
struct MapPin;

// The two refresh queries (the safety rule is the shared safeFileCondition); each takes the home-folder LIKE pattern
// four times.
QString gpsPinsQuery();
QString recentFilesQuery();
// The not-yet-safe media files: counted, and summed by size for the dashboard.
QString unsafeCountQuery();
QString unsafeBytesQuery();

MapPin pinFromGpsRow(const ResultRow &row);
// As pinFromGpsRow, with a missing position or exactly 0, 0 as NaN, NaN.
MapPin pinFromRecentRow(const ResultRow &row);

} // namespace corvanta
