/*
 * Builds the rule for a safely kept file as SQL text and runs the counts and lists that depend on
 * it. The text functions return condition or table fragments. The query functions append a
 * condition to a SELECT over `files mf` and hand it to countOf or hashesOf, so each verdict is
 * worked out from the copies and volumes rows at query time. The fragments are assembled on first
 * use and then shared by reference.
 */
#include "safety/safety_rule.h"

#include "catalogue/query.h"

namespace corvanta {
namespace {

// Texts and arguments come by value because callers return this task without awaiting it, and
// their temporaries would be gone after a suspension. The executor is a reference and must outlive
// the task. `column` must match the alias in `sql`, and `args` fill the `?` marks in order.
QCoro::Task<qint64> countOf(const SqlExecutor &executor, QString sql, QString column, SqlArgs args = {})
{
    std::vector<SqlVariable> variables;
    for (SqlValue &value : args)
        variables.push_back(SqlVariable{SqlKind::Any, std::move(value)});
    // The callers select an aggregate without GROUP BY, which yields one row even when no file
    // matches.
    const ResultRow row = co_await firstRowOf(customSelect(executor, sql, std::move(variables)));
    co_return readColumn<qint64>(row, column);
}

// The statement must name its result column `id`.
QCoro::Task<QStringList> hashesOf(const SqlExecutor &executor, QString sql)
{
    const std::vector<ResultRow> rows = co_await selectRows(customSelect(executor, sql));
    QStringList hashes;
    for (const ResultRow &row : rows)
        hashes.append(readColumn<QString>(row, u"id"));
    co_return hashes;
}

} // namespace

QString copyDiskKey(const char *copy, const char *volume)
{
    // The NULL branch comes first so that COUNT(DISTINCT) skips copies without a volume, which
    // callers add separately. Serial "AB12-Photos" has its dash at 5 and gives "AB12", the same
    // key as plain "AB12"; volume 7 with an empty serial gives "id:7".
    return QStringLiteral("CASE WHEN %1.volume_id IS NULL THEN NULL "
                          "WHEN COALESCE(%2.serial_number, '') = '' THEN 'id:' || %1.volume_id "
                          "WHEN instr(%2.serial_number, '-') > 0 "
                          "THEN substr(%2.serial_number, 1, instr(%2.serial_number, '-') - 1) "
                          "ELSE %2.serial_number END")
        .arg(QLatin1String(copy), QLatin1String(volume));
}

const QString &safeFileCondition()
{
    // A copy on backup disk A plus one without a volume makes 1 + 1 = 2 places, so the file is
    // safe; backup volumes "A-x" and "A-y" make 1, so it is not. With no present copy the MAX is
    // NULL, but the failed EXISTS still makes the whole condition false rather than NULL, which
    // the NOT in unsafeMediaCondition relies on.
    static const QString text = QStringLiteral(
        "(EXISTS (SELECT 1 FROM copies fcSafeB JOIN volumes vSafeB ON vSafeB.id = fcSafeB.volume_id "
        "AND vSafeB.is_backup = 1 WHERE fcSafeB.file_id = mf.id AND fcSafeB.status != 2) "
        "AND (SELECT COUNT(DISTINCT ")
        + copyDiskKey("fcSafeC", "vSafeC")
        + QStringLiteral(") + MAX(CASE WHEN fcSafeC.volume_id IS NULL THEN 1 ELSE 0 END) "
                         "FROM copies fcSafeC LEFT JOIN volumes vSafeC ON vSafeC.id = fcSafeC.volume_id "
                         "WHERE fcSafeC.file_id = mf.id AND fcSafeC.status != 2) >= 2)");
    return text;
}

const QString &safetyByFile()
{
    // The status test sits inside the CASEs, not in a WHERE, because `copies` counts missing
    // copies too while `is_safe` must ignore them. `copies` counts volumes and `is_safe` counts
    // disks: volumes "S-a" and "S-b" give 2 copies but one place. A file without copies has no row
    // here, so a LEFT JOIN reads NULL for it.
    static const QString text = QStringLiteral(
        "cc AS (SELECT fc.file_id AS file_id, "
        "COUNT(DISTINCT fc.volume_id) + CASE WHEN SUM(CASE WHEN fc.volume_id IS NULL THEN 1 ELSE 0 END) > 0 "
        "THEN 1 ELSE 0 END AS copies, "
        "CASE WHEN MAX(CASE WHEN v.is_backup = 1 AND fc.status != 2 THEN 1 ELSE 0 END) = 1 "
        "AND COUNT(DISTINCT CASE WHEN fc.status != 2 THEN ")
        + copyDiskKey("fc", "v")
        + QStringLiteral(" END) "
                         "+ CASE WHEN SUM(CASE WHEN fc.volume_id IS NULL AND fc.status != 2 THEN 1 ELSE 0 END) > 0 "
                         "THEN 1 ELSE 0 END >= 2 "
                         "THEN 1 ELSE 0 END AS is_safe "
                         "FROM copies fc LEFT JOIN volumes v ON v.id = fc.volume_id GROUP BY fc.file_id)");
    return text;
}

const QString &locationCount()
{
    // Copies without a volume add one together, however many there are. For a file with no copies
    // MAX makes the result NULL, not 0.
    static const QString text = QStringLiteral(
        "(SELECT COUNT(DISTINCT fc2.volume_id) + MAX(CASE WHEN fc2.volume_id IS NULL THEN 1 ELSE 0 END) "
        "FROM copies fc2 WHERE fc2.file_id = mf.id) AS copies");
    return text;
}

const QString &unsafeMediaCondition()
{
    // The EXISTS leaves out files whose copies are all missing: they have nothing left to protect
    // and are not counted as unsafe.
    static const QString text = QStringLiteral("(mf.media_type IN (0, 1, 2, 3) AND EXISTS (SELECT 1 FROM copies fc0 "
                                               "WHERE fc0.file_id = mf.id AND fc0.status != 2) AND NOT ")
        + safeFileCondition() + QStringLiteral(")");
    return text;
}

QCoro::Task<qint64> countUnsafeFiles(const SqlExecutor &executor)
{
    return countOf(executor,
        QStringLiteral("SELECT COUNT(DISTINCT mf.id) AS n FROM files mf WHERE ") + unsafeMediaCondition(),
        QStringLiteral("n"));
}

QCoro::Task<qint64> unsafeBytes(const SqlExecutor &executor)
{
    // SUM over no rows is NULL, so COALESCE supplies the 0 that countOf reads. Copies appear only
    // in subqueries, so a file's size is added once however many copies it has.
    return countOf(executor,
        QStringLiteral("SELECT COALESCE(SUM(mf.size), 0) AS n FROM files mf WHERE ") + unsafeMediaCondition(),
        QStringLiteral("n"));
}

QCoro::Task<QStringList> safeFileHashes(const SqlExecutor &executor)
{
    return hashesOf(
        executor, QStringLiteral("SELECT DISTINCT mf.hash AS id FROM files mf WHERE ") + safeFileCondition());
}

QCoro::Task<QStringList> syncedSafeFileHashes(const SqlExecutor &executor)
{
    // The join gives a row for each copy with status 0, and DISTINCT folds them. A local copy
    // (status 1) helps make a file safe but does not put it on this list.
    return hashesOf(executor,
        QStringLiteral("SELECT DISTINCT mf.hash AS id FROM files mf JOIN copies fc "
                       "ON fc.file_id = mf.id WHERE fc.status = 0 AND ")
            + safeFileCondition());
}

QCoro::Task<bool> isFileSafe(const SqlExecutor &executor, qint64 fileId)
{
    // An unknown id matches no row, counts 0 and reads as not safe.
    const qint64 safe = co_await countOf(executor,
        QStringLiteral("SELECT COUNT(*) AS n FROM files mf WHERE mf.id = ? AND ") + safeFileCondition(),
        QStringLiteral("n"), sqlArgs(fileId));
    co_return safe > 0;
}

} // namespace corvanta
