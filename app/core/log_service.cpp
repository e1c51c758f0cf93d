/*
 * Keeps one append-only log file for the process and sends the program's own lines, Qt's messages
 * and error reports into it. Start-up claims the single initialisation, opens the file and then
 * installs the Qt message handler; from there each line is time-stamped by logLine and written by
 * writeRaw. One shared state, guarded by its mutex, holds the descriptor and path, while a
 * per-thread flag stops a line from causing another. Until a file is open, log() prints to stderr
 * instead. The file also turns stack traces and exceptions into text for such reports.
 */
#include "core/log_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/platform_paths.h"

namespace corvanta {
namespace {

// 5 × 1024 × 1024 bytes. The test is "greater than", so a file of exactly 5'242'880 bytes is kept
// and one byte more rotates it.
constexpr qint64 kRotateAbove = 5'242'880;

// The mutex guards the descriptor, the path and the initialised flag. It is not recursive, so a
// function that holds it must not call another that takes it.
struct LogState {
    QMutex mutex;
    bool initialised = false;
    QString logFile;
    // -1 means that no file is open; writeRaw then drops its bytes and log() uses the console.
    int fd = -1;
    QtMessageHandler previousHandler = nullptr;
};

LogState &state()
{
    static LogState *s = new LogState; // never freed: lines may arrive during exit
    return *s;
}

// A warning raised while a line is being written must not write again.
thread_local bool t_writing = false;

// The lock is held until the last byte is out, so lines from different threads can't mix even when
// one line needs several writes.
void writeRaw(const QByteArray &bytes)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fd < 0)
        return;
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write may take only part of the bytes: if 60 of 100 go out, data moves on by 60 and the
        // loop tries the remaining 40.
        const ssize_t n = ::write(s.fd, data, size_t(left));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same bytes are
            // tried again. On other errors the rest of the line is given up, as logging must not
            // stop the program.
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        left -= n;
    }
}

// Formatting or writing can itself raise a Qt message, which comes back here through
// qtMessageHandler on the same thread. The flag ends that second call before it reaches the mutex
// this thread may already hold.
void logLine(const QString &message)
{
    if (t_writing)
        return;
    t_writing = true;
    // Everything is swallowed so that the flag is always cleared below; if it stayed set, this
    // thread would log nothing more.
    try {
        writeRaw(formatLogLine(QDateTime::currentDateTime(), message).toUtf8());
    } catch (...) {
    }
    t_writing = false;
}

bool fileIsOpen()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.fd >= 0;
}

// The first initialisation of the run wins; later ones do nothing.
bool claimInitialisation()
{
    // Test and set happen under one lock, so of two threads starting at once only one gets true.
    // The claim is kept when opening the file fails later.
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.initialised)
        return false;
    s.initialised = true;
    return true;
}

int openForAppend(const QString &path)
{
    // O_APPEND puts each write at the current end of the file, even when another process appends
    // to it too. O_CLOEXEC keeps the descriptor out of programs that this one starts.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void qtMessageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logLine(qtMessageLine(message));
}

} // namespace

// For example, " a\n\n b " becomes "a | b". A message of blank lines only gives an empty text.
QString qtMessageLine(const QString &message)
{
    // The web engine reports its set-up as a block of lines at every start.
    QStringList parts;
    for (const QString &line : message.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            parts << trimmed;
    }
    return parts.join(QStringLiteral(" | "));
}

QString formatLogLine(const QDateTime &when, const QString &message)
{
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral("  ") + message + QLatin1Char('\n');
}

// With 123 milliseconds and extraMicros 7 the stamp ends in ".123007": the zero padding to three
// digits keeps the 7 in the place of single microseconds.
QString formatLogHeader(const QDateTime &when, int extraMicros)
{
    // Milliseconds always; the microseconds beyond them only when there are any.
    QString stamp = when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros > 0)
        stamp += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    return QStringLiteral("=== Corvanta avviato ") + stamp + QStringLiteral(" ===\n");
}

namespace {

// A line break stays, but what follows it is indented, so it reads as part of this entry and
// never as an entry of its own (every entry starts with its time). Other control characters
// are written escaped: a backslash and r or t, else a backslash, u and four hexadecimal digits.
QString escapeLogText(const QString &message)
{
    const auto breaks = [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029;
    };
    // Most messages hold no control character and are returned as they are, without building a
    // copy.
    if (std::none_of(message.begin(), message.end(), breaks))
        return message;
    QString out;
    out.reserve(message.size() + 16);
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message[i];
        if (!breaks(c)) {
            out += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            out += c;
            // A following line that already starts with a space is left alone: "a\nb" gets two
            // spaces before the b, while "a\n b" stays unchanged.
            if (i + 1 == message.size() || message[i + 1] != QLatin1Char(' '))
                out += QLatin1String("  ");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += QStringLiteral("\\u%1").arg(int(c.unicode()), 4, 16, QLatin1Char('0'));
            break;
        }
    }
    return out;
}

} // namespace

