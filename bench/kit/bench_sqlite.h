#pragma once

#include <QtGlobal>

#include <sqlite3.h>

namespace corvanta::bench {

// A raw C-API call that failed ends the benchmark: its figures would mean nothing.
inline void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        qFatal("sqlite: %s", sqlite3_errmsg(db));
}

} // namespace corvanta::bench
