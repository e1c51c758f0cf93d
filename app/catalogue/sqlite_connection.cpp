/*
 * Wraps an SQLite handle so that SQL text with arguments goes in and rows or change counts come
 * out. The connection compiles each text once and caches the statement. A run then binds the
 * arguments, steps to the end and resets the statement, even when something throws. Rows can be
 * collected whole, passed on one by one as copies, or read in place through a cursor. Statements
 * refer back to their connection for errors, so they must not be run after it is gone.
 */
#include "catalogue/sqlite_connection.h"

#include <QFile>

#include <sqlite3.h>

#include "catalogue/text_fold.h"

namespace corvanta {
namespace {

// On reaching this many statements the cache is emptied whole, rather than dropping the oldest
// entry.
constexpr int kCacheLimit = 200;

// Gives the part of a path before its last slash: "a/b/c.txt" gives "a/b". A NULL, a bare name and
// a path such as "/x", whose only slash comes first, all give an empty text.
void dirFunction(sqlite3_context *context, int argc, sqlite3_value **argv)
{
    if (argc != 1) {
        sqlite3_result_error(context, "dir() takes one argument", -1);
        return;
    }
    // The type is asked before the text is fetched, since fetching may convert the value and leave
    // its type undefined.
    const int type = sqlite3_value_type(argv[0]);
    if (type == SQLITE_NULL) {
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
        return;
    }
    if (type != SQLITE_TEXT) {
        sqlite3_result_error(context, "dir() expects a text argument", -1);
        return;
    }
    const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const int length = sqlite3_value_bytes(argv[0]);
    // Stored paths use "/" only; a backslash is an ordinary name character of computer
    // copies. ASCII, so byte positions decide as character positions would.
    int last = -1;
    for (int i = 0; i < length; ++i) {
        if (text[i] == '/')
            last = i;
    }
    if (last < 1) {
        sqlite3_result_text(context, "", 0, SQLITE_STATIC);
        return;
    }
    // SQLite must copy the bytes here, because they belong to the argument and may vanish after
    // the call. The empty literals above live forever and need no copy.
    sqlite3_result_text(context, text, last, SQLITE_TRANSIENT);
}

// The stored type of this very row decides, not the column's declaration, so one column may give
// integers in some rows and text in others.
SqlValue columnValue(sqlite3_stmt *statement, int i)
{
    switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER:
        return SqlValue(qint64(sqlite3_column_int64(statement, i)));
    case SQLITE_FLOAT:
        return SqlValue(sqlite3_column_double(statement, i));
    case SQLITE_TEXT: {
        // Text first, then its byte count: the count refers to the form the last fetch produced.
        // An explicit length also keeps text with embedded zero bytes whole.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, i));
        return SqlValue(QString::fromUtf8(text, sqlite3_column_bytes(statement, i)));
    }
    case SQLITE_BLOB: {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, i));
        return SqlValue(QByteArray(data, sqlite3_column_bytes(statement, i)));
    }
    default:
        return SqlValue();
    }
}