void log(const QString &message)
{
    // One line per call: a file name a phone chose may hold a line break, and must
    // not be able to write lines of its own.
    const QString line = escapeLogText(message);
    // fileIsOpen releases the mutex before logLine takes it again, so the two calls don't block
    // each other.
    if (fileIsOpen()) {
        logLine(line);
        return;
    }
    if (t_writing)
        return;
    // Before the file is open, lines go to the console as Qt's debug print would.
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

QString appSupportDirSync()
{
    // The result of mkpath is not reported; initSync checks for itself that the folder exists.
    const QString folder = platform::supportFolder();
    QDir().mkpath(folder);
    return folder;
}

QCoro::Task<QString> appSupportDir()
{
    co_return appSupportDirSync();
}

QCoro::Task<> LogService::init()
{
    // Nothing here waits: the log is ready when the call returns its task, so lines logged right
    // after it reach the file.
    initSync();
    co_return;
}

void LogService::initSync()
{
    LogState &s = state();
    if (!claimInitialisation())
        return;
    // Failures below end up as one line on stderr and the program runs on without a log file.
    try {
        const QString folder = appSupportDirSync();
        if (!QFileInfo(folder).isDir())
            throw std::runtime_error("cannot create " + folder.toStdString());
        const QString current = folder + QStringLiteral("/corvanta.log");
        const QString old = folder + QStringLiteral("/corvanta.old.log");

        const QFileInfo info(current);
        if (info.exists() && info.size() > kRotateAbove) {
            // The old log goes first because QFile::rename refuses to replace an existing file.
            // One earlier log is kept, so at most two files remain.
            if (QFile::exists(old) && !QFile::remove(old))
                throw std::runtime_error("cannot remove " + old.toStdString());
            if (!QFile::rename(current, old))
                throw std::runtime_error("cannot rename " + current.toStdString());
        }

        const int fd = openForAppend(current);
        {
            QMutexLocker lock(&s.mutex);
            // Set before the descriptor is checked, so after a failed open logFile() still names
            // the path while writesToFile() is false.
            s.logFile = current;
        }
        if (fd < 0)
            throw std::runtime_error("cannot open " + current.toStdString() + ": " + std::strerror(errno));
        {
            QMutexLocker lock(&s.mutex);
            s.fd = fd;
        }
        const auto micros
            = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
        // The count is split for the header: 1'700'000'123'007 microseconds give 1'700'000'123
        // milliseconds and 7 beyond them.
        writeRaw(formatLogHeader(QDateTime::fromMSecsSinceEpoch(micros / 1000), int(micros % 1000)).toUtf8());
        // Installed last, so Qt's messages arrive only once there is an open file and the header
        // stands above them.
        s.previousHandler = qInstallMessageHandler(qtMessageHandler);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "LogService init error: %s\n", e.what());
    }
}

void LogService::attachWithoutRotation()
{
    LogState &s = state();
    // Shares its claim with initSync: whichever of the two runs first decides how the log is
    // opened.
    if (!claimInitialisation())
        return;
    const QString current = appSupportDirSync() + QStringLiteral("/corvanta.log");
    const int fd = openForAppend(current);
    if (fd < 0) {
        std::fprintf(stderr, "LogService init error: cannot open %s\n", qPrintable(current));
        return;
    }
    {
        QMutexLocker lock(&s.mutex);
        s.logFile = current;
        s.fd = fd;
    }
    s.previousHandler = qInstallMessageHandler(qtMessageHandler);
}

bool LogService::writesToFile()
{
    return fileIsOpen();
}

QString LogService::logFile()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.logFile;
}

void LogService::logFrameworkError(const QString &what, const QString &stack)
{
    // Goes straight to logLine, not through log(), so the text is not escaped and a trace keeps
    // one frame per line.
    logLine(QStringLiteral("VIEWKIT_ERROR: ") + what);
    logLine(QStringLiteral("STACK: ") + stack);
}

void LogService::logUncaughtError(const QString &what, const QString &stack)
{
    logLine(QStringLiteral("UNCAUGHT: ") + what);
    logLine(QStringLiteral("STACK: ") + stack);
}

void LogService::resetForTesting()
{
    LogState &s = state();
    // Writers hold the same mutex, so the descriptor can't be closed in the middle of a line.
    QMutexLocker lock(&s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.initialised = false;
    s.logFile.clear();
    if (s.previousHandler || true)
        qInstallMessageHandler(nullptr);
    s.previousHandler = nullptr;
}

QString currentStackTrace()
{
    void *frames[48];
    const int count = ::backtrace(frames, 48);
    // The first frame is this function itself, so a count of one leaves no caller to report. With
    // 48 slots, at most 47 callers are listed.
    if (count <= 1)
        return {};
    char **symbols = ::backtrace_symbols(frames, count);
    if (!symbols)
        return {};
    QStringList lines;
    for (int i = 1; i < count; ++i) // skip this function
        lines << QString::fromLocal8Bit(symbols[i]);
    // backtrace_symbols returns one allocated block that holds both the array and its texts; the
    // texts must not be freed one by one.
    std::free(symbols);
    return lines.join(QLatin1Char('\n'));
}

// Throwing the stored exception again is how its type is found out. A null pointer throws nothing
// and gives the empty text.
QString describeException(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("eccezione sconosciuta");
    }
    return {};
}

} // namespace corvanta
