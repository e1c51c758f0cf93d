#include "core/zip_archive.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

#include "platform/clock.h"

namespace corvanta {
namespace {

constexpr qint64 kChunk = 64 * 1024;

std::optional<qint64> &writeFailureAfter()
{
    static std::optional<qint64> limit;
    return limit;
}

QString libraryText(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("Errore ZIP sconosciuto");
}

} // namespace

// Where the archive's bytes go. A failing device is not reported to the library:
// libarchive 3.6.2 leaks its deflate stream when an entry fails midway, so the
// sink remembers the error, swallows the rest, and the writer ends the archive
// cleanly before it throws.
struct ZipWriteSink {
    QIODevice *device;
    qint64 written = 0;
    std::optional<QString> error;
};

namespace {

la_ssize_t writeToDevice(archive *, void *clientData, const void *buffer, size_t length)
{
    auto *sink = static_cast<ZipWriteSink *>(clientData);
    if (sink->error)
        return la_ssize_t(length);
    const std::optional<qint64> limit = writeFailureAfter();
    if (limit && sink->written + qint64(length) > *limit) {
        sink->error = QStringLiteral("Scrittura interrotta (prova)");
        return la_ssize_t(length);
    }
    const qint64 n = sink->device->write(static_cast<const char *>(buffer), qint64(length));
    if (n != qint64(length)) {
        sink->error = sink->device->errorString();
        return la_ssize_t(length);
    }
    sink->written += n;
    return la_ssize_t(n);
}

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};

} // namespace

namespace zipTesting {
void setWriteFailureAfter(std::optional<qint64> bytes)
{
    writeFailureAfter() = bytes;
}
} // namespace zipTesting

ZipEntryWriter::ZipEntryWriter(QIODevice &out, const QString &entryName, qint64 size, const QString &password)
    : m_out(out)
{
    m_archive = archive_write_new();
    if (!m_archive)
        throw ZipError(QStringLiteral("Errore creazione ZIP"));
    auto check = [this](int r) {
        if (r != ARCHIVE_OK)
            fail();
    };
    check(archive_write_set_format_zip(m_archive));
    check(archive_write_set_options(m_archive, "zip:compression=deflate"));
    check(archive_write_set_options(m_archive, "zip:compression-level=1"));
    if (!password.isEmpty()) {
        check(archive_write_set_options(m_archive, "zip:encryption=aes256"));
        check(archive_write_set_passphrase(m_archive, password.toUtf8().constData()));
    }
    // Without this the last block is padded with zeros to 10,240 bytes.
    check(archive_write_set_bytes_in_last_block(m_archive, 1));
    m_sink = new ZipWriteSink{&m_out, 0, std::nullopt};
    const int opened = archive_write_open2(
        m_archive, m_sink, nullptr, writeToDevice, nullptr, [](archive *, void *clientData) -> int {
            delete static_cast<ZipWriteSink *>(clientData);
            return ARCHIVE_OK;
        });
    check(opened);

    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), entryName.toUtf8().constData());
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_mtime(entry.get(), time_t(clock().epochMs() / 1000), 0);
    const int header = archive_write_header(m_archive, entry.get());
    if (m_sink->error)
        abandon();
    check(header);
}

ZipEntryWriter::~ZipEntryWriter()
{
    if (!m_archive)
        return;
    if (!m_finished) {
        // Dropped unfinished: end it into the void, so nothing more reaches the device.
        m_sink->error = QStringLiteral("Archivio ZIP interrotto");
        archive_write_finish_entry(m_archive);
        archive_write_close(m_archive);
    }
    archive_write_free(m_archive);
}

void ZipEntryWriter::abandon()
{
    const QString text = *m_sink->error;
    archive_write_finish_entry(m_archive);
    archive_write_close(m_archive);
    archive_write_free(m_archive);
    m_archive = nullptr;
    throw ZipError(text);
}

void ZipEntryWriter::fail()
{
    const QString text = libraryText(m_archive);
    archive_write_fail(m_archive);
    archive_write_free(m_archive);
    m_archive = nullptr;
    throw ZipError(text);
}

void ZipEntryWriter::write(const char *data, qint64 size)
{
    if (!m_archive || m_finished)
        throw ZipError(QStringLiteral("Archivio ZIP già chiuso"));
    while (size > 0) {
        const la_ssize_t n = archive_write_data(m_archive, data, size_t(std::min(size, kChunk)));
        if (m_sink->error)
            abandon();
        if (n <= 0)
            fail();
        data += n;
        size -= n;
    }
}

void ZipEntryWriter::finish()
{
    if (!m_archive || m_finished)
        throw ZipError(QStringLiteral("Archivio ZIP già chiuso"));
    const int entryEnded = archive_write_finish_entry(m_archive);
    if (m_sink->error)
        abandon();
    if (entryEnded != ARCHIVE_OK)
        fail();
    const int closed = archive_write_close(m_archive);
    if (m_sink->error)
        abandon();
    if (closed != ARCHIVE_OK)
        fail();
    m_finished = true;
}

void writeZipEntry(QIODevice &out, const QString &entryName, const QByteArray &data, const QString &password)
{
    ZipEntryWriter writer(out, entryName, data.size(), password);
    writer.write(data);
    writer.finish();
}

bool readZipEntry(
    const QString &archivePath, const QString &entryName, const QString &password, QIODevice &out, qint64 maxBytes)
{
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    if (!a)
        throw ZipError(QStringLiteral("Errore lettura ZIP"));
    archive_read_support_format_zip_seekable(a.get());
    // An empty passphrase would be tried as one; none means "not protected".
    if (!password.isEmpty())
        archive_read_add_passphrase(a.get(), password.toUtf8().constData());
    if (archive_read_open_filename(a.get(), QFile::encodeName(archivePath).constData(), size_t(kChunk)) != ARCHIVE_OK)
        throw ZipError(libraryText(a.get()));

    const QByteArray wanted = entryName.toUtf8();
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return false;
        if (r < ARCHIVE_WARN)
            throw ZipError(libraryText(a.get()));
        const char *name = archive_entry_pathname_utf8(entry);
        if (!name || wanted != name) {
            if (archive_read_data_skip(a.get()) < ARCHIVE_WARN)
                throw ZipError(libraryText(a.get()));
            continue;
        }
        QByteArray buffer(int(kChunk), Qt::Uninitialized);
        qint64 total = 0;
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), buffer.data(), size_t(buffer.size()));
            // A warning counts: a bad authentication code or size arrives as one after the data.
            if (n < 0)
                throw ZipError(libraryText(a.get()));
            if (n == 0)
                return true;
            total += n;
            if (total > maxBytes)
                throw ZipError(QStringLiteral("Voce %1 troppo grande (oltre %2 byte)").arg(entryName).arg(maxBytes));
            if (out.write(buffer.constData(), n) != n)
                throw ZipError(out.errorString());
        }
    }
}

} // namespace corvanta
