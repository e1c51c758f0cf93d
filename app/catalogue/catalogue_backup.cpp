#include "catalogue/catalogue_backup.h"

#include <QFile>

#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

#include "catalogue/catalogue_database.h"

namespace corvanta {
namespace {

struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

CatalogueError sqliteFailure(sqlite3 *db, const QString &context)
{
    const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    const QString text = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("memoria esaurita");
    return CatalogueError(QStringLiteral("%1: %2").arg(context, text), code);
}

void backupInto(sqlite3 *source, const QString &targetPath)
{
    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(targetPath).constData(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    DatabaseHandle target(raw);
    if (opened != SQLITE_OK)
        throw sqliteFailure(raw, QStringLiteral("copia del catalogo"));
    // A scratch file: flushed once by whoever keeps it, no journal of its own.
    sqlite3_exec(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_backup *backup = sqlite3_backup_init(raw, "main", source, "main");
    if (!backup)
        throw sqliteFailure(raw, QStringLiteral("copia del catalogo"));
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE || finished != SQLITE_OK)
        throw sqliteFailure(raw, QStringLiteral("copia del catalogo"));
}

QString notADatabase(const QString &detail = {})
{
    const QString base = QStringLiteral("Il file non è un database SQLite valido");
    return detail.isEmpty() ? base : QStringLiteral("%1 (integrity_check: %2)").arg(base, detail);
}

// The first column of every row of a statement without arguments or with one text.
QStringList firstColumn(sqlite3 *db, const char *sql, const QByteArray &argument = {})
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        throw sqliteFailure(db, QString::fromUtf8(sql));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
    if (!argument.isNull())
        sqlite3_bind_text(raw, 1, argument.constData(), int(argument.size()), SQLITE_TRANSIENT);
    QStringList out;
    for (;;) {
        const int r = sqlite3_step(raw);
        if (r == SQLITE_DONE)
            return out;
        if (r != SQLITE_ROW)
            throw sqliteFailure(db, QString::fromUtf8(sql));
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
        out << QString::fromUtf8(text ? text : "", sqlite3_column_bytes(raw, 0));
    }
}

void execute(sqlite3 *db, const QString &sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QString text = error ? QString::fromUtf8(error) : QString();
        sqlite3_free(error);
        throw CatalogueError(QStringLiteral("%1: %2").arg(sql, text), sqlite3_extended_errcode(db));
    }
}

// Names from the file are identifiers, never SQL: quoted whole, inner quotes doubled.
QString quotedIdentifier(const QString &name)
{
    QString inner = name;
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

// Table name -> its column names, as a new catalogue has them.
std::vector<std::pair<QString, QStringList>> expectedSchema()
{
    auto memory = SqliteConnection::open(QStringLiteral(":memory:"), SqliteConnection::Mode::ReadWriteCreate, 0);
    catalogueOnCreate(*memory);
    std::vector<std::pair<QString, QStringList>> out;
    const QStringList tables = firstColumn(memory->handle(),
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    for (const QString &table : tables)
        out.emplace_back(
            table, firstColumn(memory->handle(), "SELECT name FROM pragma_table_info(?) ORDER BY cid", table.toUtf8()));
    return out;
}

} // namespace

QCoro::Task<> snapshotCatalogue(const CatalogueDatabase &database, QString targetPath)
{
    // A plain request of the database itself: the worker serves it only while no
    // transaction is open.
    QCoro::Task<> copy = database.runOnWorker<void>(
        [targetPath](SqliteConnection &connection) { backupInto(connection.handle(), targetPath); });
    co_await std::move(copy);
}

bool hasSqliteHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.read(15) == QByteArrayLiteral("SQLite format 3");
}

void proveImportedCatalogue(const QString &path)
{
    if (!hasSqliteHeader(path))
        throw CatalogueError(notADatabase(), SQLITE_NOTADB);

    sqlite3 *raw = nullptr;
    const int opened = sqlite3_open_v2(
        QFile::encodeName(path).constData(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    DatabaseHandle db(raw);
    if (opened != SQLITE_OK)
        throw CatalogueError(notADatabase(raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QString()), opened);
    sqlite3_extended_result_codes(raw, 1);
    // Before the schema is first read: no writes to it behind SQLite's back, and no
    // function of ours called from the file's own schema.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

    QStringList verdict;
    try {
        verdict = firstColumn(raw, "PRAGMA integrity_check");
    } catch (const CatalogueError &error) {
        throw CatalogueError(notADatabase(QString::fromUtf8(sqlite3_errmsg(raw))), error.sqliteCode());
    }
    if (verdict != QStringList{QStringLiteral("ok")}) {
        const QString first = verdict.isEmpty() ? QString() : verdict.front().section(QLatin1Char('\n'), 0, 0);
        throw CatalogueError(notADatabase(first.isEmpty() ? QStringLiteral("?") : first), SQLITE_CORRUPT);
    }

    const QStringList version = firstColumn(raw, "PRAGMA user_version");
    const qint64 found = version.isEmpty() ? 0 : version.front().toLongLong();
    if (found != CatalogueDatabase::schemaVersion)
        throw CatalogueError(QStringLiteral("Versione del catalogo non supportata (user_version %1)").arg(found));

    for (const auto &[table, columns] : expectedSchema()) {
        const QStringList present = firstColumn(raw, "SELECT name FROM pragma_table_info(?)", table.toUtf8());
        if (present.isEmpty())
            throw CatalogueError(QStringLiteral("Il file non è un catalogo Corvanta (manca %1)").arg(table));
        for (const QString &column : columns) {
            if (!present.contains(column))
                throw CatalogueError(
                    QStringLiteral("Il file non è un catalogo Corvanta (manca %1.%2)").arg(table, column));
        }
    }

    execute(raw, QStringLiteral("BEGIN"));
    try {
        const QStringList triggers = firstColumn(raw, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
        for (const QString &name : triggers)
            execute(raw, QStringLiteral("DROP TRIGGER IF EXISTS ") + quotedIdentifier(name));
        const QStringList views = firstColumn(raw, "SELECT name FROM sqlite_master WHERE type = 'view'");
        for (const QString &name : views)
            execute(raw, QStringLiteral("DROP VIEW IF EXISTS ") + quotedIdentifier(name));
        for (const char *table : {"search_index", "search_meta", "search_changes"})
            execute(raw, QStringLiteral("DROP TABLE IF EXISTS ") + QLatin1String(table));
        execute(raw, QStringLiteral("COMMIT"));
    } catch (...) {
        sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // The live catalogue keeps SQLite's default journal; a file kept in WAL mode would
    // leave a -wal beside it after every run.
    execute(raw, QStringLiteral("PRAGMA journal_mode=DELETE"));
    if (sqlite3_close(db.release()) != SQLITE_OK)
        throw CatalogueError(QStringLiteral("chiusura del catalogo importato non riuscita"));
    if (!syncPath(path))
        throw CatalogueError(QStringLiteral("scrittura su disco non riuscita: %1").arg(path));
}

bool syncPath(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace corvanta
