/*
 * Builds the SQL that reads catalogue files for the map and the not-yet-safe list, and turns the
 * rows into pins or list entries. The readers fetch columns by the aliases the selects give them,
 * so both sides must change together. The two pin queries share their copy columns and one row
 * reader; the unsafe queries share one WHERE clause, so count, byte sum and list cover the same
 * files. Placeholders are positional: four from the shared columns, then the one of the chosen
 * rows.
 */
#include "map/pin_queries.h"

#include <QFile>

#include <cmath>
#include <filesystem>
#include <limits>

#include "catalogue/sql_value.h"
#include "map/map_pin.h"
#include "map/map_pins.h"
#include "safety/safety_rule.h"

namespace corvanta {

namespace {

// The best copy of a file: backup volumes first, then volumes under the home
// folder's first character, first such row.
QString bestCopyColumn(const char *column, const char *alias, bool liveOnly)
{
    // Each call adds one placeholder, the home pattern. The LEFT JOIN keeps a copy whose volume
    // row is gone; it merely ranks last. With no matching copy the column is NULL, and the file
    // still gets its row.
    return QStringLiteral(
        "(SELECT %1 FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.file_id = mf.id%2"
        " AND fc.path != '' AND fc.volume_id IS NOT NULL ORDER BY CASE WHEN fv.is_backup = 1 THEN 0 ELSE 1 END,"
        " CASE WHEN fv.root_path LIKE ? THEN 0 ELSE 1 END LIMIT 1) as %3")
        .arg(QLatin1String(column), liveOnly ? QStringLiteral(" AND fc.status IN (0,1)") : QString(),
            QLatin1String(alias));
}

// `liveOnly` limits which copy gives the path and volume, not the count. `copies` is the number of
// distinct volumes plus one if some copy has no volume: volumes 3, 3, 7 and two without give 2 + 1
// = 3. A file without copies gets NULL here, since MAX over no rows is NULL, and the reader makes
// that 0.
QString sharedColumns(bool liveOnly)
{
    return bestCopyColumn("fc.path", "path", liveOnly) + QStringLiteral(", ")
        + bestCopyColumn("fv.scan_from", "scan_from", liveOnly) + QStringLiteral(", ")
        + bestCopyColumn("fv.root_path", "root_path", liveOnly) + QStringLiteral(", ")
        + bestCopyColumn("fc.volume_id", "best_vol_id", liveOnly)
        + QStringLiteral(
            ", (SELECT COUNT(DISTINCT fc2.volume_id) + MAX(CASE WHEN fc2.volume_id IS NULL THEN 1 ELSE 0 END)"
            " FROM copies fc2 WHERE fc2.file_id = mf.id) as copies, (CASE WHEN ")
        + safeFileCondition()
        + QStringLiteral(" THEN 1 ELSE 0 END) as is_safe, (SELECT GROUP_CONCAT(ft.tag, '|') FROM tags ft WHERE "
                         "ft.file_id = mf.id) as tags");
}

// A file whose copies all have status 2, or that has none, is left out. The clause relies on the
// outer query calling the files table mf.
QString notYetSafeWhere()
{
    return QStringLiteral("WHERE mf.media_type IN (0, 1, 2, 3)"
                          " AND EXISTS (SELECT 1 FROM copies fc0 WHERE fc0.file_id = mf.id AND fc0.status != 2)"
                          " AND NOT ")
        + safeFileCondition();
}

MapPin pinFromRow(const ResultRow &row)
{
    MapPin pin;
    // `id` holds the file's hash; `fileId` is the numeric files.id by which refreshes order and
    // merge pins.
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.fileId = readOptionalColumn<qint64>(row, u"file_id").value_or(0);
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    // NaN marks a missing coordinate, because 0 is a real latitude or longitude.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    pin.lat = readOptionalColumn<double>(row, u"lat").value_or(nan);
    pin.lng = readOptionalColumn<double>(row, u"lng").value_or(nan);
    pin.createdAt = readOptionalColumn<qint64>(row, u"created_at");
    pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
    pin.rootPath = readOptionalColumn<QString>(row, u"root_path");
    pin.bestVolumeId = readOptionalColumn<qint64>(row, u"best_vol_id");
    pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
    pin.isSafe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
    const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString());
    // Splitting an empty text would give a list with one empty tag instead of no tags.
    if (!tags.isEmpty())
        pin.tags = tags.split(QLatin1Char('|'));
    // -1 lies outside the known media types, so a missing type reads as "other".
    pin.mediaKind = mediaKindText(readOptionalColumn<qint64>(row, u"media_type").value_or(-1));
    return pin;
}

// Ordered by the capture-time index, a read of some rows would walk every row; they are
// read by id and put in order by the caller.
QString orderFor(PinRows rows)
{
    // The added conditions begin with AND, so the query before them must already end in a WHERE
    // clause.
    switch (rows) {
    case PinRows::Newer:
        return QStringLiteral(" AND mf.id > ?");
    case PinRows::Listed:
        return QStringLiteral(" AND mf.id IN (SELECT value FROM json_each(?))");
    case PinRows::All:
        break;
    }
    return QStringLiteral(" ORDER BY mf.created_at DESC, mf.id DESC");
}

} // namespace

