/*
 * Opens, checks, creates and closes the catalogue file and runs its transactions.
 * CatalogueConnection holds the state, from not opened through opening to open, failed or closed,
 * and hands jobs to a worker that keeps the SQLite connection; ensureOpen() starts the opening on
 * first need, and later callers await the same future. TransactionHandle sends BEGIN, or a
 * SAVEPOINT when nested, as such jobs, and its own jobs compare the transaction id first, so that
 * a late one cannot touch another transaction. Damage noted in the shared DamageMark turns an open
 * connection into a failed one at the next check.
 */
#include "catalogue/catalogue_database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <sqlite3.h>
#include <unistd.h>

#include "catalogue/settings_keys.h"
#include "core/log_service.h"

namespace corvanta {
namespace {

// Guards g_dbFilePath, which openCatalogueFile() sets and catalogueFilePath() copies out.
QMutex g_pathMutex;
std::optional<QString> g_dbFilePath; // _dbFilePath

CatalogueError closedError()
{
    return CatalogueError(QStringLiteral("il catalogo è chiuso"));
}

// Version check and, for a new file, the creation step; on the worker, before any
// statement of the application.
void checkSchema(SqliteConnection &db)
{
    const std::vector<ResultRow> version = db.select(QStringLiteral("PRAGMA user_version;"));
    // SQLite reports 0 for a file whose version was never set, so 0 means that the schema is still
    // to be created.
    const qint64 found = version.empty() ? 0 : readColumn<qint64>(version.front(), u"user_version");
    // Reading the schema table finds a damaged header, the quick check damaged data
    // pages; both before anything is written, so a damaged file stays as it was.
    db.select(QStringLiteral("SELECT COUNT(*) AS c FROM sqlite_master"));
    const std::vector<ResultRow> check = db.select(QStringLiteral("PRAGMA quick_check(1)"));
    // One line: the verdict lists the damage over several.
    const QString verdict = check.empty() ? QString() : check.front().values().front().displayText().simplified();
    // An empty verdict, when the check gives no row, counts as damage too.
    if (verdict != QLatin1String("ok"))
        throw damagedCatalogueError(verdict);
    // SQLite falls back to reading only when the file cannot be written; a folder that
    // cannot be written fails at the first journal. Either must stop the start-up here.
    if (sqlite3_db_readonly(db.handle(), "main") == 1
        || ::access(QFile::encodeName(QFileInfo(db.path()).absolutePath()).constData(), W_OK) != 0)
        throw CatalogueError(QStringLiteral("il catalogo o la sua cartella non sono scrivibili"), SQLITE_READONLY);
    if (found == CatalogueDatabase::schemaVersion)
        return;
    if (found != 0)
        throw CatalogueError(
            QStringLiteral("versione dello schema cambiata (%1, attesa %2) senza strategia di aggiornamento")
                .arg(found)
                .arg(CatalogueDatabase::schemaVersion));
    // One transaction: a creation that fails leaves version 0 and nothing half-made.
    db.execute(QStringLiteral("BEGIN TRANSACTION"));
    try {
        catalogueOnCreate(db);
        // user_version is part of the file and follows the transaction: it becomes visible
        // together with the tables or not at all.
        db.execute(QStringLiteral("PRAGMA user_version = %1;").arg(CatalogueDatabase::schemaVersion));
    } catch (...) {
        rollBack(db, 0);
        throw;
    }
    commitOrRollBack(db, 0);
}

} // namespace

// A negative cache_size is read by SQLite as KiB; a positive one would be a number of pages.
void setCatalogueCache(SqliteConnection &db)
{
    // Memory only: nothing in the file changes.
    db.execute(QStringLiteral("PRAGMA cache_size = -%1").arg(kCatalogueCacheKiB));
}

// Depth 0 is the transaction itself, a greater depth the savepoint of that number: depth 2
// releases s2. A failed RELEASE is passed on without a rollback here, since the outer transaction
// still decides about the work.
void commitOrRollBack(SqliteConnection &db, int depth)
{
    if (depth > 0) {
        db.execute(QStringLiteral("RELEASE s%1").arg(depth));
        return;
    }
    try {
        db.execute(QStringLiteral("COMMIT TRANSACTION"));
    } catch (...) {
        // A failed COMMIT may leave the transaction open (a busy lock): end it here.
        rollBack(db, 0);
        throw;
    }
}

// Swallows its own errors, because it runs while another error is on its way out and must not
// replace it.
void rollBack(SqliteConnection &db, int depth) noexcept
{
    try {
        if (depth > 0) {
            db.execute(QStringLiteral("ROLLBACK TO s%1").arg(depth));
            // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack; the
            // RELEASE takes it off.
            db.execute(QStringLiteral("RELEASE s%1").arg(depth));
        } else if (!db.autocommit()) {
            db.execute(QStringLiteral("ROLLBACK TRANSACTION"));
        }
    } catch (...) {
    }
}

namespace detail {
void throwTransactionEnded()
{
    throw CatalogueError(QStringLiteral("la transazione è già terminata (annullata)"));
}
} // namespace detail

// Opens no transaction of its own: callers that need all or nothing wrap it, as checkSchema() and
// the import do. The import also builds its list of required tables from what this creates, so a
// table added here becomes one that every imported catalogue must have.
void catalogueOnCreate(SqliteConnection &db)
{
    for (TableKind kind : {TableKind::Files, TableKind::Tags, TableKind::TagDictionary, TableKind::Copies,
             TableKind::Volumes, TableKind::MediaType, TableKind::StatusType, TableKind::VolumeType})
        db.execute(tableInfo(kind).createStatement());
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS settings (device_id TEXT NOT NULL DEFAULT 'local', key TEXT "
                              "NOT NULL, value TEXT, PRIMARY KEY (device_id, key))"));
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS pending_deletions (hash TEXT PRIMARY KEY, requested_at "
                              "INTEGER NOT NULL)"));
    db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS otg_keys (serial TEXT PRIMARY KEY, key_b64 TEXT NOT NULL "
                              "DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0)"));
    // Fixed lists with fixed ids. OR IGNORE leaves rows that are already there as they are.
    db.execute(QStringLiteral("INSERT OR IGNORE INTO media_type (id,name) VALUES "
                              "(0,'photo'),(1,'video'),(2,'audio'),(3,'document'),(4,'other')"));
    db.execute(QStringLiteral("INSERT OR IGNORE INTO statustype (id,name) VALUES (0,'ok'),(1,'local'),(2,'missing')"));
    db.execute(QStringLiteral("INSERT OR IGNORE INTO volume_type (id,name) VALUES "
                              "(0,'archive'),(1,'backup'),(2,'mobile'),(3,'other')"));
    // A catalogue made here already has the current fingerprints: the start-up must
    // never empty it.
    db.execute(QStringLiteral("INSERT OR REPLACE INTO settings (device_id, key, value) VALUES (?, ?, ?)"),
        {settingsKey::localDevice, settingsKey::hashVersion, settingsKey::hashVersionCurrent});
}

