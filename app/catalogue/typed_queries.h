/*
 * Builds SELECT, UPDATE and DELETE statements in steps: selectFrom, updateTable or deleteFrom
 * makes a statement object, addCondition collects conditions, and a last call hands them to
 * detail, which writes the SQL and runs it through the executor. Collected conditions are joined
 * with AND; with none, the statement covers the whole table. Selected rows come back as the Record
 * type of the table class. Statements keep only a pointer to the executor, so it has to outlive
 * them and their running tasks.
 */
#pragma once

#include <QString>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/catalogue_tables.h"
#include "catalogue/row_records.h"
#include "catalogue/sql_value.h"

namespace corvanta {

// A where-condition of a typed statement over one table: equality of a column with a
// value, "is not null", and conjunctions (and the one disjunction a condition below
// needs). Column names come only from the table's own definitions.
class Condition {
public:
    // Throws CatalogueError when the table has no such column. A NULL value would match no row,
    // since SQL's = is never true for NULL; isNull is the test for that.
    static Condition equals(TableKind table, const QString &column, SqlValue value);
    static Condition isNotNull(TableKind table, const QString &column);
    static Condition isNull(TableKind table, const QString &column);

    // Being overloaded, && and || evaluate both sides, without the short circuit of the built-in
    // operators. Conditions on different tables throw.
    friend Condition operator&&(const Condition &a, const Condition &b) { return combine(a, b, "AND"); }
    friend Condition operator||(const Condition &a, const Condition &b) { return combine(a, b, "OR"); }

    TableKind table() const { return m_table; }
    const QString &sql() const { return m_sql; }
    const SqlArgs &args() const { return m_args; }

private:
    Condition(TableKind table, QString sql, SqlArgs args)
        : m_table(table)
        , m_sql(std::move(sql))
        , m_args(std::move(args))
    { }
    // `op` goes into the SQL as it stands, so it has to be a keyword literal.
    static Condition combine(const Condition &a, const Condition &b, const char *op);
    static QString checkedColumn(TableKind table, const QString &column);

    TableKind m_table;
    // Holds one ? for each entry of m_args, in the same order.
    QString m_sql;
    SqlArgs m_args;
};

// Conditions the system uses.
Condition whereVolumeId(qint64 volumeId);
Condition whereVolumeIdOf(const Volume &volume);
Condition volumeIdIs(qint64 volumeId);
Condition serialIs(const QString &serial);
// root_path equals withTrailingSlash(mount root) and the serial is null or empty.
Condition legacyRootWithoutSerial(const QString &mountRoot);
// Neither a backup disk nor ignored.
Condition plainVolumeCondition();
Condition filesIdEquals(qint64 fileId);
Condition tagsFileIdEquals(qint64 fileId);
Condition copiesIdEquals(qint64 copyId);

namespace detail {
// Appends to `args` and returns the clause with its leading space, or an empty text. Push values
// whose marks stand earlier in the statement before calling it.
QString whereClause(TableKind table, const std::vector<Condition> &conditions, SqlArgs &args);
QCoro::Task<std::vector<ResultRow>> typedSelect(
    const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions, bool firstOnly);
QCoro::Task<int> typedDelete(const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions);
QCoro::Task<int> typedUpdateVolumes(
    const SqlExecutor *executor, std::vector<Condition> conditions, VolumesCompanion companion);

// Picks the converter at compile time. A type not named in a branch falls through to rowToVolume,
// so a new record type needs its own branch before the last one.
template<typename Record>
Record mapRecord(const ResultRow &row)
{
    if constexpr (std::is_same_v<Record, MappedFile>)
        return rowToMappedFile(row);
    else if constexpr (std::is_same_v<Record, FileTag>)
        return rowToFileTag(row);
    else if constexpr (std::is_same_v<Record, FileCopy>)
        return rowToFileCopy(row);
    else
        return rowToVolume(row);
}

// A coroutine, so it takes the conditions by value into its own frame: a reference into the
// statement that started it could dangle while the worker runs.
template<typename Record>
QCoro::Task<std::vector<Record>> selectRecords(
    const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions)
{
    const std::vector<ResultRow> rows = co_await typedSelect(executor, table, std::move(conditions), false);
    std::vector<Record> out;
    out.reserve(rows.size());
    for (const ResultRow &row : rows)
        out.push_back(mapRecord<Record>(row));
    co_return out;
}

// LIMIT 1 comes without an ORDER BY: when several rows match, the result is whichever SQLite
// reaches first. No match gives nullopt.
template<typename Record>
QCoro::Task<std::optional<Record>> selectFirstRecord(
    const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions)
{
    const std::vector<ResultRow> rows = co_await typedSelect(executor, table, std::move(conditions), true);
    if (rows.empty())
        co_return std::nullopt;
    co_return mapRecord<Record>(rows.front());
}
} // namespace detail

// selectFrom(executor, table).addCondition(...).selectAllRows()
template<typename Table>
class SelectStatement {
public:
    using Record = typename Table::Record;
    SelectStatement(const SqlExecutor &executor, const Table &table)
        : m_executor(&executor)
        , m_table(table.info().kind)
    { }

