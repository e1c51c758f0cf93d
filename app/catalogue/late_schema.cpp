/*
 * Brings a catalogue's schema up to date with four extra tables and one extra column on volumes.
 * The list of statements and the single creators share the same constants, so a table has the same
 * shape whichever route makes it. Every step can be repeated: the tables use IF NOT EXISTS, while
 * the column is looked up first because SQLite has no such clause for ADD COLUMN.
 */
#include "catalogue/late_schema.h"

#include "catalogue/query.h"
#include "core/log_service.h"

namespace corvanta {

namespace {

const QString kPendingDeletions = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS pending_deletions (hash TEXT PRIMARY KEY, requested_at INTEGER NOT NULL)");
const QString kVanishedFileHashes = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS vanished_file_hashes (hash TEXT PRIMARY KEY, vanished_at INTEGER NOT NULL)");
// Rows have their own id, so one hash may be logged several times, unlike in the tables keyed by
// hash.
const QString kTrashLog = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS trash_log (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT NOT NULL, name TEXT NOT "
    "NULL, device_id TEXT NOT NULL, trashed_at INTEGER NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)");
const QString kBackupOrphanLog = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS backup_orphan_log (hash TEXT PRIMARY KEY, name TEXT NOT NULL, detected_at INTEGER "
    "NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)");

} // namespace

QStringList lateTableStatements()
{
    return {kPendingDeletions, kVanishedFileHashes, kTrashLog, kBackupOrphanLog};
}

QCoro::Task<> createPendingDeletionsTable(const SqlExecutor &executor)
{
    return executeSql(executor, kPendingDeletions);
}

QCoro::Task<> createVanishedFileHashesTable(const SqlExecutor &executor)
{
    return executeSql(executor, kVanishedFileHashes);
}

QCoro::Task<> createTrashLogTable(const SqlExecutor &executor)
{
    return executeSql(executor, kTrashLog);
}

QCoro::Task<> createBackupOrphanLogTable(const SqlExecutor &executor)
{
    return executeSql(executor, kBackupOrphanLog);
}

QCoro::Task<> addOrphanBackupOnlyColumn(const SqlExecutor &executor, std::function<void(const QString &)> logLine)
{
    // Calling an empty std::function throws, so the default argument is replaced before anything
    // can need it.
    if (!logLine)
        logLine = [](const QString &line) { log(line); };
    QString failure;
    try {
        const std::vector<ResultRow> columns
            = co_await selectRows(customSelect(executor, QStringLiteral("PRAGMA table_info(volumes)")));
        bool present = false;
        for (const ResultRow &column : columns)
            present = present
                || readOptionalColumn<QString>(column, QStringLiteral("name")) == QStringLiteral("orphan_backup_only");
        if (!present)
            co_await executeSql(executor, kOrphanBackupOnlyColumn);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure.isNull())
        logLine(QStringLiteral("[DB] ALTER orphan_backup_only fallito: ") + failure);
}

} // namespace corvanta