std::optional<QString> catalogueFilePath()
{
    QMutexLocker lock(&g_pathMutex);
    return g_dbFilePath;
}

QString openCatalogueFile()
{
    const QString folder = appSupportDirSync();
    if (!QDir(folder).exists())
        throw CatalogueError(QStringLiteral("impossibile creare la cartella %1").arg(folder));
    const QString path = QDir(folder).filePath(QString::fromLatin1(CatalogueDatabase::fileName));
    QDir().mkpath(QDir(folder).absolutePath());
    QMutexLocker lock(&g_pathMutex);
    // The first path stays for the life of the process; opening again does not replace it.
    if (!g_dbFilePath)
        g_dbFilePath = path;
    return path;
}

// ---- CatalogueConnection ----

CatalogueConnection::CatalogueConnection(Opener opener, int busyTimeoutMs)
    : m_opener(std::move(opener))
    , m_busyTimeoutMs(busyTimeoutMs)
    , m_damage(std::make_shared<DamageMark>())
{ }

// The SQLITE_CORRUPT code matters: it makes isDamageError() recognise this error like one raised
// by SQLite itself.
CatalogueError damagedCatalogueError(const QString &reason)
{
    return CatalogueError(QStringLiteral("il catalogo è danneggiato (%1)").arg(reason), SQLITE_CORRUPT);
}

bool isUnwritableError(int sqliteCode)
{
    // Extended codes keep the primary code in their low byte: SQLITE_CANTOPEN_ISDIR is 526, and
    // 526 & 0xff is 14, SQLITE_CANTOPEN.
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM;
}

bool isDamageError(int sqliteCode)
{
    const int primary = sqliteCode & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Takes a non-null exception and rethrows it to learn its type; anything but a damage error is
// ignored. The first damage wins, later ones keep its message.
void DamageMark::note(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CatalogueError &failure) {
        if (!isDamageError(failure.sqliteCode()))
            return;
        QMutexLocker lock(&mutex);
        // The flag is raised before the message is written, but both under the mutex. Whoever sees
        // the flag and calls text() waits there until the message is complete.
        if (!hit.exchange(true))
            message = failure.message();
    } catch (...) {
    }
}

QString DamageMark::text()
{
    QMutexLocker lock(&mutex);
    return message;
}

