#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace corvanta {

class ResultRow;
struct MapPin;

// Which files a refresh query reads: all, newest first and of equal times the later file
// first (so a read of some files merges into an older one); those above a given id; or
// those whose ids a JSON array lists. The last two take that one further argument and
// answer unordered.
enum class PinRows {
    All,
    Newer,
    Listed
};

// The two refresh queries (the safety rule is the shared safeFileCondition); each takes the home-folder LIKE pattern
// four times, then the argument of its rows.
QString gpsPinsQuery(PinRows rows = PinRows::All);
QString recentFilesQuery(PinRows rows = PinRows::All);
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
