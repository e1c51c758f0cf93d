/*
 * Turns conditions into SQL text with ? marks plus a list of values, and runs the statement on the
 * executor's worker. Marks and values pair up by position alone, so every step that adds text with
 * a mark adds its value at the same place in the list. whereClause appends to the list it is
 * given, which is why an update pushes its SET values before calling it. The worker lambdas own
 * their SQL and values, because the locals they came from may be gone when they run.
 */
#include "catalogue/typed_queries.h"

#include "catalogue/query.h"
#include "core/path_service.h"

namespace corvanta {
namespace {

// A quote inside the name is not doubled, so this is for table and column names, not for free
// text.
QString quoted(const QString &identifier)
{
    return QLatin1Char('"') + identifier + QLatin1Char('"');
}

QString qualified(TableKind table, const QString &column)
{
    return quoted(tableInfo(table).name) + QLatin1Char('.') + quoted(column);
}

} // namespace

QString Condition::checkedColumn(TableKind table, const QString &column)
{
    // Throws while the condition is being built, so an unknown column is reported before there is
    // a statement to run.
    if (!tableInfo(table).column(column))
        throw CatalogueError(QStringLiteral("colonna sconosciuta %1.%2").arg(tableInfo(table).name, column));
    return qualified(table, column);
}

Condition Condition::equals(TableKind table, const QString &column, SqlValue value)
{
    return Condition(table, checkedColumn(table, column) + QStringLiteral(" = ?"), {std::move(value)});
}

Condition Condition::isNotNull(TableKind table, const QString &column)
{
    return Condition(table, checkedColumn(table, column) + QStringLiteral(" IS NOT NULL"), {});
}

Condition Condition::isNull(TableKind table, const QString &column)
{
    return Condition(table, checkedColumn(table, column) + QStringLiteral(" IS NULL"), {});
}

Condition Condition::combine(const Condition &a, const Condition &b, const char *op)
{
    if (a.m_table != b.m_table)
        throw CatalogueError(QStringLiteral("condizioni su tabelle diverse"));
    SqlArgs args = a.m_args;
    // The values of b follow those of a because its marks follow in the text.
    args.insert(args.end(), b.m_args.begin(), b.m_args.end());
    // The parentheses keep an OR whole when whereClause later joins it with AND. One arg() call
    // fills all three places, so a percent sign inside the first text is not taken for a place
    // marker.
    return Condition(a.m_table, QStringLiteral("(%1 %2 %3)").arg(a.m_sql, QLatin1String(op), b.m_sql), std::move(args));
}

Condition whereVolumeId(qint64 volumeId)
{
    return Condition::equals(TableKind::Volumes, QStringLiteral("id"), volumeId);
}

Condition whereVolumeIdOf(const Volume &volume)
{
    return whereVolumeId(volume.id);
}

Condition volumeIdIs(qint64 volumeId)
{
    return whereVolumeId(volumeId);
}

Condition serialIs(const QString &serial)
{
    return Condition::equals(TableKind::Volumes, QStringLiteral("serial_number"), serial);
}

Condition legacyRootWithoutSerial(const QString &mountRoot)
{
    const QString serial = QStringLiteral("serial_number");
    // SQL's = is never true for NULL, so a null serial needs its own IS NULL test. The result
    // reads (root_path = ? AND (serial_number IS NULL OR serial_number = ?)), with the root as the
    // first value and the empty serial as the second.
    return Condition::equals(TableKind::Volumes, QStringLiteral("root_path"), withTrailingSlash(mountRoot))
        && (Condition::isNull(TableKind::Volumes, serial) || Condition::equals(TableKind::Volumes, serial, QString()));
}

Condition plainVolumeCondition()
{
    return Condition::equals(TableKind::Volumes, QStringLiteral("is_backup"), false)
        && Condition::equals(TableKind::Volumes, QStringLiteral("ignored"), false);
}

Condition filesIdEquals(qint64 fileId)
{
    return Condition::equals(TableKind::Files, QStringLiteral("id"), fileId);
}

Condition tagsFileIdEquals(qint64 fileId)
{
    return Condition::equals(TableKind::Tags, QStringLiteral("file_id"), fileId);
}

Condition copiesIdEquals(qint64 copyId)
{
    return Condition::equals(TableKind::Copies, QStringLiteral("id"), copyId);
}

namespace detail {

QString whereClause(TableKind table, const std::vector<Condition> &conditions, SqlArgs &args)
{
    // No conditions means no WHERE at all: the statement then covers the whole table.
    if (conditions.empty())
        return {};
    QStringList parts;
    for (const Condition &c : conditions) {
        if (c.table() != table)
            throw CatalogueError(QStringLiteral("condizione su un'altra tabella"));
        parts.append(c.sql());
        args.insert(args.end(), c.args().begin(), c.args().end());
    }
    return QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
}

// Not a coroutine itself: the SQL is built at the call, so a condition on another table throws
// there and not when the returned task is awaited.
QCoro::Task<std::vector<ResultRow>> typedSelect(
    const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions, bool firstOnly)
{
    SqlArgs args;
    const TableInfo &info = tableInfo(table);
    QString sql = QStringLiteral("SELECT %1 FROM %2").arg(info.quotedColumnList(), quoted(info.name))
        + whereClause(table, conditions, args);
    if (firstOnly)
        sql += QStringLiteral(" LIMIT 1");
    return executor->runOnWorker<std::vector<ResultRow>>(
        [sql, args = std::move(args)](SqliteConnection &db) { return db.select(sql, args); });
}

QCoro::Task<int> typedDelete(const SqlExecutor *executor, TableKind table, std::vector<Condition> conditions)
{
    SqlArgs args;
    const QString sql
        = QStringLiteral("DELETE FROM %1").arg(quoted(tableInfo(table).name)) + whereClause(table, conditions, args);
    return executor->runOnWorker<int>(
        [sql, args = std::move(args)](SqliteConnection &db) { return db.execute(sql, args).changes; });
}

QCoro::Task<int> typedUpdateVolumes(
    const SqlExecutor *executor, std::vector<Condition> conditions, VolumesCompanion companion)
{
    requireValidVolumesCompanion(companion, false);
    const auto columns = companion.toColumns();
    // An UPDATE with an empty SET list is not valid SQL, so a companion without columns ends here
    // with 0 changed rows, after it has been validated.
    if (columns.empty())
        co_return 0;
    SqlArgs args;
    QStringList sets;
    for (const auto &[column, value] : columns) {
        // SQLite takes only the bare column name in SET, hence quoted() and not qualified().
        sets.append(quoted(column) + QStringLiteral(" = ?"));
        args.push_back(value);
    }
    // Setting `ignored` to true on volume 7 gives SET "ignored" = ? WHERE "volumes"."id" = ? with
    // the values true, 7: the SET value is already in args when whereClause adds the id.
    const QString sql = QStringLiteral("UPDATE \"volumes\" SET ") + sets.join(QStringLiteral(", "))
        + whereClause(TableKind::Volumes, conditions, args);
    // The task is made in its own statement: GCC 12 destroys lambda temporaries of a
    // co_await expression twice.
    QCoro::Task<int> task = executor->runOnWorker<int>(
        [sql, args = std::move(args)](SqliteConnection &db) { return db.execute(sql, args).changes; });
    co_return co_await std::move(task);
}

} // namespace detail

QCoro::Task<qint64> insertVolume(const SqlExecutor &executor, VolumesCompanion companion)
{
    requireValidVolumesCompanion(companion, true);
    const auto columns = companion.toColumns();
    SqlArgs args;
    QString sql;
    // SQLite accepts no empty column list, so a row made of defaults needs its own form.
    if (columns.empty()) {
        sql = QStringLiteral("INSERT INTO \"volumes\" DEFAULT VALUES");
    } else {
        QStringList names;
        QStringList marks;
        // Names, marks and values grow in the same pass, which keeps the n-th value under the n-th
        // name.
        for (const auto &[column, value] : columns) {
            names.append(quoted(column));
            marks.append(QStringLiteral("?"));
            args.push_back(value);
        }
        sql = QStringLiteral("INSERT INTO \"volumes\" (%1) VALUES (%2)")
                  .arg(names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    }
    QCoro::Task<qint64> task = executor.runOnWorker<qint64>(
        [sql, args = std::move(args)](SqliteConnection &db) { return db.execute(sql, args).lastInsertId; });
    co_return co_await std::move(task);
}

} // namespace corvanta
