#pragma once

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "map/map_pin.h"

namespace corvanta {

class ResultRow;
class SqlExecutor;

// One row of either related-files statement as a pin (no copies, never safe).
MapPin relatedRowToPin(const ResultRow &row);

// The same day's photos and videos, with the path of a live copy on a volume (a
// backup volume's preferred), in capture order.
QString sameDayFilesQuery();
// Every live copy on a volume whose path holds the folder name, in name order.
QString sameFolderFilesQuery();

// Local midnight at the start of the capture day and at the start of the next
// calendar day (a day of 23 or 25 hours stays whole), as epoch milliseconds.
QPair<qint64, qint64> localDayBounds(qint64 createdAtMs);

// The related files of a shown file: the same day's photos and videos when it lies in a
// camera folder sorted by year and has a capture time, else the files lying directly
// in a folder of the same name on any volume, each once. A failing query gives the
// empty list.
QCoro::Task<QList<MapPin>> loadRelatedFiles(const SqlExecutor &database, MapPin file);

// The dialog's title: the date-folder test alone decides it.
QString relatedFilesTitle(const QString &path);

} // namespace corvanta
