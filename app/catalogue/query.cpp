/*
 * Runs literal SQL on an executor's worker and hands the rows back to the awaiting caller. A
 * CustomSelect only describes a query; runSelect executes it, and the public functions differ in
 * how they treat an empty result.
 */
#include "catalogue/query.h"

namespace corvanta {
namespace {

SqlArgs boundValues(const std::vector<SqlVariable> &variables)
{
    SqlArgs args;
    args.reserve(variables.size());
    for (const SqlVariable &v : variables)
        args.push_back(v.value);
    return args;
}

QCoro::Task<std::vector<ResultRow>> runSelect(const CustomSelect &select)
{
    if (!select.executor)
        throw CatalogueError(QStringLiteral("select senza database"));
    // The job owns copies of the text and arguments, so it does not depend on the select staying
    // alive.
    return select.executor->runOnWorker<std::vector<ResultRow>>(
        [sql = select.sql, args = boundValues(select.variables)](
            SqliteConnection &db) { return db.select(sql, args); });
}

} // namespace

namespace detail {

void bulkBegin(SqliteConnection &db, int depth)
{
    // SQLite does not nest BEGIN, so inner levels use named savepoints: depth 2 gives SAVEPOINT
    // s2.
    db.execute(depth == 0 ? QStringLiteral("BEGIN TRANSACTION") : QStringLiteral("SAVEPOINT s%1").arg(depth));
}

} // namespace detail

QCoro::Task<> executeSql(const SqlExecutor &executor, const QString &sql, SqlArgs args)
{
    return executor.runOnWorker<void>([sql, args = std::move(args)](SqliteConnection &db) { db.execute(sql, args); });
}

CustomSelect customSelect(const SqlExecutor &executor, const QString &sql, std::vector<SqlVariable> variables)
{
    // Only the executor's address is kept, so the executor must outlive every run of the select.
    return CustomSelect{&executor, sql, std::move(variables)};
}

QCoro::Task<std::vector<ResultRow>> selectRows(CustomSelect select)
{
    co_return co_await runSelect(select);
}

QCoro::Task<std::optional<ResultRow>> selectFirstOrNull(CustomSelect select)
{
    // All rows are fetched before the first is taken, so a LIMIT in the SQL spares work.
    std::vector<ResultRow> rows = co_await runSelect(select);
    if (rows.empty())
        co_return std::nullopt;
    co_return std::move(rows.front());
}

QCoro::Task<ResultRow> firstRowOf(CustomSelect select)
{
    std::vector<ResultRow> rows = co_await runSelect(select);
    if (rows.empty())
        throw CatalogueError(QStringLiteral("la select non ha restituito righe: ") + select.sql);
    co_return std::move(rows.front());
}

} // namespace corvanta
