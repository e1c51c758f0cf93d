#pragma once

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

} // namespace corvanta