QString gpsPinsQuery(PinRows rows)
{
    // Only the exact pair 0, 0 counts as no position: latitude 0 with longitude 9.5 is kept. A
    // file without a copy of status 0 or 1 still becomes a pin, with an empty path.
    return QStringLiteral("SELECT mf.id as file_id, mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at,"
                          " mf.description as file_description,"
                          " mf.media_type, mf.size, ")
        + sharedColumns(true)
        + QStringLiteral(
            " FROM files mf WHERE mf.lat IS NOT NULL AND mf.lng IS NOT NULL AND (mf.lat != 0 OR mf.lng != 0)")
        + orderFor(rows);
}

QString recentFilesQuery(PinRows rows)
{
    // One copy of status 0 or 1 in a download folder drops the file, even if other copies lie
    // elsewhere. CHAR(92) is the backslash; the patterns without a leading % catch paths relative
    // to their volume. "Download/a.jpg" is dropped, "MyDownloads/a.jpg" stays.
    return QStringLiteral(
               "SELECT mf.id as file_id, mf.hash as id, mf.name, mf.created_at, mf.description as file_description,"
               " mf.media_type,"
               " mf.lat, mf.lng, mf.size, ")
        + sharedColumns(false)
        + QStringLiteral(
            " FROM files mf WHERE NOT EXISTS ( SELECT 1 FROM copies fc_dl WHERE fc_dl.file_id = mf.id AND"
            " fc_dl.status IN (0,1) AND (fc_dl.path LIKE '%' || CHAR(92) || 'Download' || CHAR(92) || '%' OR"
            " fc_dl.path LIKE '%' || CHAR(92) || 'Downloads' || CHAR(92) || '%' OR fc_dl.path LIKE '%/Download/%'"
            " OR fc_dl.path LIKE '%/Downloads/%' OR fc_dl.path LIKE 'Download/%' OR fc_dl.path LIKE 'Downloads/%'))")
        + orderFor(rows);
}

QString unsafeCountQuery()
{
    return QStringLiteral("SELECT COUNT(DISTINCT mf.id) as cnt FROM files mf ") + notYetSafeWhere();
}

QString unsafeBytesQuery()
{
    // SUM over no rows is NULL, hence the COALESCE to 0.
    return QStringLiteral("SELECT COALESCE(SUM(mf.size), 0) as s FROM files mf\n") + notYetSafeWhere();
}

