/*
 * Keeps at most one digest row for a copy and finds digests again by copy, by file or by file
 * hash. The coroutine and direct-connection forms run the same SQL constants, so both routes store
 * rows alike. The table has to be created before any write or lookup. Lookups by file or hash
 * reach the digest through copies, so they see only digests whose copy row still exists.
 */
#include "catalogue/copy_digests.h"

#include "catalogue/query.h"
#include "catalogue/sqlite_connection.h"
#include "platform/clock.h"

namespace corvanta {
namespace {

const QString kTable = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS copy_digests (copy_id INTEGER PRIMARY KEY, digest TEXT NOT NULL, "
    "size INTEGER NOT NULL, mtime INTEGER, checked_at INTEGER NOT NULL)");
// The table declares no foreign key, so this trigger alone ties a digest to its copy. Without it
// the row would outlive the copy, and a later copy given the same id would appear to have that
// digest.
const QString kTrigger = QStringLiteral("CREATE TRIGGER IF NOT EXISTS copy_digests_follow AFTER DELETE ON copies "
                                        "BEGIN DELETE FROM copy_digests WHERE copy_id = OLD.id; END");
// excluded holds the values of the insert that met the conflict. Recording copy 7 twice leaves one
// row with the second digest, size, mtime and check time; a null mtime also replaces an older
// known one.
const QString kUpsert = QStringLiteral(
    "INSERT INTO copy_digests (copy_id, digest, size, mtime, checked_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(copy_id) DO UPDATE SET digest = excluded.digest, size = excluded.size, mtime = excluded.mtime, "
    "checked_at = excluded.checked_at");

SqlValue mtimeValue(const std::optional<qint64> &mtime)
{
    // An unknown mtime is not written as 0, which would read as a real time at the epoch.
    return mtime ? SqlValue(*mtime) : SqlValue();
}

} // namespace

QCoro::Task<> createCopyDigestsTable(const SqlExecutor &executor)
{
    co_await executeSql(executor, kTable);
    // SQLite refuses a trigger on a table that does not exist, so copies must be there before this
    // runs.
    co_await executeSql(executor, kTrigger);
}

void createCopyDigestsTable(SqliteConnection &db)
{
    db.execute(kTable);
    db.execute(kTrigger);
}

QCoro::Task<> recordCopyDigest(const SqlExecutor &executor, qint64 copyId, CopyDigest digest)
{
    // The clock is read before the statement goes to the executor, so checked_at marks this call
    // and not the moment the write runs.
    SqlArgs args{copyId, digest.digest, digest.size, mtimeValue(digest.mtimeMs), clock().epochMs()};
    co_await executeSql(executor, kUpsert, std::move(args));
}

void recordCopyDigest(SqliteConnection &db, qint64 copyId, const CopyDigest &digest, qint64 checkedAtMs)
{
    db.prepare(kUpsert)->run(SqlArgs{copyId, digest.digest, digest.size, mtimeValue(digest.mtimeMs), checkedAtMs});
}

QCoro::Task<std::optional<QString>> recordedFileDigest(const SqlExecutor &executor, qint64 fileId)
{
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withInt(fileId));
    // There is no ORDER BY, so which copy answers is left to SQLite. That is enough only while all
    // recorded digests of one file agree.
    CustomSelect select = customSelect(executor,
        QStringLiteral("SELECT d.digest AS digest FROM copy_digests d JOIN copies c ON c.id = d.copy_id "
                       "WHERE c.file_id = ? LIMIT 1"),
        std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return readOptionalColumn<QString>(*row, u"digest");
}

QCoro::Task<std::optional<QString>> recordedDigestOfHash(const SqlExecutor &executor, QString hash)
{
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withString(hash));
    CustomSelect select = customSelect(executor,
        QStringLiteral("SELECT d.digest AS digest FROM copy_digests d JOIN copies c ON c.id = d.copy_id "
                       "JOIN files f ON f.id = c.file_id WHERE f.hash = ? LIMIT 1"),
        std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return readOptionalColumn<QString>(*row, u"digest");
}

QCoro::Task<std::optional<QString>> recordedCopyDigest(const SqlExecutor &executor, qint64 copyId)
{
    std::vector<SqlVariable> variables;
    variables.push_back(SqlVariable::withInt(copyId));
    CustomSelect select = customSelect(
        executor, QStringLiteral("SELECT digest FROM copy_digests WHERE copy_id = ?"), std::move(variables));
    const std::optional<ResultRow> row = co_await selectFirstOrNull(std::move(select));
    if (!row)
        co_return std::nullopt;
    co_return readOptionalColumn<QString>(*row, u"digest");
}

QString fileDigestColumn(const char *copyAlias)
{
    // For the alias "c" the condition becomes fdc.file_id = c.file_id, and the column is null when
    // no copy of the file has a digest. The alias must not be "fdc": the inner table would hide
    // the outer one and the row would be compared with itself.
    return QStringLiteral("(SELECT fdd.digest FROM copy_digests fdd JOIN copies fdc ON fdc.id = fdd.copy_id "
                          "WHERE fdc.file_id = %1.file_id LIMIT 1) AS file_digest")
        .arg(QLatin1String(copyAlias));
}

} // namespace corvanta
