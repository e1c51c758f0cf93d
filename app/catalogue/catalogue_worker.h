#pragma once

#include <QThread>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "catalogue/sqlite_connection.h"

namespace corvanta {

// What the worker holds between requests.
struct WorkerContext {
    std::unique_ptr<SqliteConnection> connection;
    // The transaction that owns the connection now; 0 when none.
    quint64 activeTransaction = 0;

    // The open connection, or a failure when the worker has none.
    SqliteConnection &db();
};

// One request to the worker. `run` answers the caller's future and never throws;
// `reject` answers it with an error without running.
struct WorkerRequest {
    enum class Kind {
        Plain, // outside any transaction: waits while one is open
        Begin, // starts transaction `transaction`: waits while one is open
        InTransaction, // a statement or the end of transaction `transaction`
        Close, // closes the connection and ends the worker
    };
    Kind kind = Kind::Plain;
    quint64 transaction = 0;
    std::function<void(WorkerContext &)> run;
    std::function<void(std::exception_ptr)> reject;
};

// The one thread that owns the catalogue's SQLite connection. Requests run one at a
// time in arrival order; while a transaction is open only its own requests (and a
// close) are served, the others wait until it ends.
class CatalogueWorker final : public QThread {
public:
    explicit CatalogueWorker(const QString &debugName);
    ~CatalogueWorker() override;
    Q_DISABLE_COPY_MOVE(CatalogueWorker)

    // Queues a request; after the worker has stopped it is rejected at once.
    void post(WorkerRequest request);
    // Queues a close (when none is queued yet) and waits for the thread to end.
    void stopAndWait();

protected:
    void run() override;

private:
    bool eligible(const WorkerRequest &request) const;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<WorkerRequest> m_queue;
    WorkerContext m_context;
    bool m_stopped = false;
    bool m_closeQueued = false;
};

} // namespace corvanta
