/*
 * Supplies the list of files that are not safe yet and its form on the map: a query, the
 * conversion of its rows to pins, and the script that shows them. The column aliases of the query
 * are the names pinFromUnsafeRow reads, so the two must change together. unsafePinsScript writes
 * every pin it is given; leaving out those without a position, with isPinnable, is up to the
 * caller.
 */
#include "search/unsafe_files.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "catalogue/sql_value.h"
#include "map/map_pins.h"
#include "safety/safety_rule.h"

namespace corvanta {

// Built once, on first use. The path prefers a copy on a volume that is no backup; a copy whose
// volume row is missing sorts with the backups. mobile_name comes from a copy with an empty path:
// the device's name setting, else its id, else a fixed word. dir() is not standard SQL, so the
// connection must provide it. The safe condition follows NOT directly and must stand there as one
// operand.
const QString &unsafeFilesQuery()
{
    static const QString sql
        = QStringLiteral(
              "SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description as "
              "file_description,"
              " mf.media_type,"
              " (SELECT fc.path FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.file_id = mf.id"
              " AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL"
              " ORDER BY CASE WHEN fv.is_backup = 0 THEN 0 ELSE 1 END LIMIT 1) as path,"
              " (SELECT dir(fc.path) FROM copies fc WHERE fc.file_id = mf.id AND fc.path != '' AND fc.volume_id IS NOT "
              "NULL"
              " LIMIT 1) as folder,"
              " COALESCE((SELECT COUNT(DISTINCT fc.volume_id) FROM copies fc WHERE fc.file_id = mf.id), 0) as copies,"
              " 0 as is_safe,"
              " (SELECT COALESCE( (SELECT s.value FROM settings s WHERE s.device_id = fc4.device_id AND s.key = "
              "'device_name'),"
              " fc4.device_id, 'Dispositivo') FROM copies fc4 WHERE fc4.file_id = mf.id AND fc4.path = '' LIMIT 1)"
              " as mobile_name,"
              " COALESCE((SELECT GROUP_CONCAT(tag, '|') FROM tags WHERE file_id = mf.id), '') as tags"
              " FROM files mf WHERE NOT ")
        + safeFileCondition()
        + QStringLiteral(" AND EXISTS (SELECT 1 FROM copies fc0 WHERE fc0.file_id = mf.id AND fc0.status != 2)"
                         " ORDER BY mf.created_at DESC");
    return sql;
}

// Null columns turn into empty texts or zeros instead of failing the row. The pin's id is the
// file's hash, which the query returns under that alias, not the table's row id.
MapPin pinFromUnsafeRow(const ResultRow &row)
{
    MapPin pin;
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    pin.lat = readOptionalColumn<double>(row, u"lat").value_or(0.0);
    pin.lng = readOptionalColumn<double>(row, u"lng").value_or(0.0);
    // Null, zero and negative times leave the pin's creation time at its default.
    if (const auto created = readOptionalColumn<qint64>(row, u"created_at"); created && *created > 0)
        pin.createdAt = *created;
    pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.copies = int(readOptionalColumn<qint64>(row, u"copies").value_or(0));
    pin.isSafe = false;
    pin.mobileName = readOptionalColumn<QString>(row, u"mobile_name");
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
    pin.mediaKind = mediaKindText(readOptionalColumn<qint64>(row, u"media_type").value_or(-1));
    const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString());
    // Splitting an empty text would give a list with one empty tag, so a file without tags skips
    // it. "sea|2020" gives two tags.
    if (!tags.isEmpty())
        pin.tags = tags.split(QLatin1Char('|'));
    return pin;
}

// Only the pair 0, 0 counts as no position: a point on the equator such as 0, 9.2 can still be
// shown.
bool isPinnable(const MapPin &pin)
{
    return !std::isnan(pin.lat) && !(pin.lat == 0 && pin.lng == 0);
}

// The dumped array is placed in the script as a JavaScript literal. An empty list still gives a
// complete call, setPins([]), followed by fitPins().
QString unsafePinsScript(const QList<MapPin> &pins)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const MapPin &pin : pins)
        array.push_back(pinToJsonUnsafe(pin));
    return QStringLiteral("setPins(") + QString::fromStdString(array.dump()) + QStringLiteral("); fitPins();");
}

} // namespace corvanta
