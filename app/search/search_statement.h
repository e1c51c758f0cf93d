#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "catalogue/sql_value.h"
#include "map/map_pin.h"
#include "search/date_query.h"

namespace corvanta {

class SqliteConnection;

// What one search looks for: the typed text (lower-cased, untrimmed) and its variants,
// each matched literally as a contained text, a date range and the media filter.
struct SearchRequest {
    QStringList texts;
    std::optional<DateRange> range;
    std::optional<int> mediaType;
    QString homePattern; // first character of the home folder + "%"
    // Set: only the newest this many matches are read, and the statement counts them all.
    std::optional<int> firstPage;
};

struct SearchStatement {
    QString sql;
    SqlArgs args;
    // With a first page: the number of all matches, one row, one column.
    QString countSql;
    SqlArgs countArgs;
};

// "%" + text + "%" with "\", "%" and "_" escaped for LIKE ... ESCAPE '\'.
QString likePattern(const QString &text);

// The index can answer only texts without a line break (they join a file's texts).
bool indexCanAnswer(const SearchRequest &request);

// Files matching by name, description, tag, copy path or volume label, every text
// compared folded; the date range is one more alternative, the media filter applies
// last. Rows by file id, with the file's copies; readSearchPins orders the files.
SearchStatement fallbackSearchStatement(const SearchRequest &request);
// The same rows with the texts found through `search_index`.
SearchStatement indexedSearchStatement(const SearchRequest &request);

// Runs a search statement and turns its rows into pins as they are stepped, so a broad
// answer is held once, as pins: newest first, ties by the higher file id. Paths stay as
// stored, with the best copy's volume fields (`scanFrom`, `rootPath`) for making them
// absolute.
QList<MapPin> readSearchPins(SqliteConnection &db, const SearchRequest &request, const SearchStatement &statement);

// Makes each pin's stored path absolute and drops the volume fields it took.
using CopyPathResolver = std::function<QString(const QString &path, const std::optional<QString> &scanFrom,
    const std::optional<QString> &rootPath, std::optional<qint64> volumeId)>;
void resolveSearchPaths(QList<MapPin> &pins, const CopyPathResolver &resolve);

} // namespace corvanta
