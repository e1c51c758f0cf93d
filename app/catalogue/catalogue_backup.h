#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace corvanta {

class CatalogueDatabase;

// The entry of a catalogue archive and the file it replaces.
inline constexpr const char *kCatalogueEntryName = "corvanta.db";

// Copies the open catalogue into `targetPath` with SQLite's online backup, as one
// request of the worker outside any transaction: every committed row, nothing of a
// transaction still open. The target is overwritten; throws CatalogueError.
QCoro::Task<> snapshotCatalogue(const CatalogueDatabase &database, QString targetPath);

// True when the file holds at least 15 bytes and they read "SQLite format 3".
bool hasSqliteHeader(const QString &path);

// Makes an imported catalogue file fit to replace the live one, on a connection of
// its own (defensive, schema untrusted): the header, integrity_check answering "ok",
// the schema version, every table and column a new catalogue has; then every trigger
// and view and the search tables are dropped (they would run inside our statements;
// the search set-up makes its own anew), the journal mode is set back to the rollback
// journal, and the file is flushed to disk. Throws CatalogueError with the reason.
// Blocking: run it off the event loop.
void proveImportedCatalogue(const QString &path);

// Flushes a file, or a folder's entries (after a rename), to disk; false on failure.
bool syncPath(const QString &path);

} // namespace corvanta
