#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <sys/types.h>

#include "volumes/exif_fields.h"

namespace corvanta {

enum class MetadataReadStatus {
    // The fields were read (they may be empty).
    Read,
    // Not a picture the library is given (a video, a document, unknown bytes).
    NotAnImage,
    // The worker could not open or read the file.
    Unreadable,
    // The file took longer than the limit: its worker was killed.
    TimedOut,
    // The stop token was set, or the workers were shut down, while it was read.
    Stopped,
    // The worker could not start, ended (crashed) or answered garbage.
    WorkerFailed,
};

struct MetadataAnswer {
    MetadataReadStatus status = MetadataReadStatus::WorkerFailed;
    exif::Fields fields;
    QString error;
};

struct MetadataWorkerLimits {
    // A file's read, from the request to the answer.
    qint64 fileMs = 5'000;
    // More for the first file of a worker just started (loading the library on a busy
    // computer is not the file's fault).
    qint64 startMs = 10'000;
    // How often a waiting read looks at its stop token.
    qint64 pollMs = 50;
    // An idle worker older than this is ended at the next read.
    qint64 idleMs = 30'000;
};

inline constexpr const char *kMetadataWorkerName = "corvanta-metadata";

// The corvanta-metadata child processes. The metadata library reads outside files
// only there: a file that hangs or crashes it costs that file, bounded by the limit,
// and the waiting thread gives up at once when its stop token is set. Callable from
// any thread; each read takes an idle worker or starts one.
class MetadataWorkers final {
public:
    MetadataWorkers() = default;
    ~MetadataWorkers();
    MetadataWorkers(const MetadataWorkers &) = delete;
    MetadataWorkers &operator=(const MetadataWorkers &) = delete;

    // The process's workers (the scan, the file watcher).
    static MetadataWorkers &shared();

    MetadataAnswer read(const QString &path, const std::atomic_bool *stop = nullptr);

    // Ends the idle workers (a scan's end); reads later start new ones.
    void endIdle();
    // Ends every worker, busy ones included: their reads answer Stopped, and so does
    // every later read. For the program's end.
    void shutDown();

    // Empty program: the helper beside the running program.
    void setProgram(QString program, QStringList arguments = {});
    void setLimits(MetadataWorkerLimits limits);
    MetadataWorkerLimits limits() const;
    // Running workers, idle and busy.
    int workerCount() const;

private:
    struct Worker {
        pid_t pid = -1;
        int fd = -1;
        qint64 idleSince = 0;
    };
    struct Exchange;

    std::optional<Worker> spawn(QString &error);
    void end(Worker &worker, bool kill);
    MetadataAnswer exchange(
        Worker &worker, const QByteArray &request, bool fresh, const std::atomic_bool *stop, bool &reusable);

    mutable std::mutex m_mutex;
    QString m_program;
    QStringList m_arguments;
    MetadataWorkerLimits m_limits;
    std::vector<Worker> m_idle;
    std::set<pid_t> m_busy;
    std::atomic_bool m_down{false};
};

} // namespace corvanta
