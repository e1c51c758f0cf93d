/*
 * Reads file metadata in child processes, each joined to this program by a socket pair that serves
 * as its standard input and output. A read takes an idle worker or starts one, sends one line of
 * JSON, waits for one line back and returns the worker to the idle list if the exchange ended
 * cleanly. The mutex guards the program, the limits and the idle and busy lists; it is not held
 * during an exchange, so several reads can run at once. Shutting down sets a flag that reads check
 * before, during and after their exchange.
 */
#include "volumes/metadata_workers.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include "core/helper_programs.h"

extern char **environ;

namespace corvanta {
namespace {

// An answer is a few hundred bytes; anything near this is not one.
constexpr qsizetype kMaxAnswerBytes = 1024 * 1024;

// The steady clock does not jump when the system time is changed, so deadlines and idle ages stay
// right.
qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString systemError(const char *what, int error)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(error)));
}

// A stream socket may take part of the bytes, so the loop goes on from the offset reached. On
// false, errno is left for the caller's error text.
bool sendAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A worker that died must not take the program with it through SIGPIPE.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

MetadataWorkers::~MetadataWorkers()
{
    shutDown();
}

MetadataWorkers &MetadataWorkers::shared()
{
    // Never destroyed: reads on worker threads may outlast static destruction.
    static auto *instance = new MetadataWorkers;
    return *instance;
}

void MetadataWorkers::setProgram(QString program, QStringList arguments)
{
    // The lock is held while the old workers are ended, so no read can pick one from the list in
    // between.
    std::lock_guard lock(m_mutex);
    m_program = std::move(program);
    m_arguments = std::move(arguments);
    // Workers of the old program are not reused.
    for (Worker &worker : m_idle)
        end(worker, true);
    m_idle.clear();
}

void MetadataWorkers::setLimits(MetadataWorkerLimits limits)
{
    std::lock_guard lock(m_mutex);
    m_limits = limits;
}

MetadataWorkerLimits MetadataWorkers::limits() const
{
    std::lock_guard lock(m_mutex);
    return m_limits;
}

// A worker being started, or just taken from the idle list and not yet marked busy, is in neither
// list and is not counted.
int MetadataWorkers::workerCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_idle.size() + m_busy.size());
}

// Closes the socket first, then waits for the process so that no zombie remains. Without kill the
// wait lasts until the worker leaves by itself. Both members are reset to -1, so a second call on
// the same object does nothing.
void MetadataWorkers::end(Worker &worker, bool kill)
{
    if (worker.fd >= 0)
        ::close(worker.fd);
    worker.fd = -1;
    if (worker.pid > 0) {
        // Closing its socket ends an idle worker; a busy one is killed.
        if (kill)
            ::kill(worker.pid, SIGKILL);
        while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    worker.pid = -1;
}

void MetadataWorkers::shutDown()
{
    // The idle list is swapped out under the lock and reaped after it is released, because waitpid
    // can block and would hold up other reads.
    std::vector<Worker> idle;
    {
        std::lock_guard lock(m_mutex);
        m_down = true;
        idle.swap(m_idle);
        // The reading threads see their socket close and reap their own workers.
        for (const pid_t pid : m_busy)
            ::kill(pid, SIGKILL);
    }
    for (Worker &worker : idle)
        end(worker, true);
}

void MetadataWorkers::endIdle()
{
    std::vector<Worker> idle;
    {
        std::lock_guard lock(m_mutex);
        idle.swap(m_idle);
    }
    for (Worker &worker : idle)
        end(worker, false);
}

// Starts one worker with its end of the socket as stdin and stdout. On failure it returns no value
// and fills error.
std::optional<MetadataWorkers::Worker> MetadataWorkers::spawn(QString &error)
{
    QString program;
    QStringList arguments;
    {
        // The settings are copied so that the lock is not held while the process starts.
        std::lock_guard lock(m_mutex);
        program = m_program.isEmpty() ? helperProgram(QLatin1String(kMetadataWorkerName)) : m_program;
        arguments = m_arguments;
    }
    int pair[2];
    // Close-on-exec keeps both descriptors out of other child processes. A copy inherited
    // elsewhere would hold the socket open and hide a worker's end from recv, or this program's
    // close from the worker.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = systemError("socketpair", errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made by dup2 do not carry close-on-exec, so they survive the exec while the
    // original pair closes.
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The worker's own time limit needs SIGALRM as the system has it, whatever this
    // program's threads block or ignore.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGALRM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const QByteArray path = QFile::encodeName(program);
    // argv points into these byte arrays, so they must stay alive and unchanged until posix_spawn
    // has returned.
    std::vector<QByteArray> owned{path};
    for (const QString &argument : arguments)
        owned.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &item : owned)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pair[1]);
    // posix_spawn returns the error number itself instead of setting errno. The parent's copy of
    // the child's end is already closed here, which lets recv report end of file when the worker
    // dies.
    if (spawned != 0) {
        ::close(pair[0]);
        error = systemError("avvio del lettore di metadati", spawned);
        return std::nullopt;
    }
    return Worker{pid, pair[0], 0};
}

