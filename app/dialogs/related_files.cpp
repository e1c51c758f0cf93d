/*
 * Finds the files that belong with a given one, by capture day or by folder name, and returns them
 * as map pins. loadRelatedFiles chooses the branch from the path, runs one of the two statements
 * and passes the rows to relatedRowToPin. Both statements must therefore name their columns as
 * that function reads them. The given file itself is not filtered out here; the dialog does that
 * by id.
 */
#include "dialogs/related_files.h"

#include <QDateTime>
#include <QSet>
#include <QTimeZone>

#include <vector>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/sql_value.h"
#include "core/folder_names.h"
#include "map/map_pins.h"

namespace corvanta {
namespace {

// Brings both kinds of separator to "/", so "Foto\Mare\a.jpg" and "Foto/Mare/a.jpg" yield the same
// parent folder.
QString slashed(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

} // namespace

// NULL columns do not fail here: texts become "" and the size 0, while the root, volume and
// capture time stay unset so that callers can tell them from real values.
MapPin relatedRowToPin(const ResultRow &row)
{
    MapPin pin;
    pin.id = readOptionalColumn<QString>(row, u"id").value_or(QString());
    pin.name = readOptionalColumn<QString>(row, u"name").value_or(QString());
    pin.path = readOptionalColumn<QString>(row, u"path").value_or(QString());
    pin.scanFrom = readOptionalColumn<QString>(row, u"scan_from");
    pin.rootPath = readOptionalColumn<QString>(row, u"root_path");
    pin.bestVolumeId = readOptionalColumn<qint64>(row, u"best_vol_id");
    // Without a stored coordinate the pin keeps the value it was created with.
    if (const std::optional<double> lat = readOptionalColumn<double>(row, u"lat"))
        pin.lat = *lat;
    if (const std::optional<double> lng = readOptionalColumn<double>(row, u"lng"))
        pin.lng = *lng;
    pin.createdAt = readOptionalColumn<qint64>(row, u"created_at");
    pin.size = readOptionalColumn<qint64>(row, u"size").value_or(0);
    pin.description = readOptionalColumn<QString>(row, u"file_description").value_or(QString());
    const QString tags = readOptionalColumn<QString>(row, u"tags").value_or(QString());
    // Splitting an empty text would give a list with one empty tag. "mare|sole" gives two tags.
    if (!tags.isEmpty())
        pin.tags = tags.split(QLatin1Char('|'));
    // A missing media type is passed on as -1, which keeps it apart from type 0.
    pin.mediaKind = mediaKindText(readOptionalColumn<qint64>(row, u"media_type").value_or(-1));
    pin.copies = 0;
    pin.isSafe = false;
    return pin;
}

// The four subqueries for path, scan_from, root_path and best_vol_id share one filter and one
// order, so that they describe the same copy. A change to one must be made in all four, or a path
// could be paired with another volume's root. The first parameter is the inclusive start of the
// day and the second its exclusive end.
QString sameDayFilesQuery()
{
    return QStringLiteral(
        "SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description as file_description,"
        " mf.media_type, (SELECT fc.path FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.file_id"
        " = mf.id AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL ORDER BY CASE WHEN"
        " fv.is_backup = 1 THEN 0 ELSE 1 END LIMIT 1) as path, (SELECT fv.scan_from FROM copies fc LEFT JOIN volumes"
        " fv ON fv.id = fc.volume_id WHERE fc.file_id = mf.id AND fc.status IN (0,1) AND fc.path != '' AND"
        " fc.volume_id IS NOT NULL ORDER BY CASE WHEN fv.is_backup = 1 THEN 0 ELSE 1 END LIMIT 1) as scan_from,"
        " (SELECT fv.root_path FROM copies fc LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.file_id = mf.id"
        " AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL ORDER BY CASE WHEN fv.is_backup = 1"
        " THEN 0 ELSE 1 END LIMIT 1) as root_path, (SELECT fc.volume_id FROM copies fc LEFT JOIN volumes fv ON fv.id"
        " = fc.volume_id WHERE fc.file_id = mf.id AND fc.status IN (0,1) AND fc.path != '' AND fc.volume_id IS NOT"
        " NULL ORDER BY CASE WHEN fv.is_backup = 1 THEN 0 ELSE 1 END LIMIT 1) as best_vol_id, (SELECT"
        " GROUP_CONCAT(ft.tag, '|') FROM tags ft WHERE ft.file_id = mf.id) as tags FROM files mf WHERE mf.media_type"
        " IN (0,1) AND mf.created_at >= ? AND mf.created_at < ? AND EXISTS (SELECT 1 FROM copies fc0 WHERE"
        " fc0.file_id = mf.id AND fc0.path != '' AND fc0.status IN (0,1)) ORDER BY mf.created_at ASC");
}

// Gives one row for each copy, so a file with two matching copies comes twice and loadRelatedFiles
// has to drop the repeat. Unlike sameDayFilesQuery it does not prefer backup volumes and does not
// filter by media type.
QString sameFolderFilesQuery()
{
    return QStringLiteral(
        "SELECT mf.hash as id, mf.name, mf.lat, mf.lng, mf.created_at, mf.size, mf.description as file_description,"
        " mf.media_type, fc.path as path, fv.scan_from as scan_from, fv.root_path as root_path, fc.volume_id as"
        " best_vol_id, (SELECT GROUP_CONCAT(ft.tag, '|') FROM tags ft WHERE ft.file_id = mf.id) as tags FROM copies"
        " fc JOIN files mf ON mf.id = fc.file_id LEFT JOIN volumes fv ON fv.id = fc.volume_id WHERE fc.status IN"
        " (0,1) AND fc.path != '' AND fc.volume_id IS NOT NULL AND fc.path LIKE ? ORDER BY mf.name ASC");
}

QPair<qint64, qint64> localDayBounds(qint64 createdAtMs)
{
    const QDate day = QDateTime::fromMSecsSinceEpoch(createdAtMs).date();
    // startOfDay copes with a midnight the clock skips.
    const qint64 start = day.startOfDay().toMSecsSinceEpoch();
    // Counted by calendar and not by adding 86,400,000 ms: on a day that loses an hour the bounds
    // lie 82,800,000 ms apart. The end is also the next day's start, so the query must leave it
    // out.
    const qint64 end = day.addDays(1).startOfDay().toMSecsSinceEpoch();
    return {start, end};
}

// The pin is a copy that lasts through the waits. The database is only referenced, so the caller
// must keep it alive until the task has finished.
QCoro::Task<QList<MapPin>> loadRelatedFiles(const SqlExecutor &database, MapPin file)
{
    const QString p = slashed(file.path);
    QList<MapPin> related;
    // The awaits lie inside the block as well, so an error that surfaces when a query resumes is
    // caught too.
    try {
        if (isDateFolderPath(p) && file.createdAt) {
            const QPair<qint64, qint64> day = localDayBounds(*file.createdAt);
            std::vector<SqlVariable> vars;
            // The order matters: the start goes to the first placeholder and the end to the
            // second.
            vars.push_back(SqlVariable::withInt(day.first));
            vars.push_back(SqlVariable::withInt(day.second));
            QCoro::Task<std::vector<ResultRow>> query
                = selectRows(customSelect(database, sameDayFilesQuery(), std::move(vars)));
            const std::vector<ResultRow> rows = co_await std::move(query);
            for (const ResultRow &row : rows)
                related.append(relatedRowToPin(row));
            co_return related;
        }
        const QString folder = parentFolderName(p);
        // Without this stop an empty name would make the pattern "%%", which matches every path.
        if (folder.isEmpty())
            co_return related;
        std::vector<SqlVariable> vars;
        // For the folder "Mare" the pattern "%Mare%" also finds "/x/Mare2020/a.jpg", and a "_" or
        // "%" in the name acts as a wildcard. The comparison in the loop removes those extra rows.
        vars.push_back(SqlVariable::withString(QLatin1Char('%') + folder + QLatin1Char('%')));
        QCoro::Task<std::vector<ResultRow>> query
            = selectRows(customSelect(database, sameFolderFilesQuery(), std::move(vars)));
        const std::vector<ResultRow> rows = co_await std::move(query);
        // Ids are noted only after the folder has matched. A copy lying elsewhere therefore does
        // not block a later row of the same file, and the first matching copy supplies the path.
        QSet<QString> taken;
        for (const ResultRow &row : rows) {
            const QString path = slashed(readOptionalColumn<QString>(row, u"path").value_or(QString()));
            // The pattern only narrows the search: the folder must match exactly.
            if (parentFolderName(path) != folder)
                continue;
            MapPin pin = relatedRowToPin(row);
            if (taken.contains(pin.id))
                continue;
            taken.insert(pin.id);
            related.append(std::move(pin));
        }
    } catch (const std::exception &) {
        // The dialog then says nothing else was found.
        related.clear();
    }
    co_return related;
}

QString relatedFilesTitle(const QString &path)
{
    return isDateFolderPath(path) ? QStringLiteral("Foto dello stesso giorno")
                                  : QStringLiteral("File nella stessa cartella");
}

} // namespace corvanta
