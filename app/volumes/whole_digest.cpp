/*
 * Reads a file once from start to end and derives two things from the same bytes: a SHA-256 over
 * all of them and the shorter fingerprint made from head, tail and size. Each block read goes to
 * both collectors, and the file's facts are taken before and after to notice a change meanwhile.
 * Callers check ok first and then changed, since a read can succeed on a file that moved under it.
 * The worker variant runs the same blocking read off the calling thread.
 */
#include "volumes/whole_digest.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <QtConcurrent/QtConcurrentRun>
#include <openssl/evp.h>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>

#include "volumes/content_fingerprint.h"

namespace corvanta {
namespace {

constexpr qint64 kReadBuffer = 1 << 20;

// Rounds down to whole milliseconds: 5 s and 1,999,999 ns give 5001.
qint64 millisecondsOf(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Change time is compared too, because a program can set the modification time back after writing
// but that itself moves the change time.
bool sameFacts(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

QString systemText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

} // namespace

struct WholeDigest::Context {
    EVP_MD_CTX *md = nullptr;
};

WholeDigest::WholeDigest()
    : m_context(std::make_unique<Context>())
{
    m_context->md = EVP_MD_CTX_new();
    if (!m_context->md || EVP_DigestInit_ex(m_context->md, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

WholeDigest::~WholeDigest()
{
    EVP_MD_CTX_free(m_context->md);
}

void WholeDigest::add(const char *data, qint64 count)
{
    // A negative count would become a huge size_t in the cast, so it is ignored along with zero.
    if (count > 0)
        EVP_DigestUpdate(m_context->md, data, size_t(count));
}

QString WholeDigest::result()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing closes the context for more data, so this can be called once. The 32 bytes become
    // 64 hexadecimal digits.
    EVP_DigestFinal_ex(m_context->md, digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

void PassingSample::add(const char *data, qint64 count)
{
    if (m_head.size() < kFingerprintWholeLimit)
        m_head.append(data, std::min(count, kFingerprintWholeLimit - m_head.size()));
    // A block of at least 64 KiB replaces the tail outright. A smaller one is appended and the
    // front trimmed: 64 KiB held plus 10 KiB new drops the oldest 10 KiB.
    if (count >= kFingerprintHalf) {
        m_tail = QByteArray(data + count - kFingerprintHalf, kFingerprintHalf);
    } else {
        m_tail.append(data, count);
        if (m_tail.size() > kFingerprintHalf)
            m_tail.remove(0, m_tail.size() - kFingerprintHalf);
    }
    m_size += count;
}

QString PassingSample::fingerprint() const
{
    // Up to the limit the head holds the whole file. Above it only the head's first half counts:
    // for 200 KiB, the first 64 KiB and the last 64 KiB.
    if (m_size <= kFingerprintWholeLimit)
        return fingerprintOfSample(m_head.left(m_size), m_size);
    return fingerprintOfSample(m_head.left(kFingerprintHalf) + m_tail, m_size);
}

WholeFileRead readWholeFile(const QString &path, bool fromDisk)
{
    WholeFileRead read;
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then turns it away.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        read.error = systemText(errno);
        return read;
    }
    // Closes the descriptor on every return below, including the early ones.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before { };
    if (::fstat(fd, &before) != 0) {
        read.error = systemText(errno);
        return read;
    }
    if (!S_ISREG(before.st_mode)) {
        read.error = QStringLiteral("not a regular file");
        return read;
    }
    if (fromDisk) {
        // Clean pages go; dirty ones would stay, so the caller has synced first.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    WholeDigest digest;
    PassingSample sample;
    const std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), size_t(kReadBuffer));
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR)
                continue;
            read.error = systemText(errno);
            return read;
        }
        if (got == 0)
            break;
        digest.add(buffer.get(), got);
        sample.add(buffer.get(), got);
    }
    struct stat after { };
    if (::fstat(fd, &after) != 0) {
        read.error = systemText(errno);
        return read;
    }
    read.ok = true;
    read.digest = digest.result();
    read.fingerprint = sample.fingerprint();
    read.size = sample.size();
    read.mtimeMs = millisecondsOf(after.st_mtim);
    // The byte count is compared as well as the two stats. A changed file still returns ok with
    // its digest, so the caller must look at this flag.
    read.changed = !sameFacts(before, after) || sample.size() != qint64(after.st_size);
    return read;
}

QCoro::Task<WholeFileRead> readWholeFileOnWorker(QString path, bool fromDisk)
{
    // The path is captured by value, so the worker does not depend on the caller's string.
    QFuture<WholeFileRead> future = QtConcurrent::run([path, fromDisk] { return readWholeFile(path, fromDisk); });
    const WholeFileRead read = co_await std::move(future);
    co_return read;
}

} // namespace corvanta
