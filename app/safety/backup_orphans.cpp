/*
 * Compares a file's copy count with its backup copy count and, when they match, writes its hash
 * and name to the log table.
 */
#include "safety/backup_orphans.h"

#include "catalogue/query.h"
#include "platform/clock.h"
#include "volumes/scan_writer.h"

namespace corvanta {

QCoro::Task<bool> recordBackupOrphan(const SqlExecutor &catalogue, qint64 fileId)
{
    // The left join counts a copy without a volume in total but not in on_backup: two backup
    // copies plus one such copy give 3 and 2, and nothing is logged. COALESCE turns the null sum
    // of a file without copies into 0.
    const ResultRow counts = co_await firstRowOf(customSelect(catalogue,
        QStringLiteral("SELECT COUNT(*) AS total, "
                       "COALESCE(SUM(CASE WHEN v.is_backup = 1 THEN 1 ELSE 0 END), 0) AS on_backup "
                       "FROM copies c LEFT JOIN volumes v ON v.id = c.volume_id WHERE c.file_id = ?"),
        intVariables(fileId)));
    const qint64 total = readColumn<qint64>(counts, QStringLiteral("total"));
    if (total == 0 || total != readColumn<qint64>(counts, QStringLiteral("on_backup")))
        co_return false;
    const auto file = co_await selectFirstOrNull(
        customSelect(catalogue, QStringLiteral("SELECT hash, name FROM files WHERE id = ?"), intVariables(fileId)));
    if (!file)
        co_return false;
    SqlArgs args{readColumn<QString>(*file, QStringLiteral("hash")), readColumn<QString>(*file, QStringLiteral("name")),
        clock().epochMs()};
    // On a conflict the existing row stays as it was, including its acknowledged flag and its
    // time.
    co_await executeSql(catalogue,
        QStringLiteral("INSERT OR IGNORE INTO backup_orphan_log (hash, name, detected_at, acknowledged) "
                       "VALUES (?, ?, ?, 0)"),
        std::move(args));
    co_return true;
}

} // namespace corvanta