// Leaves a statement reusable and its read lock released, whatever happened.
struct ResetGuard {
    sqlite3_stmt *statement;
    ~ResetGuard()
    {
        // The reset code is ignored, as it merely repeats the error of the last step, which the
        // caller has already thrown.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

} // namespace

PreparedStatement::PreparedStatement(SqliteConnection &connection, sqlite3_stmt *statement)
    : m_connection(connection)
    , m_statement(statement)
{
    // The names are read once and shared by all rows of the statement, so a row costs one pointer
    // instead of a list of strings.
    QStringList names;
    const int count = sqlite3_column_count(statement);
    for (int i = 0; i < count; ++i)
        names.append(QString::fromUtf8(sqlite3_column_name(statement, i)));
    m_columns = std::make_shared<const QStringList>(std::move(names));
}

PreparedStatement::~PreparedStatement()
{
    sqlite3_finalize(m_statement);
}

void PreparedStatement::bind(const SqlArgs &args)
{
    const int expected = sqlite3_bind_parameter_count(m_statement);
    // Checked up front because SQLite treats an unbound placeholder as NULL: two arguments for
    // three placeholders would otherwise run with a silent NULL.
    if (int(args.size()) != expected)
        throw CatalogueError(QStringLiteral("%1 argomenti per %2 segnaposto").arg(args.size()).arg(expected));
    for (int i = 0; i < expected; ++i) {
        const SqlValue &v = args[size_t(i)];
        int rc = SQLITE_OK;
        if (v.isNull()) {
            // SQLite numbers placeholders from 1 and the arguments count from 0, hence the i + 1
            // in each bind.
            rc = sqlite3_bind_null(m_statement, i + 1);
        } else if (v.isInteger()) {
            rc = sqlite3_bind_int64(m_statement, i + 1, v.integer());
        } else if (v.isReal()) {
            rc = sqlite3_bind_double(m_statement, i + 1, v.real());
        } else if (v.isText()) {
            // This buffer dies at the end of the branch, before the statement is stepped, so
            // SQLite is told to take its own copy.
            const QByteArray utf8 = v.text().toUtf8();
            rc = sqlite3_bind_text(m_statement, i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else {
            const QByteArray &bytes = v.blob();
            rc = sqlite3_bind_blob(m_statement, i + 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            throw m_connection.lastError();
    }
}

ExecResult PreparedStatement::run(const SqlArgs &args)
{
    // Set up before bind, so a failed bind also leaves no half-bound arguments for the next user
    // of the cached statement. On an error the exception is built before the guard resets, so it
    // carries the right message.
    ResetGuard guard{m_statement};
    bind(args);
    int rc;
    // Rows are stepped over and dropped: a statement that returns some has to reach its end to be
    // complete.
    while ((rc = sqlite3_step(m_statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        throw m_connection.lastError();
    sqlite3 *db = m_connection.handle();
    // Both numbers belong to the connection, not the statement. After something other than an
    // insert, update or delete they still show the values of an earlier one.
    return {sqlite3_changes(db), qint64(sqlite3_last_insert_rowid(db))};
}

// Steps every row of a bound statement, handing over its values in select order.
template<typename Take>
static int stepValues(sqlite3_stmt *statement, int count, Take take)
{
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<SqlValue> values;
        values.reserve(size_t(count));
        for (int i = 0; i < count; ++i)
            values.push_back(columnValue(statement, i));
        take(std::move(values));
    }
    // SQLITE_DONE after the last row, otherwise an error code. The callers do the throwing, since
    // they hold the connection with the message.
    return rc;
}

std::vector<ResultRow> PreparedStatement::query(const SqlArgs &args)
{
    ResetGuard guard{m_statement};
    bind(args);
    std::vector<ResultRow> rows;
    const int rc = stepValues(m_statement, int(m_columns->size()),
        [&](std::vector<SqlValue> &&values) { rows.emplace_back(m_columns, std::move(values)); });
    if (rc != SQLITE_DONE)
        throw m_connection.lastError();
    return rows;
}

void PreparedStatement::forEach(const SqlArgs &args, const std::function<void(const ResultRow &)> &visitor)
{
    // The visitor must not run the same SQL text on this connection. The cache would hand it this
    // very statement, and its guard would reset the loop in progress. An exception from the
    // visitor ends the loop and passes through the guard.
    ResetGuard guard{m_statement};
    bind(args);
    const int rc = stepValues(m_statement, int(m_columns->size()),
        [&](std::vector<SqlValue> &&values) { visitor(ResultRow(m_columns, std::move(values))); });
    if (rc != SQLITE_DONE)
        throw m_connection.lastError();
}

void PreparedStatement::visit(const SqlArgs &args, const std::function<void(const RowCursor &)> &visitor)
{
    ResetGuard guard{m_statement};
    bind(args);
    // One cursor serves the whole loop, because it holds nothing but the statement and reads
    // whichever row is current.
    const RowCursor cursor(m_statement);
    int rc;
    while ((rc = sqlite3_step(m_statement)) == SQLITE_ROW)
        visitor(cursor);
    if (rc != SQLITE_DONE)
        throw m_connection.lastError();
}

bool RowCursor::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

bool RowCursor::isInteger(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_INTEGER;
}

bool RowCursor::isText(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_TEXT;
}

SqlValue RowCursor::value(int column) const
{
    return columnValue(m_statement, column);
}

bool RowCursor::isReal(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_FLOAT;
}

qint64 RowCursor::integer(int column) const
{
    // SQLite converts other types silently: NULL and text without leading digits give 0. Ask
    // isInteger first where that matters.
    return sqlite3_column_int64(m_statement, column);
}

double RowCursor::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

// The view points into SQLite's memory and is good until the next step or a conversion of the same
// column. Test the type before calling this, as reading a number as text may convert it.
std::string_view RowCursor::text(int column) const
{
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return data ? std::string_view(data, size_t(sqlite3_column_bytes(m_statement, column))) : std::string_view();
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString &path, Mode mode, int busyTimeoutMs)
{
    const int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3 *db = nullptr;
    // Without SQLite's own mutex the handle must not be used by two threads at once.
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Wrapped before the result is checked: a failed open usually still yields a handle, which has
    // to be closed and which holds the error message. A null handle means SQLite had no memory for
    // one.
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, path));
    if (rc != SQLITE_OK) {
        if (!db)
            throw CatalogueError(QStringLiteral("memoria esaurita aprendo %1").arg(path), rc);
        throw connection->lastError();
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    registerDirFunction(db);
    registerFoldFunction(db);
    return connection;
}

SqliteConnection::~SqliteConnection()
{
    // Finalizes the cached statements before the close. If someone still holds one,
    // sqlite3_close_v2 puts off freeing the handle until that statement is finalized.
    m_cache.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
}

CatalogueError SqliteConnection::lastError(const QString &context) const
{
    // Reads the handle's latest state, so it must be called before another SQLite call replaces
    // the error.
    const int code = m_db ? sqlite3_extended_errcode(m_db) : SQLITE_NOMEM;
    QString message = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("out of memory");
    if (!context.isEmpty())
        message = context + QStringLiteral(": ") + message;
    return CatalogueError(message, code);
}

std::shared_ptr<PreparedStatement> SqliteConnection::prepare(const QString &sql)
{
    // The exact text is the key, so values belong in placeholders: pasted into the SQL they would
    // compile and cache a new statement for each value.
    if (auto it = m_cache.constFind(sql); it != m_cache.constEnd())
        return *it;
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt *statement = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v3(m_db, utf8.constData(), int(utf8.size()), SQLITE_PREPARE_PERSISTENT, &statement, &tail)
        != SQLITE_OK)
        throw lastError();
    // Text holding just spaces or comments compiles without an error but yields no statement.
    if (!statement)
        throw CatalogueError(QStringLiteral("istruzione vuota"));
    // Only semicolons and blanks may follow: "SELECT 1; " passes, while "SELECT 1; SELECT 2" is
    // refused, and so is a comment after the semicolon.
    for (; tail && *tail; ++tail) {
        if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
            // Nothing owns the statement yet, so it is finalized by hand before the throw.
            sqlite3_finalize(statement);
            throw CatalogueError(QStringLiteral("più di un'istruzione SQL nel testo"));
        }
    }
    // Holders of a dropped statement keep it alive through their own reference.
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    auto prepared = std::shared_ptr<PreparedStatement>(new PreparedStatement(*this, statement));
    m_cache.insert(sql, prepared);
    return prepared;
}

ExecResult SqliteConnection::execute(const QString &sql, const SqlArgs &args)
{
    return prepare(sql)->run(args);
}

std::vector<ResultRow> SqliteConnection::select(const QString &sql, const SqlArgs &args)
{
    return prepare(sql)->query(args);
}

bool SqliteConnection::autocommit() const
{
    return sqlite3_get_autocommit(m_db) != 0;
}

void registerDirFunction(sqlite3 *db)
{
    // Direct-only means that the function works in plain statements but not inside triggers, views
    // or other parts of the schema.
    const int rc = sqlite3_create_function_v2(
        db, "dir", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, dirFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw CatalogueError(
            QStringLiteral("registrazione di dir() fallita: ") + QString::fromUtf8(sqlite3_errmsg(db)), rc);
}

std::unique_ptr<SqliteConnection> openReadOnlyCatalogue(const QString &path)
{
    // Read-only mode does not create the file, so a missing catalogue throws instead of yielding
    // an empty one.
    return SqliteConnection::open(path, SqliteConnection::Mode::ReadOnly, kCatalogueBusyTimeoutMs);
}

} // namespace corvanta