void CatalogueConnection::checkDamage()
{
    // After the change to Failed this test returns early, so the log line and the handler are not
    // repeated for the same damage. The worker is left in place for close() or closeNow() to end.
    if (m_state != ConnectionState::Open || !m_damage->hit.load())
        return;
    const QString reason = m_damage->text();
    m_state = ConnectionState::Failed;
    m_failure = std::make_exception_ptr(damagedCatalogueError(reason));
    log(QStringLiteral("[DB] Catalogo danneggiato, nessuna altra scrittura: %1 (%2)").arg(reason, m_path));
    if (m_failureHandler)
        m_failureHandler(m_path, reason);
}

CatalogueConnection::~CatalogueConnection()
{
    closeNow();
}

// The opener runs right here on the caller's thread; if it throws, there is no worker yet and the
// failure is recorded at once. The rest happens in the worker's first job.
void CatalogueConnection::startOpening()
{
    m_state = ConnectionState::Opening;
    QString path;
    try {
        path = m_opener();
    } catch (...) {
        openingEnded(std::current_exception());
        return;
    }
    m_path = path;
    m_worker = std::make_unique<CatalogueWorker>(QStringLiteral("CorvantaDb worker for ") + path);
    m_worker->start();
    // Copied into a local so that the job does not read members of this object from the worker's
    // thread.
    const int busy = m_busyTimeoutMs;
    m_opening = enqueue<void>(WorkerRequest::Kind::Plain, 0, [path, busy](WorkerContext &context) {
        auto db = SqliteConnection::open(path, SqliteConnection::Mode::ReadWriteCreate, busy);
        checkSchema(*db);
        setCatalogueCache(*db);
        // Handed over last: if the opening or the schema check throws, the local pointer closes
        // the file and the context never gets a connection.
        context.connection = std::move(db);
    });
}

void CatalogueConnection::openingEnded(std::exception_ptr failure)
{
    // Several callers may await the same opening, and each one reports its end here. The first
    // settles the state and the others change nothing. The test also keeps a connection closed in
    // the meantime from being turned back to open.
    if (m_state != ConnectionState::Opening)
        return;
    if (!failure) {
        m_state = ConnectionState::Open;
        return;
    }
    m_state = ConnectionState::Failed;
    m_failure = failure;
    log(QStringLiteral("[DB] Apertura del catalogo fallita: %1 (%2)").arg(describeException(failure), m_path));
    if (m_worker) {
        m_worker->stopAndWait();
        m_worker.reset();
    }
}

// Does not throw on a failed opening; the outcome goes into the state, where ensureOpen() and
// close() each treat it in their own way.
QCoro::Task<> CatalogueConnection::awaitOpening()
{
    if (m_state != ConnectionState::Opening)
        co_return;
    // Keeps the object alive while the coroutine is suspended, even if the last outside owner lets
    // go.
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        QFuture<void> opening = m_opening;
        co_await opening;
    } catch (...) {
        failure = std::current_exception();
    }
    openingEnded(failure);
}

QCoro::Task<> CatalogueConnection::ensureOpen()
{
    checkDamage();
    if (m_state == ConnectionState::Open)
        co_return;
    auto self = shared_from_this();
    if (m_state == ConnectionState::NotOpened)
        startOpening();
    co_await awaitOpening();
    // The state is read again after the wait, as it may have changed meanwhile. A failed
    // connection throws its stored error on each call and does not try again; closed ends in the
    // default branch.
    switch (m_state) {
    case ConnectionState::Open:
        co_return;
    case ConnectionState::Failed:
        std::rethrow_exception(m_failure);
    default:
        throw closedError();
    }
}

// Lets a running opening end first, then queues a Close request and waits for the thread. Errors
// of that request are dropped, as there is nothing left to keep open.
QCoro::Task<> CatalogueConnection::close()
{
    auto self = shared_from_this();
    co_await awaitOpening();
    m_state = ConnectionState::Closed;
    if (!m_worker)
        co_return;
    QFuture<void> closing = enqueue<void>(WorkerRequest::Kind::Close, 0, [](WorkerContext &) {});
    try {
        co_await closing;
    } catch (...) {
    }
    // Asked again because closeNow() may have removed the worker while this coroutine was
    // suspended.
    if (m_worker) {
        m_worker->wait();
        m_worker.reset();
    }
}

// The blocking way to close, for destructors, which cannot await. Calling it twice is harmless,
// since the second call finds no worker.
void CatalogueConnection::closeNow()
{
    m_state = ConnectionState::Closed;
    if (m_worker) {
        m_worker->stopAndWait();
        m_worker.reset();
    }
}

// Queues a job without reporting its result; it is dropped when the connection is not open.
void CatalogueConnection::post(WorkerRequest::Kind kind, quint64 transaction, std::function<void(WorkerContext &)> job)
{
    if (m_state != ConnectionState::Open)
        return;
    enqueue<void>(kind, transaction, std::move(job));
}

// ---- CatalogueDatabase ----

CatalogueDatabase::CatalogueDatabase()
    : CatalogueDatabase(Options{})
{ }

