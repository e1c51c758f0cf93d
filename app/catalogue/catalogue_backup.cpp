/*
 * Moves a whole catalogue out of the program and back in as an SQLite file. Going out,
 * snapshotCatalogue() has the database worker run an online backup into a target path. Coming in,
 * CatalogueEntrySink takes the entry chunk by chunk, judges its 100-byte header before passing
 * anything on and holds it to the size it declares; finish() must follow the last chunk.
 * rebuildImportedCatalogue() then attaches such a file read-only and copies its rows into a fresh
 * database with the program's own tables. A refusal carries a CatalogueImportError whose kind
 * tells the cause, while rows left out are counted in a CatalogueImportReport.
 */
#include "catalogue/catalogue_backup.h"

#include <QFile>

#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <unistd.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "core/format_bytes.h"

namespace corvanta {
namespace {

// The _v2 close accepts a connection that still has statements or backups: it lingers until the
// last of them is gone, where sqlite3_close() would refuse.
struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, DatabaseCloser>;

// Must be called before another SQLite call on the same connection, because the code and the text
// are those of its latest failure. A null handle means SQLite could not even allocate the
// connection, so that case is reported as out of memory.
CatalogueError sqliteFailure(sqlite3 *db, const QString &context)
{
    const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
    const QString text = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("memoria esaurita");
    return CatalogueError(QStringLiteral("%1: %2").arg(context, text), code);
}

void backupInto(sqlite3 *source, const QString &targetPath)
{
    sqlite3 *raw = nullptr;
    // SQLite hands back a connection even when opening fails, unless memory ran out. It goes into
    // the handle before the result is checked, so the throw below can still read its error text
    // and the unwinding closes it. NOMUTEX suits a connection that never leaves this function's
    // thread.
    const int opened = sqlite3_open_v2(QFile::encodeName(targetPath).constData(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    DatabaseHandle target(raw);
    if (opened != SQLITE_OK)
        throw sqliteFailure(raw, QStringLiteral("copia del catalogo"));
    // A scratch file: flushed once by whoever keeps it, no journal of its own.
    sqlite3_exec(raw, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    // The backup API records its errors on the destination connection, which is why the failures
    // here are read from raw and not from source.
    sqlite3_backup *backup = sqlite3_backup_init(raw, "main", source, "main");
    if (!backup)
        throw sqliteFailure(raw, QStringLiteral("copia del catalogo"));
    // A page count of -1 copies all remaining pages in one call, so the source cannot change
    // between two steps.
    const int stepped = sqlite3_backup_step(backup, -1);
    // Finishing comes before the check because it frees the backup object on failure too. Both
    // results are needed: a step stopped by a busy or locked database is not reported again by
    // finish.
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
    // Finalizes the statement on each way out, the throws in the loop included.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> statement(raw, sqlite3_finalize);
    // A null array means no argument; an empty but non-null one is still bound, as empty text.
    if (!argument.isNull())
        sqlite3_bind_text(raw, 1, argument.constData(), int(argument.size()), SQLITE_TRANSIENT);
    QStringList out;
    for (;;) {
        const int r = sqlite3_step(raw);
        if (r == SQLITE_DONE)
            return out;
        if (r != SQLITE_ROW)
            throw sqliteFailure(db, QString::fromUtf8(sql));
        // The text is fetched before its length, since this call may convert the value to UTF-8
        // and the byte count must be that of the converted form. An SQL NULL gives a null pointer
        // and becomes an empty string, so callers cannot tell NULL from empty text.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(raw, 0));
        out << QString::fromUtf8(text ? text : "", sqlite3_column_bytes(raw, 0));
    }
}

// Runs SQL that returns nothing of interest, through the C API directly. The message is allocated
// by SQLite, so it is copied into a QString and freed before the throw.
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
    // A column called a"b becomes "a""b", which SQLite reads back as the one name.
    inner.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

qint64 singleInteger(sqlite3 *db, const QString &sql)
{
    const QStringList values = firstColumn(db, sql.toUtf8().constData());
    return values.isEmpty() ? 0 : values.front().toLongLong();
}

[[noreturn]] void refuse(CatalogueImportFailure kind, const QString &message, int code = 0)
{
    throw CatalogueImportError(kind, message, code);
}

// The rows of a table the catalogue takes: text bounded where a bound holds.
QString rowFilter(const QString &table)
{
    // length() of a text counts characters, while the bounds are in bytes: "è" is 1 character but
    // 2 bytes in UTF-8. The cast to BLOB makes length() count bytes. The clause begins with a
    // space because it is appended straight after the table name, and a table without bounds gets
    // an empty string.
    if (table == QLatin1String("files"))
        return QStringLiteral(" WHERE length(CAST(name AS BLOB)) <= %1 AND (description IS NULL OR "
                              "length(CAST(description AS BLOB)) <= %2)")
            .arg(kMaxNameBytes)
            .arg(kMaxDescriptionBytes);
    if (table == QLatin1String("tags") || table == QLatin1String("tag_dictionary"))
        return QStringLiteral(" WHERE length(CAST(tag AS BLOB)) <= %1").arg(kMaxTagBytes);
    return {};
}

// The imported file as SQLite reads it without ever writing or locking it.
QString immutableUri(const QString &path)
{
    QByteArray encoded;
    for (const char c : QFile::encodeName(path)) {
        // Plain char may be signed; without the cast, bytes of accented letters would be negative
        // and their hex form wrong.
        const auto u = static_cast<unsigned char>(c);
        // Anything outside this set is percent-encoded, because a "?" or "#" in a file name would
        // end the path part of the URI and a "%" would start an escape. For example "/tmp/a b?.db"
        // becomes "file:/tmp/a%20b%3f.db?mode=ro&immutable=1".
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '/' || c == '.'
            || c == '-' || c == '_')
            encoded += c;
        else
            encoded += '%' + QByteArray::number(u, 16).rightJustified(2, '0');
    }
    return QStringLiteral("file:") + QString::fromLatin1(encoded) + QStringLiteral("?mode=ro&immutable=1");
}

// One table's layout. The two lists run in parallel: nullDefaults[i] belongs to columns[i].
struct TableColumns {
    QString table;
    QStringList columns;
    // The value a column takes for a NULL it may not hold: its default (our own
    // schema's SQL), empty for a column that holds NULL or has no default.
    QStringList nullDefaults;
};

// The program's own tables, in creation order, with their columns.
std::vector<TableColumns> ownTables(sqlite3 *db)
{
    std::vector<TableColumns> out;
    const QStringList tables = firstColumn(
        db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    for (const QString &table : tables) {
        const QByteArray name = table.toUtf8();
        // Both queries sort by cid, which keeps names and defaults at the same index. The default
        // is SQL text, not a value: a column declared DEFAULT 'local' yields 'local' with its
        // quotes, ready to be put into a statement, and DEFAULT '' yields two quotes, which is not
        // the empty string that stands for no default.
        out.push_back({table, firstColumn(db, "SELECT name FROM pragma_table_info(?, 'main') ORDER BY cid", name),
            firstColumn(db,
                "SELECT CASE WHEN \"notnull\" AND dflt_value IS NOT NULL THEN dflt_value ELSE '' END "
                "FROM pragma_table_info(?, 'main') ORDER BY cid",
                name)});
    }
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

namespace {

constexpr qint64 kHeaderBytes = 100;
// The explicit NUL belongs to the signature, making it 16 bytes long.
const QByteArray kSqliteMagic = QByteArrayLiteral("SQLite format 3\0");

// SQLite stores header integers big-endian. The quint8 step prevents sign extension of bytes above
// 127; bytes 00 00 01 02 give 258.
quint32 bigEndian32(const char *p)
{
    return (quint32(quint8(p[0])) << 24) | (quint32(quint8(p[1])) << 16) | (quint32(quint8(p[2])) << 8)
        | quint32(quint8(p[3]));
}

} // namespace

// The target is kept by reference and never opened here: it must already be open for writing and
// must outlive the sink. The sink opens itself, so it can be written to at once.
CatalogueEntrySink::CatalogueEntrySink(QIODevice &target, qint64 sizeCap, qint64 spaceBytes)
    : m_target(target)
    , m_sizeCap(sizeCap)
    , m_spaceBytes(spaceBytes)
{
    open(QIODevice::WriteOnly);
}

// Returns -1, the failure value of a write, so writeData() can return the call directly. The
// refusal stays: later writes and finish() fail on it without replacing it.
qint64 CatalogueEntrySink::refuseWith(CatalogueImportFailure kind, const QString &message)
{
    m_refusal.emplace(kind, message);
    setErrorString(message);
    return -1;
}

bool CatalogueEntrySink::judgeHeader()
{
    const char *h = m_head.constData();
    // The page size has two bytes, too few for 65536, which is stored as 1. Bytes 10 00 (hex) mean
    // 4096; with a page count of 250 the entry declares 1,024,000 bytes and needs 2,048,000 bytes
    // of free space.
    const quint32 rawPageSize = (quint32(quint8(h[16])) << 8) | quint32(quint8(h[17]));
    const qint64 pageSize = rawPageSize == 1 ? 65536 : rawPageSize;
    const qint64 pages = bigEndian32(h + 28);
    // The size in the header counts only while the change counter matches the
    // version it was written for.
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 || pages == 0
        || bigEndian32(h + 24) != bigEndian32(h + 92)) {
        refuseWith(CatalogueImportFailure::NotADatabase, notADatabase(QStringLiteral("intestazione senza dimensione")));
        return false;
    }
    // At most 65536 times a 32-bit page count, just under 2^48, so neither this product nor its
    // double below overflows 64 bits. It is also never 0 here, which lets writeData() read 0 as
    // "header not judged yet".
    m_declared = pageSize * pages;
    if (m_declared > m_sizeCap) {
        refuseWith(CatalogueImportFailure::TooLarge,
            QStringLiteral("Il catalogo nel backup è troppo grande (%1, al massimo %2)")
                .arg(formatBytes(m_declared), formatBytes(m_sizeCap)));
        return false;
    }
    // The entry and the catalogue rebuilt from it stand side by side for a moment.
    if (2 * m_declared > m_spaceBytes) {
        refuseWith(CatalogueImportFailure::NotEnoughSpace,
            QStringLiteral("Spazio libero insufficiente per importare il catalogo (servono %1, disponibili %2)")
                .arg(formatBytes(2 * m_declared), formatBytes(std::max<qint64>(0, m_spaceBytes))));
        return false;
    }
    return true;
}

qint64 CatalogueEntrySink::writeData(const char *data, qint64 length)
{
    // Once refused, nothing more reaches the target.
    if (m_refusal)
        return -1;
    qint64 rest = length;
    if (m_declared == 0) {
        // The header is gathered across chunks of any size. With chunks of 60 and 100 bytes, the
        // first is held back whole; the second gives 40 bytes to complete the header, which is
        // judged and written, and its other 60 bytes go through the normal path below.
        const qint64 take = std::min(rest, kHeaderBytes - m_head.size());
        m_head.append(data, take);
        data += take;
        rest -= take;
        // Compares as much of the signature as has arrived, so a file of another kind is refused
        // on its first bytes instead of after 100.
        const qint64 checked = std::min<qint64>(m_head.size(), kSqliteMagic.size());
        if (m_head.left(checked) != kSqliteMagic.left(checked))
            return refuseWith(CatalogueImportFailure::NotADatabase, notADatabase());
        // The bytes are held in m_head but reported as written, otherwise the sender would take
        // the write for a failure.
        if (m_head.size() < kHeaderBytes)
            return length;
        if (!judgeHeader())
            return -1;
        if (m_target.write(m_head) != m_head.size())
            return refuseWith(CatalogueImportFailure::WriteFailed, m_target.errorString());
        m_written = m_head.size();
    }
    // Tested before the write, so no part of an overlong chunk reaches the target. With 8192 bytes
    // declared and 8100 written, a chunk of 100 is refused whole.
    if (m_written + rest > m_declared)
        return refuseWith(CatalogueImportFailure::TooLarge,
            QStringLiteral("Il catalogo nel backup è più lungo di quanto dichiara (%1)").arg(formatBytes(m_declared)));
    if (rest > 0 && m_target.write(data, rest) != rest)
        return refuseWith(CatalogueImportFailure::WriteFailed, m_target.errorString());
    m_written += rest;
    return length;
}

bool CatalogueEntrySink::finish()
{
    if (m_refusal)
        return false;
    // No refusal and no declared size means that fewer than 100 bytes came, an empty entry
    // included.
    if (m_declared == 0) {
        refuseWith(CatalogueImportFailure::NotADatabase, notADatabase());
        return false;
    }
    return true;
}

bool hasSqliteHeader(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // A shorter file gives a shorter array and so compares unequal; no separate size check is
    // needed.
    return file.read(15) == QByteArrayLiteral("SQLite format 3");
}

qint64 CatalogueImportReport::totalDropped() const
{
    qint64 total = 0;
    for (const auto &[table, rows] : droppedRows)
        total += rows;
    return total;
}

QString CatalogueImportReport::summary() const
{
    QStringList parts;
    for (const auto &[table, rows] : droppedRows)
        parts << QStringLiteral("%1 %2").arg(table).arg(rows);
    return parts.join(QStringLiteral(", "));
}

// Works in four stages: learn which tables are required, open the fresh database and attach the
// old one, check the old one's integrity and version, then create the schema and copy the rows in
// one transaction. The order matters, as no row is read for copying before the integrity check has
// passed.
CatalogueImportReport rebuildImportedCatalogue(const QString &importedPath, const QString &freshPath)
{
    if (!hasSqliteHeader(importedPath))
        refuse(CatalogueImportFailure::NotADatabase, notADatabase(), SQLITE_NOTADB);

    // The tables a catalogue of this program must bring; the others are added later.
    QStringList required;
    {
        // A throwaway database in memory, built by catalogueOnCreate() alone. Its tables are the
        // required ones, so that list follows the creation code without a second copy of it here.
        auto memory = SqliteConnection::open(QStringLiteral(":memory:"), SqliteConnection::Mode::ReadWriteCreate, 0);
        catalogueOnCreate(*memory);
        for (const TableColumns &own : ownTables(memory->handle()))
            required << own.table;
    }

    std::unique_ptr<SqliteConnection> fresh;
    try {
        fresh = SqliteConnection::open(freshPath, SqliteConnection::Mode::ReadWriteCreate, 0);
    } catch (const CatalogueError &error) {
        refuse(CatalogueImportFailure::WriteFailed, error.message(), error.sqliteCode());
    }
    sqlite3 *db = fresh->handle();
    // Before the imported schema is first read: it can change nothing and call no
    // function of ours, and no value of it is larger than any the catalogue keeps.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Set before ATTACH so that it already holds while the imported file is being checked.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxImportedValueBytes);
    // A scratch file until it is flushed and renamed into place.
    execute(db, QStringLiteral("PRAGMA journal_mode=OFF"));
    execute(db, QStringLiteral("PRAGMA synchronous=OFF"));

    try {
        fresh->execute(QStringLiteral("ATTACH ? AS old"), {immutableUri(importedPath)});
        const QStringList verdict = firstColumn(db, "PRAGMA old.integrity_check");
        // A sound database answers with the single row "ok"; anything else is a list of findings.
        if (verdict != QStringList{QStringLiteral("ok")}) {
            // The first finding, without the header naming the attached schema.
            QString first;
            // One result row may itself hold several lines, so the rows are joined and split again
            // before the first useful line is picked.
            for (const QString &line : verdict.join(QLatin1Char('\n')).split(QLatin1Char('\n'))) {
                if (!line.startsWith(QLatin1String("*** in database"))) {
                    first = line;
                    break;
                }
            }
            refuse(CatalogueImportFailure::NotADatabase, notADatabase(first.isEmpty() ? QStringLiteral("?") : first),
                SQLITE_CORRUPT);
        }
    } catch (const CatalogueImportError &) {
        // CatalogueImportError derives from CatalogueError. Without this clause the refusal just
        // thrown would be caught below and worded a second time.
        throw;
    } catch (const CatalogueError &error) {
        refuse(CatalogueImportFailure::NotADatabase, notADatabase(QString::fromUtf8(sqlite3_errmsg(db))),
            error.sqliteCode());
    }
    const qint64 version = singleInteger(db, QStringLiteral("PRAGMA old.user_version"));
    if (version != CatalogueDatabase::schemaVersion)
        refuse(CatalogueImportFailure::UnsupportedVersion,
            QStringLiteral("Versione del catalogo non supportata (user_version %1)").arg(version));

    CatalogueImportReport report;
    // Adds to a table's existing entry, since one table can be noted twice: 1 copy lost to a
    // constraint and 3 more lost with their files are reported as "copies 4".
    const auto note = [&report](const QString &table, qint64 rows) {
        if (rows <= 0)
            return;
        for (auto &[name, count] : report.droppedRows) {
            if (name == table) {
                count += rows;
                return;
            }
        }
        report.droppedRows.emplace_back(table, rows);
    };
    execute(db, QStringLiteral("BEGIN"));
    try {
        catalogueOnCreate(*fresh);
        // Late tables are created here but are absent from the required list, so an imported file
        // may lack them.
        for (const QString &statement : lateTableStatements())
            fresh->execute(statement);
        fresh->execute(kOrphanBackupOnlyColumn);
        // The imported settings come whole, its fingerprint version included.
        fresh->execute(QStringLiteral("DELETE FROM main.settings"));
        fresh->execute(QStringLiteral("PRAGMA main.user_version = %1").arg(CatalogueDatabase::schemaVersion));

        for (const TableColumns &own : ownTables(db)) {
            const QByteArray name = own.table.toUtf8();
            const QStringList kind
                = firstColumn(db, "SELECT type FROM pragma_table_list WHERE schema = 'old' AND name = ?", name);
            const bool isRequired = required.contains(own.table);
            // A view or virtual table of the same name does not count as the table. Such a name,
            // or a missing one, is refused for a required table and skipped for a late one, which
            // then stays as created.
            if (kind != QStringList{QStringLiteral("table")}) {
                if (isRequired)
                    refuse(CatalogueImportFailure::NotACatalogue,
                        QStringLiteral("Il file non è un catalogo Corvanta (manca %1)").arg(own.table));
                continue;
            }
            // Stored columns only: a generated one is the imported schema's code.
            const QStringList present
                = firstColumn(db, "SELECT name FROM pragma_table_xinfo(?, 'old') WHERE hidden = 0", name);
            QStringList shared;
            QStringList values;
            for (qsizetype i = 0; i < own.columns.size(); ++i) {
                const QString &column = own.columns[i];
                if (present.contains(column)) {
                    shared << quotedIdentifier(column);
                    // A NULL in a column that forbids it would cost the whole row under INSERT OR
                    // IGNORE, so the program's own default replaces it: COALESCE("device_id",
                    // 'local') for the settings.
                    const QString fallback = own.nullDefaults.value(i);
                    values << (fallback.isEmpty()
                            ? quotedIdentifier(column)
                            : QStringLiteral("COALESCE(%1, %2)").arg(quotedIdentifier(column), fallback));
                } else if (isRequired
                    && !(own.table == QLatin1String("volumes") && column == QLatin1String("orphan_backup_only")))
                    refuse(CatalogueImportFailure::NotACatalogue,
                        QStringLiteral("Il file non è un catalogo Corvanta (manca %1.%2)").arg(own.table, column));
            }
            const QString table = quotedIdentifier(own.table);
            const QString list = shared.join(QStringLiteral(", "));
            // Rows the new catalogue holds already (the fixed lists of kinds and states)
            // are not left out.
            const bool filled = singleInteger(db, QStringLiteral("SELECT COUNT(*) FROM main.%1").arg(table)) > 0;
            const qint64 before = singleInteger(db,
                filled ? QStringLiteral("SELECT COUNT(*) FROM old.%1 WHERE (%2) NOT IN (SELECT %2 FROM main.%1)")
                             .arg(table, list)
                       : QStringLiteral("SELECT COUNT(*) FROM old.%1").arg(table));
            // OR IGNORE skips a row that breaks a uniqueness, NOT NULL or CHECK constraint and
            // goes on with the next. Such rows and those stopped by the filter are missing from
            // changes: 10 rows before and 8 inserted make 2 left out. All four arguments go into
            // one arg() call, so a "%1" inside a name is not substituted again.
            const ExecResult copied
                = fresh->execute(QStringLiteral("INSERT OR IGNORE INTO main.%1 (%2) SELECT %3 FROM old.%1%4")
                                     .arg(table, list, values.join(QStringLiteral(", ")), rowFilter(own.table)));
            note(own.table, before - copied.changes);
        }
        // What belonged to a file left out has no file any more.
        note(QStringLiteral("copies"),
            fresh->execute(QStringLiteral("DELETE FROM main.copies WHERE file_id NOT IN (SELECT id FROM main.files)"))
                .changes);
        note(QStringLiteral("tags"),
            fresh->execute(QStringLiteral("DELETE FROM main.tags WHERE file_id NOT IN (SELECT id FROM main.files)"))
                .changes);
        execute(db, QStringLiteral("COMMIT"));
    } catch (const CatalogueImportError &) {
        // Uses the C call and ignores its result, so that a failing ROLLBACK cannot hide the error
        // being reported.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    } catch (const CatalogueError &error) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266
        // & 0xff is 10, SQLITE_IOERR. Disk trouble, a damaged file and a foreign layout are told
        // apart by it.
        const int primary = error.sqliteCode() & 0xff;
        if (primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)
            refuse(CatalogueImportFailure::WriteFailed, error.message(), error.sqliteCode());
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
            refuse(CatalogueImportFailure::NotADatabase, notADatabase(error.message()), error.sqliteCode());
        refuse(CatalogueImportFailure::NotACatalogue,
            QStringLiteral("Il file non è un catalogo Corvanta (%1)").arg(error.message()), error.sqliteCode());
    }
    // Has to follow COMMIT, because SQLite refuses to detach a database still used by an open
    // transaction.
    execute(db, QStringLiteral("DETACH old"));
    // Closes the connection first, so that SQLite has finished with the file when it is flushed.
    // With synchronous off, this flush is what puts the data on disk.
    fresh.reset();
    if (!syncPath(freshPath))
        refuse(
            CatalogueImportFailure::WriteFailed, QStringLiteral("scrittura su disco non riuscita: %1").arg(freshPath));
    return report;
}

bool syncPath(const QString &path)
{
    // Read-only is enough for fsync() and is the one mode in which a folder can be opened too.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace corvanta
