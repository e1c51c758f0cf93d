#include "volumes/content_fingerprint.h"

#include <QCryptographicHash>
#include <QFile>

#include <optional>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>
#include <openssl/evp.h>
#include <qcoro/qcorofuture.h>

namespace corvanta {
namespace {

// What a worker hands back: the fingerprint, or the error text to raise on the caller's side.
struct WorkerResult {
    QString fingerprint;
    std::optional<QString> error;
};

QByteArray readAt(QFile &file, qint64 position, qint64 count)
{
    if (!file.seek(position))
        throw FingerprintError(file.errorString().toStdString());
    QByteArray bytes(count, Qt::Uninitialized);
    qint64 filled = 0;
    // A short read is the end of the file (it shrank); -1 is an error.
    while (filled < count) {
        const qint64 got = file.read(bytes.data() + filled, count - filled);
        if (got < 0)
            throw FingerprintError(file.errorString().toStdString());
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return bytes;
}

QByteArray sampleOf(QFile &file, qint64 size)
{
    if (size < 0)
        throw FingerprintError("negative file size");
    if (size <= kFingerprintWholeLimit)
        return readAt(file, 0, size);
    QByteArray sample = readAt(file, 0, kFingerprintHalf);
    sample += readAt(file, size - kFingerprintHalf, kFingerprintHalf);
    return sample;
}

void openForReading(QFile &file)
{
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw FingerprintError(file.errorString().toStdString());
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
    QFile file(path);
    openForReading(file);
    return fingerprintOfSample(sampleOf(file, size), size);
}

QString fileFingerprintSync(const QString &path)
{
    QFile file(path);
    openForReading(file);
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
