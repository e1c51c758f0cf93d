#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvanta {

class ResultRow;
struct MapPin;

// The two refresh queries (the safety rule is the shared safeFileCondition); each takes the home-folder LIKE pattern
// four times. Newest first; of equal times the later file first, so a read of new files merges into an older one.
// With `newOnly` they read only the files above a given id, their one further argument, unordered.
QString gpsPinsQuery(bool newOnly = false);
QString recentFilesQuery(bool newOnly = false);
// The not-yet-safe media files: counted, and summed by size for the dashboard.
QString unsafeCountQuery();
QString unsafeBytesQuery();

// The not-yet-safe media files with a live copy, those with a copy on a non-backup
// volume first, then newest first; with that copy's path, scan folder, root and volume.
QString unsafeViewQuery();

// One row of that query; `absolutePath` is filled in by the caller (it needs the
// mounted volume roots) before the row is turned into an unsafe-files entry.
struct UnsafeRowSource {
    QString hash;
    QString name;
    qint64 size = 0;
    std::optional<qint64> createdAt;
    QString path;
    std::optional<QString> scanFrom;
    std::optional<QString> rootPath;
    std::optional<qint64> volumeId;
    QString absolutePath;
    qint64 copies = 0;
    bool hasVolCopy = false;
};
UnsafeRowSource unsafeRowSource(const ResultRow &row);
// The entry of the unsafe-files list. A size of 0 is read on disk at the absolute
// path: -1 when nothing is there, 0 when it cannot be examined. Blocks on the disk.
QVariantMap unsafeFileRow(const UnsafeRowSource &source);

MapPin pinFromGpsRow(const ResultRow &row);
// As pinFromGpsRow, with a missing position or exactly 0, 0 as NaN, NaN.
MapPin pinFromRecentRow(const ResultRow &row);

} // namespace corvanta
