#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/sql_value.h"

namespace corvanta {

// Runs one statement that returns no rows, with its "?" arguments bound in order.
QCoro::Task<> executeSql(const SqlExecutor &executor, const QString &sql, SqlArgs args = {});

// A literal select not yet run; it can run several times.
struct CustomSelect {
    const SqlExecutor *executor = nullptr;
    QString sql;
    std::vector<SqlVariable> variables;
};

CustomSelect customSelect(const SqlExecutor &executor, const QString &sql, std::vector<SqlVariable> variables = {});

// Every row, in the order SQLite returns them.
QCoro::Task<std::vector<ResultRow>> selectRows(CustomSelect select);
// The first row, or none.
QCoro::Task<std::optional<ResultRow>> selectFirstOrNull(CustomSelect select);
// The first row; fails when there is none (for aggregates).
QCoro::Task<ResultRow> firstRowOf(CustomSelect select);

// Runs the action inside BEGIN TRANSACTION / COMMIT TRANSACTION (a savepoint sN when
// the executor is itself a transaction). Every statement of the action goes through
// the handle it receives. A failing action rolls back and its error goes on; a
// failing COMMIT rolls back and fails.
template<typename Action>
auto runInTransaction(const SqlExecutor &executor, Action action) -> std::invoke_result_t<Action, TransactionHandle &>;

// Runs a whole transaction as one request on the worker: the job gets the connection
// between BEGIN and COMMIT (or inside a savepoint when the executor is a transaction).
// For bulk writes whose statements are known up front.
template<typename T>
QCoro::Task<T> runBulkTransaction(const SqlExecutor &executor, std::function<T(SqliteConnection &)> job);

// ---- templates ----

namespace detail {
template<typename>
struct TaskValue;
template<typename T>
struct TaskValue<QCoro::Task<T>> {
    using type = T;
};

void bulkBegin(SqliteConnection &db, int depth);

template<typename T, typename Action>
QCoro::Task<T> runInTransactionImpl(const SqlExecutor &executor, Action action)
{
    std::unique_ptr<TransactionHandle> handle = co_await TransactionHandle::begin(executor);
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await action(*handle);
            result.emplace(0);
        } else {
            result.emplace(co_await action(*handle));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            co_await handle->rollback();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_await handle->commit();
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}
} // namespace detail

template<typename Action>
auto runInTransaction(const SqlExecutor &executor, Action action) -> std::invoke_result_t<Action, TransactionHandle &>
{
    using Result = typename detail::TaskValue<std::invoke_result_t<Action, TransactionHandle &>>::type;
    return detail::runInTransactionImpl<Result>(executor, std::move(action));
}

template<typename T>
QCoro::Task<T> runBulkTransaction(const SqlExecutor &executor, std::function<T(SqliteConnection &)> job)
{
    const int depth = executor.transactionId() == 0 ? 0 : executor.savepointDepth() + 1;
    return executor.runOnWorker<T>([depth, job = std::move(job)](SqliteConnection &db) -> T {
        detail::bulkBegin(db, depth);
        try {
            if constexpr (std::is_void_v<T>) {
                job(db);
                commitOrRollBack(db, depth);
            } else {
                T result = job(db);
                commitOrRollBack(db, depth);
                return result;
            }
        } catch (...) {
            rollBack(db, depth);
            throw;
        }
    });
}

} // namespace corvanta