// Opens nothing yet: the opener is stored and runs at the first ensureOpen().
CatalogueDatabase::CatalogueDatabase(Options options)
    : m_connection(std::make_shared<CatalogueConnection>(&openCatalogueFile, options.busyTimeoutMs))
{ }

CatalogueDatabase::~CatalogueDatabase()
{
    // Explicit because a TransactionHandle may share the connection and outlive the database, in
    // which case its destructor would not run here.
    m_connection->closeNow();
}

std::vector<const CatalogueTable *> CatalogueDatabase::catalogueTables() const
{
    return {&m_files, &m_tags, &m_tagDictionary, &m_copies, &m_volumes, &m_mediaType, &m_statusType, &m_volumeType};
}

QCoro::Task<> closeCatalogueDatabase(CatalogueDatabase &database)
{
    auto connection = database.connection();
    co_await connection->close();
}

// ---- TransactionHandle ----

QCoro::Task<std::unique_ptr<TransactionHandle>> TransactionHandle::begin(const SqlExecutor &executor)
{
    auto connection = executor.connection();
    const quint64 outer = executor.transactionId();
    // Outside a transaction a new one starts under its own id, with depth 0.
    if (outer == 0) {
        const quint64 id = connection->nextTransactionId();
        QCoro::Task<> task = connection->submit<void>(WorkerRequest::Kind::Begin, id, [id](WorkerContext &context) {
            context.db().execute(QStringLiteral("BEGIN TRANSACTION"));
            // Set after BEGIN has succeeded, so a failed BEGIN leaves no transaction marked as
            // active.
            context.activeTransaction = id;
        });
        co_await std::move(task);
        co_return std::unique_ptr<TransactionHandle>(new TransactionHandle(connection, id, 0));
    }
    // Inside a transaction the handle keeps the outer id and goes one level deeper: from an
    // executor at depth 1 it opens savepoint s2.
    const int depth = executor.savepointDepth() + 1;
    QCoro::Task<> task
        = connection->submit<void>(WorkerRequest::Kind::InTransaction, outer, [outer, depth](WorkerContext &context) {
              // Without this test, a SAVEPOINT sent after the outer transaction had ended would
              // make SQLite start a new transaction that nobody finishes.
              if (context.activeTransaction != outer)
                  detail::throwTransactionEnded();
              context.db().execute(QStringLiteral("SAVEPOINT s%1").arg(depth));
          });
    co_await std::move(task);
    co_return std::unique_ptr<TransactionHandle>(new TransactionHandle(connection, outer, depth));
}

QCoro::Task<> TransactionHandle::commit()
{
    if (!m_open)
        throw CatalogueError(QStringLiteral("la transazione è già chiusa"));
    // Cleared before the job is sent, so that even if the commit fails a second call throws and
    // the destructor does not queue a rollback as well.
    m_open = false;
    const quint64 id = m_transaction;
    const int depth = m_depth;
    QCoro::Task<> task
        = m_connection->submit<void>(WorkerRequest::Kind::InTransaction, id, [id, depth](WorkerContext &context) {
              if (context.activeTransaction != id)
                  detail::throwTransactionEnded();
              // Cleared before the COMMIT because the transaction ends either way:
              // commitOrRollBack() rolls back a failed one. For a savepoint the outer transaction
              // goes on, so the mark stays.
              if (depth == 0)
                  context.activeTransaction = 0;
              commitOrRollBack(context.db(), depth);
          });
    co_await std::move(task);
}

namespace {
// Where commit() throws for a transaction that has already ended, this returns quietly: there is
// nothing left to undo. It also allows for a context without a connection.
void rollbackJob(WorkerContext &context, quint64 id, int depth)
{
    if (context.activeTransaction != id || !context.connection)
        return;
    if (depth == 0)
        context.activeTransaction = 0;
    rollBack(*context.connection, depth);
}
} // namespace

// Does nothing on a handle already committed or rolled back, so it can be called without asking
// first.
QCoro::Task<> TransactionHandle::rollback()
{
    if (!m_open)
        co_return;
    m_open = false;
    const quint64 id = m_transaction;
    const int depth = m_depth;
    QCoro::Task<> task = m_connection->submit<void>(WorkerRequest::Kind::InTransaction, id,
        [id, depth](WorkerContext &context) { rollbackJob(context, id, depth); });
    co_await std::move(task);
}

// A handle dropped while still open, for instance by an exception, is rolled back. A destructor
// cannot await, so the job is posted and its result ignored; it captures values and not the
// handle, which is gone by the time the job runs.
TransactionHandle::~TransactionHandle()
{
    if (!m_open)
        return;
    const quint64 id = m_transaction;
    const int depth = m_depth;
    m_connection->post(WorkerRequest::Kind::InTransaction, id,
        [id, depth](WorkerContext &context) { rollbackJob(context, id, depth); });
}

} // namespace corvanta
