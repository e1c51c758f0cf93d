#pragma once

#include <QFuture>
#include <QMutex>
#include <QPromise>
#include <QString>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "catalogue/catalogue_tables.h"
#include "catalogue/catalogue_worker.h"
#include "catalogue/sqlite_connection.h"

namespace corvanta {

enum class ConnectionState {
    NotOpened,
    Opening,
    Open,
    Failed,
    Closed
};

// SQLite's codes for a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB, extended or not).
bool isDamageError(int sqliteCode);
// SQLite's codes for a file or folder that cannot be written.
bool isUnwritableError(int sqliteCode);
// The error every request gets once the file was found damaged.
CatalogueError damagedCatalogueError(const QString &reason);

// Set on the worker by the first request that finds the file damaged; read on the UI
// thread, which then fails the connection.
struct DamageMark {
    std::atomic<bool> hit{false};
    QMutex mutex;
    QString message;

    // Marks the damage when the error is one.
    void note(std::exception_ptr error);
    QString text();
};

// The lazily opened connection of one CatalogueDatabase: it opens the catalogue file
// at the first request (once; concurrent first requests share the opening) on its
// own worker thread and forwards every request there. Lives on the UI thread.
class CatalogueConnection final : public std::enable_shared_from_this<CatalogueConnection> {
public:
    using Opener = std::function<QString()>; // creates the folder, answers the file path

    CatalogueConnection(Opener opener, int busyTimeoutMs);
    ~CatalogueConnection();
    Q_DISABLE_COPY_MOVE(CatalogueConnection)

    ConnectionState state() const { return m_state; }
    // Told once, on the UI thread, when the open catalogue turns out damaged: the file's
    // path and SQLite's message. Every later request fails.
    void setFailureHandler(std::function<void(const QString &path, const QString &reason)> handler)
    {
        m_failureHandler = std::move(handler);
    }
    // The catalogue file's path once the opener has named it.
    QString filePath() const { return m_path; }

    // Opens when needed; fails with the opening's error, or when closed.
    QCoro::Task<> ensureOpen();
    // Waits for a running opening, then closes the SQLite handle and ends the worker.
    QCoro::Task<> close();
    // Ends the worker at once (a dropped database must not leave a thread behind).
    void closeNow();

    // Sends a job to the worker and answers its result on the caller's event loop.
    template<typename T>
    QCoro::Task<T> submit(WorkerRequest::Kind kind, quint64 transaction, std::function<T(WorkerContext &)> job);
    // The same without awaiting the answer (a dropped transaction's rollback).
    void post(WorkerRequest::Kind kind, quint64 transaction, std::function<void(WorkerContext &)> job);

    quint64 nextTransactionId() { return ++m_lastTransaction; }

private:
    template<typename T>
    QFuture<T> enqueue(WorkerRequest::Kind kind, quint64 transaction, std::function<T(WorkerContext &)> job);
    void startOpening();
    // Waits for a running opening and records its outcome.
    QCoro::Task<> awaitOpening();
    void openingEnded(std::exception_ptr failure);
    // Fails an open connection whose file a request found damaged.
    void checkDamage();

    Opener m_opener;
    QString m_path;
    int m_busyTimeoutMs;
    ConnectionState m_state = ConnectionState::NotOpened;
    std::unique_ptr<CatalogueWorker> m_worker;
    QFuture<void> m_opening;
    std::exception_ptr m_failure;
    quint64 m_lastTransaction = 0;
    std::shared_ptr<DamageMark> m_damage;
    std::function<void(const QString &, const QString &)> m_failureHandler;
};

// Where a statement runs: the database itself, or a transaction handle. Inside a
// transaction every statement must go through its handle.
class SqlExecutor {
public:
    virtual ~SqlExecutor() = default;

    virtual std::shared_ptr<CatalogueConnection> connection() const = 0;
    // 0 outside any transaction.
    virtual quint64 transactionId() const = 0;
    // 0 for the database and an outer transaction, n inside savepoint sn.
    virtual int savepointDepth() const = 0;

    // Runs a job on the catalogue worker in this executor's place (its transaction).
    template<typename T>
    QCoro::Task<T> runOnWorker(std::function<T(SqliteConnection &)> job) const;
};

// The catalogue database: a lazily opened connection to "corvanta.db" in the support
// folder and its table objects. Nothing touches the file before the first statement.
class CatalogueDatabase final : public SqlExecutor {
public:
    static constexpr int schemaVersion = 1;
    static constexpr const char *fileName = "corvanta.db";

    struct Options {
        int busyTimeoutMs = kCatalogueBusyTimeoutMs;
    };

    CatalogueDatabase();
    explicit CatalogueDatabase(Options options);
    ~CatalogueDatabase() override;
    Q_DISABLE_COPY_MOVE(CatalogueDatabase)

    std::shared_ptr<CatalogueConnection> connection() const override { return m_connection; }
    quint64 transactionId() const override { return 0; }
    int savepointDepth() const override { return 0; }
    ConnectionState connectionState() const { return m_connection->state(); }

