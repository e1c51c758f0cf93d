#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

class QIODevice;
struct archive;

namespace corvanta {

struct ZipWriteSink;

// Every failure of a ZIP archive: the library's own text, or ours.
class ZipError final : public std::runtime_error {
public:
    enum class Reason {
        // The archive: damaged, not a ZIP, a wrong password, a bad authentication code.
        Archive,
        // More inflated bytes than the caller allows.
        TooLarge,
        // The device refused the bytes (its error string is the message).
        Output,
    };
    explicit ZipError(const QString &message, Reason reason = Reason::Archive)
        : std::runtime_error(message.toStdString())
        , m_reason(reason)
    { }
    QString message() const { return QString::fromUtf8(what()); }
    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

// Writes a ZIP archive of one entry into a device, fed in chunks: deflate at level 1,
// and with a password WinZip AES-256 (AE-1). Nothing is padded after the end record.
// The archive is whole only once finish() has returned; a writer dropped before
// that leaves the device with a broken archive, so the caller commits its file
// (a QSaveFile) only after finish().
class ZipEntryWriter final {
public:
    // Throws ZipError when the library refuses the options or the header.
    ZipEntryWriter(QIODevice &out, const QString &entryName, qint64 size, const QString &password = {});
    ~ZipEntryWriter();
    ZipEntryWriter(const ZipEntryWriter &) = delete;
    ZipEntryWriter &operator=(const ZipEntryWriter &) = delete;

    void write(const char *data, qint64 size);
    void write(const QByteArray &data) { write(data.constData(), data.size()); }
    // Ends the entry and the archive; throws ZipError on any failure.
    void finish();

private:
    // A library error: the archive is failed and freed.
    [[noreturn]] void fail();
    // A device error: the archive is ended into the void and freed.
    [[noreturn]] void abandon();

    archive *m_archive = nullptr;
    ZipWriteSink *m_sink = nullptr; // owned by the archive
    QIODevice &m_out;
    bool m_finished = false;
};

// One whole archive in one call.
void writeZipEntry(QIODevice &out, const QString &entryName, const QByteArray &data, const QString &password = {});

// Reads the entry whose stored name (UTF-8) is exactly entryName from the archive
// file into a device, in chunks. Throws ZipError with the library's text on a bad
// archive, password or authentication code, "Voce <name> troppo grande (oltre <n>
// byte)" once more than maxBytes have been inflated, and the device's error when it
// refuses a chunk (a device may refuse content it judges from its first bytes).
// Answers false, with nothing written, when the archive has no such entry. The bytes
// written are trustworthy only when the call returned true: checks that fail after
// the data (the authentication code, the size) throw at the end. An archive comment
// of any length the format allows (65,535 bytes) is read past.
bool readZipEntry(
    const QString &archivePath, const QString &entryName, const QString &password, QIODevice &out, qint64 maxBytes);

namespace zipTesting {
// Makes every archive write fail once this many bytes have reached the device; none
// puts normal writing back. For tests of a write that breaks off halfway.
void setWriteFailureAfter(std::optional<qint64> bytes);
} // namespace zipTesting

} // namespace corvanta