// Sends one request and gathers the answer in pieces until its newline. The status starts as
// WorkerFailed, so the early returns that set just an error text report that. The caller must end
// the worker unless reusable comes back true.
MetadataAnswer MetadataWorkers::exchange(
    Worker &worker, const QByteArray &request, bool fresh, const std::atomic_bool *stop, bool &reusable)
{
    reusable = false;
    MetadataAnswer answer;
    if (!sendAll(worker.fd, request)) {
        answer.error = systemError("invio al lettore di metadati", errno);
        return answer;
    }
    const MetadataWorkerLimits limits = this->limits();
    // The deadline is fixed once, so an answer arriving in small pieces does not extend it. With
    // the default limits a reused worker has 5000 ms and a fresh one 5000 + 10000 = 15000 ms.
    const qint64 deadline = steadyMs() + limits.fileMs + (fresh ? limits.startMs : 0);
    QByteArray buffer;
    for (;;) {
        if ((stop && stop->load()) || m_down.load()) {
            answer.status = MetadataReadStatus::Stopped;
            answer.error = QStringLiteral("lettura interrotta");
            return answer;
        }
        const qint64 left = deadline - steadyMs();
        if (left <= 0) {
            answer.status = MetadataReadStatus::TimedOut;
            answer.error
                = QStringLiteral("nessuna risposta entro %1 ms").arg(limits.fileMs + (fresh ? limits.startMs : 0));
            return answer;
        }
        pollfd watched{worker.fd, POLLIN, 0};
        // The wait is cut into slices so that the stop flags are looked at again: with the
        // defaults 50 ms at most, or 20 ms when just 20 are left.
        const int ready = ::poll(&watched, 1, int(std::min(left, limits.pollMs)));
        if (ready < 0 && errno != EINTR) {
            answer.error = systemError("poll", errno);
            return answer;
        }
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t n = ::recv(worker.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            answer.error = n == 0 ? QStringLiteral("il lettore di metadati è terminato")
                                  : systemError("lettura dal lettore di metadati", errno);
            return answer;
        }
        buffer.append(chunk, n);
        const qsizetype newline = buffer.indexOf('\n');
        if (newline < 0) {
            if (buffer.size() > kMaxAnswerBytes) {
                answer.error = QStringLiteral("risposta del lettore di metadati troppo lunga");
                return answer;
            }
            continue;
        }
        // One request earns one line. Bytes behind the newline would be taken for the answer to
        // the next file, so the worker is given up.
        if (newline != buffer.size() - 1) {
            answer.error = QStringLiteral("risposta del lettore di metadati non richiesta");
            return answer;
        }
        try {
            const auto json = nlohmann::json::parse(buffer.constData(), buffer.constData() + newline);
            // An error answer concerns the file and not the worker, which stays reusable.
            if (const auto error = json.find("error"); error != json.end()) {
                answer.status = MetadataReadStatus::Unreadable;
                answer.error = QString::fromStdString(error->get<std::string>());
            } else {
                const std::string container = json.at("container").get<std::string>();
                if (container == "none") {
                    answer.status = MetadataReadStatus::NotAnImage;
                } else {
                    answer.fields = exif::fromJson(json.at("fields"));
                    answer.status = MetadataReadStatus::Read;
                }
            }
        } catch (const std::exception &error) {
            // Catches bad JSON, a missing key and a wrong type alike. The status is set again
            // because it may already be Unreadable when the error value turns out not to be a
            // string.
            answer.status = MetadataReadStatus::WorkerFailed;
            answer.error = QStringLiteral("risposta del lettore di metadati illeggibile: %1")
                               .arg(QString::fromUtf8(error.what()));
            return answer;
        }
        reusable = true;
        return answer;
    }
}

