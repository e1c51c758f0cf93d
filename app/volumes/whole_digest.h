#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

namespace corvanta {

// SHA-256 over every byte of a file, as 64 lower-case hexadecimal digits: what proves a
// copy whole, where the fingerprint (head, tail and size) only names the file.
class WholeDigest final {
public:
    WholeDigest();
    ~WholeDigest();
    WholeDigest(const WholeDigest &) = delete;
    WholeDigest &operator=(const WholeDigest &) = delete;

    void add(const char *data, qint64 count);
    // The digest of what was added; the object is spent afterwards.
    QString result();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// Keeps what the fingerprint needs while a file's bytes stream past: the first 128 KiB
// and the last 64 KiB, enough for both sides of the whole-content limit.
class PassingSample final {
public:
    void add(const char *data, qint64 count);
    qint64 size() const { return m_size; }
    QString fingerprint() const;

private:
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_size = 0;
};

// One read of a whole file to its end.
struct WholeFileRead {
    bool ok = false;
    QString error; // the system's text when not ok
    QString digest;
    QString fingerprint; // the catalogue key of the same bytes
    qint64 size = 0;
    qint64 mtimeMs = 0;
    // Size, modification or change time moved while it was read: the bytes are a mix.
    bool changed = false;
};

// Blocking (a worker's job). Only a regular file is read (never a FIFO or a device);
// links are followed. `fromDisk` drops the file's cached pages first, so what is read
// comes from the disk itself, not from memory the write left behind.
WholeFileRead readWholeFile(const QString &path, bool fromDisk = false);
// The same on a short-lived worker.
QCoro::Task<WholeFileRead> readWholeFileOnWorker(QString path, bool fromDisk = false);

} // namespace corvanta
