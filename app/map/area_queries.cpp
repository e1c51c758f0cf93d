/*
 * Builds the map's two catalogue queries and turns rows of the first into pins. The area query
 * yields one row per located file, with its safety result and one preferred path, and the row
 * reader picks the columns up by name, so an alias changed in the SQL must change in the reader
 * too.
 */
#include "map/area_queries.h"

#include <limits>

#include "catalogue/sql_value.h"
#include "map/map_pin.h"
#include "map/map_pins.h"
#include "safety/safety_rule.h"

namespace corvanta {

// The LEFT JOIN keeps files that have no row in cc, and COALESCE gives them 0 copies and not safe.
// A file without a position never satisfies BETWEEN, which includes both ends.
QString areaPinsQuery()
{
    // The cc part is the safety rule as one aggregate per file.
    return QStringLiteral("WITH ") + safetyByFile()
        + QStringLiteral(" SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, "
                          "mf.size, mf.media_type,"
                          " COALESCE(cc.copies, 0) as copies, COALESCE(cc.is_safe, 0) as is_safe, (SELECT fc.path FROM "
                          "copies fc WHERE fc.file_id ="
                          " mf.id AND fc.status IN (0,1) AND fc.volume_id IS NOT NULL ORDER BY CASE WHEN fc.path LIKE "
                          "? THEN 0 ELSE 1 END LIMIT 1)"
                          " as path FROM files mf LEFT JOIN cc ON cc.file_id = mf.id WHERE mf.lat BETWEEN ? AND ? AND "
                          "mf.lng BETWEEN ? AND ? AND"
                          " mf.media_type IN (0, 1) ORDER BY mf.created_at DESC");
}

// A missing coordinate becomes NaN, because 0 would be a real place on the map.
MapPin mapAreaRowToPin(const ResultRow &row)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    MapPin pin;
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    pin.lat = readOptionalColumn<double>(row, u"lat").value_or(nan);
    pin.lng = readOptionalColumn<double>(row, u"lng").value_or(nan);
    pin.createdAt = readOptionalColumn<qint64>(row, u"created_at");
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
    pin.isSafe = readOptionalColumn<qint64>(row, u"is_safe").value_or(0) == 1;
    pin.mediaKind = mediaKindText(readOptionalColumn<qint64>(row, u"media_type").value_or(-1));
    return pin;
}

// A copy without a volume has a null is_backup and sorts with the non-backups. The backup test
// ranks first: a backup copy outside the home folder (0, 1) precedes a home copy on an ordinary
// disk (1, 0).
QString fileCopiesQuery()
{
    return QStringLiteral(
        "SELECT fc.path, v.scan_from, v.root_path, v.id as vol_id, v.is_backup FROM copies fc JOIN files mf ON mf.id ="
        " fc.file_id LEFT JOIN volumes v ON v.id = fc.volume_id WHERE mf.hash = ? AND fc.status IN (0,1) AND fc.path "
        "!= ''"
        " ORDER BY CASE WHEN v.is_backup = 1 THEN 0 ELSE 1 END, CASE WHEN fc.path LIKE ? THEN 0 ELSE 1 END");
}

} // namespace corvanta