    // Returns this same object for chaining. Straight after selectFrom(...) it is a temporary, so
    // the reference must not be kept beyond that expression.
    SelectStatement &addCondition(Condition condition)
    {
        m_conditions.push_back(std::move(condition));
        return *this;
    }
    // Every matching row in the table's natural order.
    QCoro::Task<std::vector<Record>> selectAllRows() const
    {
        // Hands over a copy of the conditions, so the statement may be gone before the task ends,
        // or be run again.
        return detail::selectRecords<Record>(m_executor, m_table, m_conditions);
    }
    QCoro::Task<std::optional<Record>> selectFirstRecordOrNull() const
    {
        return detail::selectFirstRecord<Record>(m_executor, m_table, m_conditions);
    }

private:
    const SqlExecutor *m_executor;
    TableKind m_table;
    std::vector<Condition> m_conditions;
};

template<typename Table>
SelectStatement<Table> selectFrom(const SqlExecutor &executor, const Table &table)
{
    return SelectStatement<Table>(executor, table);
}

// updateTable(executor, db.volumes()).addCondition(...).updateRows(companion)
class VolumesUpdateStatement {
public:
    // The table is taken for its type alone: the UPDATE text names volumes itself.
    VolumesUpdateStatement(const SqlExecutor &executor, const VolumesTable &)
        : m_executor(&executor)
    { }
    VolumesUpdateStatement &addCondition(Condition condition)
    {
        m_conditions.push_back(std::move(condition));
        return *this;
    }
    // Validates, then sets exactly the given columns; 0 and no statement when none is given.
    QCoro::Task<int> updateRows(VolumesCompanion companion) const
    {
        return detail::typedUpdateVolumes(m_executor, m_conditions, std::move(companion));
    }

private:
    const SqlExecutor *m_executor;
    std::vector<Condition> m_conditions;
};

inline VolumesUpdateStatement updateTable(const SqlExecutor &executor, const VolumesTable &table)
{
    return VolumesUpdateStatement(executor, table);
}

// deleteFrom(executor, table).addCondition(...).deleteRows()
class DeleteStatement {
public:
    // Takes any CatalogueTable: a delete maps no rows, so it needs no Record type and no template.
    DeleteStatement(const SqlExecutor &executor, const CatalogueTable &table)
        : m_executor(&executor)
        , m_table(table.info().kind)
    { }
    DeleteStatement &addCondition(Condition condition)
    {
        m_conditions.push_back(std::move(condition));
        return *this;
    }
    // Gives the number of rows deleted; without a condition that is every row of the table.
    QCoro::Task<int> deleteRows() const { return detail::typedDelete(m_executor, m_table, m_conditions); }

private:
    const SqlExecutor *m_executor;
    TableKind m_table;
    std::vector<Condition> m_conditions;
};

inline DeleteStatement deleteFrom(const SqlExecutor &executor, const CatalogueTable &table)
{
    return DeleteStatement(executor, table);
}

// Inserts the given columns (DEFAULT VALUES when none) after validation; the new id.
QCoro::Task<qint64> insertVolume(const SqlExecutor &executor, VolumesCompanion companion);

} // namespace corvanta