QString unsafeViewQuery()
{
    // The same copy (a non-backup volume's) gives the path and where it lies, so its
    // size can be read on disk: the stored path alone is relative to its volume.
    const auto localCopy = [](const char *column, const char *alias) {
        return QStringLiteral("(SELECT %1 FROM copies fc2 JOIN volumes v2 ON v2.id = fc2.volume_id AND v2.is_backup"
                              " = 0 WHERE fc2.file_id = mf.id AND fc2.path != '' LIMIT 1) as %2")
            .arg(QLatin1String(column), QLatin1String(alias));
    };
    // `copies` counts volumes only, without the extra one the pins get for copies that have none.
    // `has_vol_copy` accepts backup volumes too, so a file held only on a backup has 1 there but a
    // NULL path, and sorts after the files with a path.
    return QStringLiteral("SELECT DISTINCT mf.hash, mf.name, mf.size, mf.created_at, ") + localCopy("fc2.path", "path")
        + QStringLiteral(", ") + localCopy("v2.scan_from", "scan_from") + QStringLiteral(", ")
        + localCopy("v2.root_path", "root_path") + QStringLiteral(", ") + localCopy("fc2.volume_id", "volume_id")
        + QStringLiteral(", (SELECT COUNT(DISTINCT fc3.volume_id) FROM copies fc3 WHERE fc3.file_id = mf.id) as copies,"
                         " CASE WHEN EXISTS (SELECT 1 FROM copies fc_pc JOIN volumes v_pc ON v_pc.id = fc_pc.volume_id"
                         " WHERE fc_pc.file_id = mf.id) THEN 1 ELSE 0 END as has_vol_copy FROM files mf ")
        + notYetSafeWhere()
        + QStringLiteral(" ORDER BY CASE WHEN (SELECT fc2b.path FROM copies fc2b JOIN volumes v2b ON v2b.id ="
                         " fc2b.volume_id AND v2b.is_backup = 0 WHERE fc2b.file_id = mf.id AND fc2b.path != '' LIMIT 1)"
                         " IS NOT NULL THEN 0 ELSE 1 END, mf.created_at DESC");
}

// Leaves `absolutePath` empty. If it is still empty when the entry is built, a file of size 0 with
// a stored path is reported as -1.
UnsafeRowSource unsafeRowSource(const ResultRow &row)
{
    UnsafeRowSource s;
    s.hash = readOptionalColumn<QString>(row, u"hash").value_or(QString());
    s.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    s.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    s.createdAt = readOptionalColumn<qint64>(row, u"created_at");
    s.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    s.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
    s.rootPath = readOptionalColumn<QString>(row, u"root_path");
    s.volumeId = readOptionalColumn<qint64>(row, u"volume_id");
    s.copies = readOptionalColumn<qint64>(row, u"copies").value_or(0);
    s.hasVolCopy = readOptionalColumn<qint64>(row, u"has_vol_copy").value_or(0) == 1;
    return s;
}

qint64 sizeOnDisk(const QString &absolutePath)
{
    namespace fs = std::filesystem;
    const fs::path p(QFile::encodeName(absolutePath).toStdString());
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // Tested before `ec`, which may be set for a missing file as well; the other order would turn
    // -1 into 0.
    if (st.type() == fs::file_type::not_found)
        return -1;
    if (ec)
        return 0;
    // The file can vanish or become unreadable after the status call, so this error is caught
    // separately and gives 0.
    const std::uintmax_t size = fs::file_size(p, ec);
    return ec ? 0 : qint64(size);
}

QVariantMap unsafeFileRow(const UnsafeRowSource &s)
{
    qint64 size = s.size;
    // A known size never touches the disk. Size 0 without a stored path stays 0, as there is
    // nothing to look up.
    if (size == 0 && !s.path.isEmpty())
        size = s.absolutePath.isEmpty() ? -1 : sizeOnDisk(s.absolutePath);
    QVariantMap row;
    row.insert(QStringLiteral("hash"), s.hash);
    row.insert(QStringLiteral("name"), s.name);
    row.insert(QStringLiteral("size"), size);
    // An unknown time goes out as an invalid QVariant, distinct from time 0.
    row.insert(QStringLiteral("created_at"), s.createdAt ? QVariant(*s.createdAt) : QVariant());
    row.insert(QStringLiteral("path"), s.path);
    row.insert(QStringLiteral("copies"), s.copies);
    row.insert(QStringLiteral("has_vol_copy"), s.hasVolCopy);
    return row;
}

MapPin pinFromGpsRow(const ResultRow &row)
{
    return pinFromRow(row);
}

MapPin pinFromRecentRow(const ResultRow &row)
{
    MapPin pin = pinFromRow(row);
    // The recent query doesn't filter on position, so it is settled here. Half a position is none:
    // latitude 45.1 without a longitude becomes NaN, NaN.
    if (std::isnan(pin.lat) || std::isnan(pin.lng) || (pin.lat == 0 && pin.lng == 0)) {
        pin.lat = std::numeric_limits<double>::quiet_NaN();
        pin.lng = std::numeric_limits<double>::quiet_NaN();
    }
    return pin;
}

} // namespace corvanta
