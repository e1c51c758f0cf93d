#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "catalogue/sql_value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvanta {

// What a statement that returns no rows reports.
struct ExecResult {
    int changes = 0;
    qint64 lastInsertId = 0;
};

class SqliteConnection;

// The current row of a statement being stepped, read in place without copies: for
// loops that turn many rows straight into another form. Valid only inside the visit.
class RowCursor final {
public:
    explicit RowCursor(sqlite3_stmt *statement)
        : m_statement(statement)
    { }
    bool isNull(int column) const;
    bool isInteger(int column) const;
    bool isText(int column) const;
    bool isReal(int column) const;
    qint64 integer(int column) const;
    double real(int column) const;
    // The column as UTF-8 as stored (not checked); empty for NULL.
    std::string_view text(int column) const;
    // The column as a row value would hold it, for the few rows read in full.
    SqlValue value(int column) const;

private:
    sqlite3_stmt *m_statement;
};

// One compiled statement, kept by its connection and reused: bind, step, reset.
class PreparedStatement final {
public:
    ~PreparedStatement();
    Q_DISABLE_COPY_MOVE(PreparedStatement)

    ExecResult run(const SqlArgs &args = {});
    std::vector<ResultRow> query(const SqlArgs &args = {});
    // Steps every row, handing each to the visitor; the columns in select order.
    void visit(const SqlArgs &args, const std::function<void(const RowCursor &)> &visitor);
    // Steps every row as a ResultRow, one at a time, so a large answer is never held whole.
    void forEach(const SqlArgs &args, const std::function<void(const ResultRow &)> &visitor);

private:
    friend class SqliteConnection;
    PreparedStatement(SqliteConnection &connection, sqlite3_stmt *statement);
    void bind(const SqlArgs &args);

    SqliteConnection &m_connection;
    sqlite3_stmt *m_statement;
    std::shared_ptr<const QStringList> m_columns;
};

// A thin owner of one SQLite handle. Used only on the thread that opened it (the
// catalogue worker, the duplicate search's own worker, benchmarks). Every failure
// throws CatalogueError with SQLite's message.
class SqliteConnection final {
public:
    enum class Mode {
        ReadWriteCreate,
        ReadOnly
    };

    // Opens the file, sets the busy timeout and registers dir() and fold().
    static std::unique_ptr<SqliteConnection> open(const QString &path, Mode mode, int busyTimeoutMs);
    ~SqliteConnection();
    Q_DISABLE_COPY_MOVE(SqliteConnection)

    // Runs one statement (a second statement in the text is refused).
    ExecResult execute(const QString &sql, const SqlArgs &args = {});
    std::vector<ResultRow> select(const QString &sql, const SqlArgs &args = {});
    // The cached compiled form of a statement, for loops that run it many times.
    std::shared_ptr<PreparedStatement> prepare(const QString &sql);

    // True when no transaction is open (SQLite's autocommit mode).
    bool autocommit() const;
    sqlite3 *handle() const { return m_db; }
    QString path() const { return m_path; }

    // The error of the last failed call on this handle, as thrown.
    CatalogueError lastError(const QString &context = {}) const;

private:
    SqliteConnection(sqlite3 *db, QString path)
        : m_db(db)
        , m_path(std::move(path))
    { }

    sqlite3 *m_db;
    QString m_path;
    QHash<QString, std::shared_ptr<PreparedStatement>> m_cache;
};

// Registers the scalar function dir(path) on a connection: UTF-8, direct-only, not
// deterministic. Throws when SQLite refuses it.
void registerDirFunction(sqlite3 *db);

// A read-only connection to a catalogue file for a job on its own worker: busy timeout
// and dir() as on the main connection.
std::unique_ptr<SqliteConnection> openReadOnlyCatalogue(const QString &path);

// The busy timeout of every catalogue connection.
constexpr int kCatalogueBusyTimeoutMs = 10'000;

} // namespace corvanta
