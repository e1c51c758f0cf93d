#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

#include <qcoro/qcorotask.h>

namespace corvanta {

// A file that could not be opened, positioned or read; what() is the system's text.
class FingerprintError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Content at most this long is hashed whole; longer content as its first and last half.
inline constexpr qint64 kFingerprintWholeLimit = 131072;
inline constexpr qint64 kFingerprintHalf = 65536;

// The catalogue key: the first 20 lower-case hex digits of SHA-256 over the sample
// (whole content up to 128 KiB, else first and last 64 KiB) followed by the size in
// decimal digits. The three forms give the same value for the same content.

// Bytes form: the whole content is in memory.
QString bytesFingerprint(const QByteArray &bytes);
// The digest over a sample already taken and the size to mix in.
QString fingerprintOfSample(const QByteArray &sample, qint64 size);

// Synchronous readers; throw FingerprintError. The scan form hashes the size given.
QString fileFingerprintSync(const QString &path, qint64 size);
QString fileFingerprintSync(const QString &path);

// Scan form and path form, each read on a short-lived worker.
QCoro::Task<QString> contentFingerprint(const QString &path, qint64 size);
QCoro::Task<QString> contentFingerprint(const QString &path);

} // namespace corvanta