    const FilesTable &files() const { return m_files; }
    const TagsTable &tags() const { return m_tags; }
    const TagDictionaryTable &tagDictionary() const { return m_tagDictionary; }
    const CopiesTable &copies() const { return m_copies; }
    const VolumesTable &volumes() const { return m_volumes; }
    const MediaTypeTable &mediaType() const { return m_mediaType; }
    const StatusTypeTable &statusType() const { return m_statusType; }
    const VolumeTypeTable &volumeType() const { return m_volumeType; }
    // The eight table objects in creation order.
    std::vector<const CatalogueTable *> catalogueTables() const;

private:
    std::shared_ptr<CatalogueConnection> m_connection;
    FilesTable m_files{*this};
    TagsTable m_tags{*this};
    TagDictionaryTable m_tagDictionary{*this};
    CopiesTable m_copies{*this};
    VolumesTable m_volumes{*this};
    MediaTypeTable m_mediaType{*this};
    StatusTypeTable m_statusType{*this};
    VolumeTypeTable m_volumeType{*this};
};

// Closes the database: waits for a running opening, closes the SQLite handle and
// stops the worker thread. Every later statement on it fails.
QCoro::Task<> closeCatalogueDatabase(CatalogueDatabase &database);

// The full path of the catalogue file once a database has opened it in this
// process (set once, never cleared); none before.
std::optional<QString> catalogueFilePath();

// The opener of the real catalogue: creates the support folder, answers the file path
// and records it for catalogueFilePath().
QString openCatalogueFile();

// SQLite's page cache on the program's catalogue connection. The random keys of the
// fingerprint index outgrow the default 2 MB: each row of a large catalogue's scan
// batch then read and wrote pages of its own, and a file's write cost grew with the
// catalogue. The smallest size that keeps a scan's rate flat up to 200,000 files.
inline constexpr int kCatalogueCacheKiB = 16 * 1024;
void setCatalogueCache(SqliteConnection &db);

// COMMIT (RELEASE sN for a savepoint); a failed COMMIT is rolled back before its error
// goes on, so no transaction stays open behind the caller's back.
void commitOrRollBack(SqliteConnection &db, int depth);
// ROLLBACK when a transaction is still open (ROLLBACK TO and RELEASE sN for a
// savepoint); errors are dropped, the caller already has one.
void rollBack(SqliteConnection &db, int depth) noexcept;

// The creation step of a new catalogue, run on the worker connection: the eight
// tables, settings, pending_deletions, otg_keys, the lookup seeds and hash_v.
void catalogueOnCreate(SqliteConnection &db);

// An open transaction (or savepoint) on the catalogue. Dropped without commit, it
// rolls back.
class TransactionHandle final : public SqlExecutor {
public:
    ~TransactionHandle() override;
    Q_DISABLE_COPY_MOVE(TransactionHandle)

    std::shared_ptr<CatalogueConnection> connection() const override { return m_connection; }
    quint64 transactionId() const override { return m_transaction; }
    int savepointDepth() const override { return m_depth; }
    bool isOpen() const { return m_open; }

    // COMMIT (or RELEASE). A failed COMMIT rolls back and fails.
    QCoro::Task<> commit();
    // ROLLBACK (or ROLLBACK TO and RELEASE).
    QCoro::Task<> rollback();

    // BEGIN on the database, or a savepoint inside the executor's transaction.
    static QCoro::Task<std::unique_ptr<TransactionHandle>> begin(const SqlExecutor &executor);

private:
    TransactionHandle(std::shared_ptr<CatalogueConnection> connection, quint64 transaction, int depth)
        : m_connection(std::move(connection))
        , m_transaction(transaction)
        , m_depth(depth)
    { }

    std::shared_ptr<CatalogueConnection> m_connection;
    quint64 m_transaction;
    int m_depth;
    bool m_open = true;
};

// ---- templates ----

template<typename T>
QFuture<T> CatalogueConnection::enqueue(
    WorkerRequest::Kind kind, quint64 transaction, std::function<T(WorkerContext &)> job)
{
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    WorkerRequest request;
    request.kind = kind;
    request.transaction = transaction;
    request.run = [promise, damage = m_damage, job = std::move(job)](WorkerContext &context) {
        try {
            // After damage is found nothing more reaches the file, queued writes included.
            if (damage->hit.load())
                throw damagedCatalogueError(damage->text());
            if constexpr (std::is_void_v<T>)
                job(context);
            else
                promise->addResult(job(context));
        } catch (...) {
            damage->note(std::current_exception());
            promise->setException(std::current_exception());
        }
        promise->finish();
    };
    request.reject = [promise](std::exception_ptr error) {
        promise->setException(error);
        promise->finish();
    };
    if (m_worker)
        m_worker->post(std::move(request));
    else
        request.reject(std::make_exception_ptr(CatalogueError(QStringLiteral("il catalogo è chiuso"))));
    return future;
}

namespace detail {
// The error of a statement sent to a transaction that has already ended.
[[noreturn]] void throwTransactionEnded();
} // namespace detail

template<typename T>
QCoro::Task<T> CatalogueConnection::submit(
    WorkerRequest::Kind kind, quint64 transaction, std::function<T(WorkerContext &)> job)
{
    // Keeps the connection alive until the answer has arrived.
    auto self = shared_from_this();
    co_await ensureOpen();
    QFuture<T> future = enqueue<T>(kind, transaction, std::move(job));
    try {
        co_return co_await future;
    } catch (...) {
        checkDamage();
        throw;
    }
}

template<typename T>
QCoro::Task<T> SqlExecutor::runOnWorker(std::function<T(SqliteConnection &)> job) const
{
    const quint64 transaction = transactionId();
    const auto kind = transaction == 0 ? WorkerRequest::Kind::Plain : WorkerRequest::Kind::InTransaction;
    return connection()->submit<T>(kind, transaction, [transaction, job = std::move(job)](WorkerContext &context) -> T {
        if (transaction != 0 && context.activeTransaction != transaction)
            detail::throwTransactionEnded();
        return job(context.db());
    });
}

} // namespace corvanta
