#include "volumes/content_fingerprint.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>
#include <fcntl.h>
#include <openssl/evp.h>
#include <qcoro/qcorofuture.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvanta {
namespace {

// What a worker hands back: the fingerprint, or the error text to raise on the caller's side.
struct WorkerResult {
    QString fingerprint;
    std::optional<QString> error;
};

// An open descriptor, closed however the read ends.
class ReadOnlyFile final {
public:
    explicit ReadOnlyFile(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC))
    {
        if (m_fd < 0)
            throw FingerprintError(std::strerror(errno));
    }
    ~ReadOnlyFile() { ::close(m_fd); }
    Q_DISABLE_COPY_MOVE(ReadOnlyFile)

    qint64 size() const
    {
        struct stat facts { };
        if (::fstat(m_fd, &facts) != 0)
            throw FingerprintError(std::strerror(errno));
        return qint64(facts.st_size);
    }

    // Fills from `position` on; a short count is the end of the file (it shrank).
    qint64 readAt(char *into, qint64 position, qint64 count) const
    {
        qint64 filled = 0;
        while (filled < count) {
            const ssize_t got = ::pread(m_fd, into + filled, size_t(count - filled), off_t(position + filled));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                throw FingerprintError(std::strerror(errno));
            }
            if (got == 0)
                break;
            filled += got;
        }
        return filled;
    }

private:
    int m_fd;
};

// Straight into the sample's own block: no buffered stream between the disk and the
// digest, and no copy of the halves into a second buffer.
QByteArray sampleOf(const ReadOnlyFile &file, qint64 size)
{
    if (size < 0)
        throw FingerprintError("negative file size");
    if (size <= kFingerprintWholeLimit) {
        QByteArray sample(size, Qt::Uninitialized);
        sample.truncate(file.readAt(sample.data(), 0, size));
        return sample;
    }
    QByteArray sample(2 * kFingerprintHalf, Qt::Uninitialized);
    const qint64 head = file.readAt(sample.data(), 0, kFingerprintHalf);
    const qint64 tail = file.readAt(sample.data() + head, size - kFingerprintHalf, kFingerprintHalf);
    sample.truncate(head + tail);
    return sample;
}

// Runs on the worker: a reader's exception becomes an error text.
WorkerResult guardedRead(const QString &path, std::optional<qint64> size)
{
    try {
        return {size ? fileFingerprintSync(path, *size) : fileFingerprintSync(path), std::nullopt};
    } catch (const std::exception &error) {
        return {QString(), QString::fromStdString(error.what())};
    }
}

QCoro::Task<QString> onWorker(QString path, std::optional<qint64> size)
{
    QFuture<WorkerResult> future = QtConcurrent::run(guardedRead, path, size);
    const WorkerResult result = co_await future;
    if (result.error)
        throw FingerprintError(result.error->toStdString());
    co_return result.fingerprint;
}

} // namespace

QString fingerprintOfSample(const QByteArray &sample, qint64 size)
{
    // OpenSSL's SHA-256 uses the processor's SHA instructions; Qt's own is several times
    // slower, and hashing is most of a fingerprint's cost once the file is cached.
    const QByteArray digits = QByteArray::number(size);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1
        && EVP_DigestUpdate(context, sample.constData(), size_t(sample.size())) == 1
        && EVP_DigestUpdate(context, digits.constData(), size_t(digits.size())) == 1
        && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
        // Not expected with a working OpenSSL; Qt's digest gives the same value.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(sample);
        hash.addData(digits);
        return QString::fromLatin1(hash.result().left(10).toHex());
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), 10).toHex());
}

QString bytesFingerprint(const QByteArray &bytes)
{
    const qint64 size = bytes.size();
    if (size <= kFingerprintWholeLimit)
        return fingerprintOfSample(bytes, size);
    return fingerprintOfSample(bytes.left(kFingerprintHalf) + bytes.right(kFingerprintHalf), size);
}

QString fileFingerprintSync(const QString &path, qint64 size)
{
    const ReadOnlyFile file(path);
    return fingerprintOfSample(sampleOf(file, size), size);
}

QString fileFingerprintSync(const QString &path)
{
    const ReadOnlyFile file(path);
    const qint64 size = file.size();
    return fingerprintOfSample(sampleOf(file, size), size);
}

QCoro::Task<QString> contentFingerprint(const QString &path, qint64 size)
{
    return onWorker(path, size);
}

QCoro::Task<QString> contentFingerprint(const QString &path)
{
    return onWorker(path, std::nullopt);
}

} // namespace corvanta