MetadataAnswer MetadataWorkers::read(const QString &path, const std::atomic_bool *stop)
{
    // Names are bytes, not always UTF-8: they travel as hexadecimal.
    const QByteArray line
        = QByteArrayLiteral("{\"path_hex\":\"") + QFile::encodeName(path).toHex() + QByteArrayLiteral("\"}\n");

    // A reused worker may have ended while idle: its first failure earns one fresh try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if ((stop && stop->load()) || m_down.load())
            return {MetadataReadStatus::Stopped, {}, QStringLiteral("lettura interrotta")};
        std::optional<Worker> worker;
        std::vector<Worker> stale;
        {
            std::lock_guard lock(m_mutex);
            const qint64 now = steadyMs();
            // With the default 30000 ms, a worker idle since 100000 is dropped by a read at
            // 130000. The dropped ones are ended below, outside the lock.
            std::erase_if(m_idle, [&](const Worker &idle) {
                if (now - idle.idleSince < m_limits.idleMs)
                    return false;
                stale.push_back(idle);
                return true;
            });
            if (!m_idle.empty()) {
                // The most recently used worker is taken first, so surplus ones at the front grow
                // old and get dropped.
                worker = m_idle.back();
                m_idle.pop_back();
            }
        }
        for (Worker &old : stale)
            end(old, false);
        const bool reused = worker.has_value();
        if (!worker) {
            QString error;
            worker = spawn(error);
            if (!worker)
                return {MetadataReadStatus::WorkerFailed, {}, error};
        }
        {
            std::lock_guard lock(m_mutex);
            // Checked under the same lock that shutDown takes: either the worker is in m_busy when
            // shutDown kills the busy ones, or the flag is seen here and the worker is ended.
            if (m_down) {
                end(*worker, true);
                return {MetadataReadStatus::Stopped, {}, QStringLiteral("lettura interrotta")};
            }
            m_busy.insert(worker->pid);
        }
        bool reusable = false;
        MetadataAnswer answer = exchange(*worker, line, !reused, stop, reusable);
        {
            std::lock_guard lock(m_mutex);
            // The pid leaves m_busy before the process is reaped below, so shutDown cannot signal
            // a number the system has already given to another process.
            m_busy.erase(worker->pid);
            if (reusable && !m_down) {
                worker->idleSince = steadyMs();
                m_idle.push_back(*worker);
                return answer;
            }
        }
        end(*worker, !reusable);
        if (reusable)
            return answer;
        // A worker killed by shutDown looks like a crash from here, so its failure is reported as
        // Stopped.
        if (m_down.load() && answer.status == MetadataReadStatus::WorkerFailed)
            answer = {MetadataReadStatus::Stopped, {}, QStringLiteral("lettura interrotta")};
        // Stopped, timed-out and fresh-worker failures are final. A file that hangs thus costs one
        // time limit, not two.
        if (!reused || answer.status != MetadataReadStatus::WorkerFailed)
            return answer;
    }
    // Reached when both attempts drew an idle worker and both failed.
    return {MetadataReadStatus::WorkerFailed, {}, QStringLiteral("il lettore di metadati non risponde")};
}

} // namespace corvanta
