#pragma once

#include <QList>

#include <memory>

#include <qcoro/qcorotask.h>

namespace corvanta {

class MapHost;
class MapPart;
class SqlExecutor;

// Rereads the pins and the recent files from the catalogue into the map part,
// keeping the pins while a scan (or the 30 s after one) answers empty, pushes
// them to the map page, and starts the unsafe count and the dashboard totals.
QCoro::Task<> refreshPinsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db);

// Reads only the files added since the part's pins were last read and merges their
// pins into the shown lists: what a scan adds costs what it adds. Rows changed or
// removed meanwhile wait for the next full refresh; with nothing read yet it is one.
QCoro::Task<> appendNewPinsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db);

// Reads the files with these ids again and puts their pins in place of those shown, a
// part at a time, so the lists are never held twice; ids above the shown lists' mark are
// left to the next read of new files. With nothing read yet it is a full refresh.
QCoro::Task<> refreshChangedPinsFromDb(
    MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db, QList<qint64> fileIds);

// The unsafe count and the dashboard totals, ended only once both are read, so a
// scan can pace them by what they cost.
QCoro::Task<> refreshCountsFromDb(MapPart &map, MapHost &host, std::shared_ptr<const SqlExecutor> db);

} // namespace corvanta
