/*
 * Writes and reads ZIP entries through libarchive, with callbacks of its own in place of the
 * library's file access. ZipEntryWriter feeds data to the library, which hands finished blocks to
 * writeToDevice; a device error comes back through the shared sink, not through the library's
 * result. readZipEntry opens the file, lets hideLongComment shorten the view, then walks the
 * headers while readView, seekView and skipView move one shared position. A writer goes through
 * constructor, write and finish in that order, and both failure paths free the archive and null
 * m_archive, which later calls and the destructor test.
 */
#include "core/zip_archive.h"

#include <QFile>
#include <QIODevice>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <sys/stat.h>

#include "platform/clock.h"

namespace corvanta {
namespace {

constexpr qint64 kChunk = 64 * 1024;

// One limit for the whole process, shared by all writers; none means no artificial failure.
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
    // Claiming the full length keeps the library going after an error, so it can still end the
    // archive normally.
    if (sink->error)
        return la_ssize_t(length);
    const std::optional<qint64> limit = writeFailureAfter();
    // The block that would cross the limit is dropped whole: with a limit of 100 and 80 written,
    // 20 more bytes pass but 30 fail and written stays 80.
    if (limit && sink->written + qint64(length) > *limit) {
        sink->error = QStringLiteral("Scrittura interrotta (prova)");
        return la_ssize_t(length);
    }
    const qint64 n = sink->device->write(static_cast<const char *>(buffer), qint64(length));
    // A short write is an error just like -1: the rest is not retried.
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

constexpr qint64 kEndRecordBytes = 22;
constexpr qint64 kMaxCommentBytes = 65535;

quint16 littleEndian16(const char *p)
{
    // The casts to quint8 stop a signed char from spreading its sign bit: bytes 0x34 0x12 give
    // 0x1234.
    return quint16(quint8(p[0]) | (quint8(p[1]) << 8));
}

// The archive file as the library sees it. libarchive looks for the end record only in
// the last 16 KiB, so an archive with a longer comment (the format allows 65,535
// bytes) is shown to it ending at its end record, with a comment of length 0.
struct ArchiveView {
    int fd = -1;
    qint64 length = 0;
    // Stays between 0 and length; the read, seek and skip callbacks all rely on that.
    qint64 position = 0;
    // Where the comment length stands in the end record, when it is hidden.
    std::optional<qint64> commentLengthAt;
    QByteArray buffer = QByteArray(int(kChunk), Qt::Uninitialized);

    ~ArchiveView()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Finds the end record from the end: the last "PK\5\6" whose comment runs exactly to
// the end of the file.
void hideLongComment(ArchiveView &view)
{
    // At most 65,557 bytes: the longest comment plus the record before it. A shorter file is read
    // whole.
    const qint64 tail = std::min(view.length, kMaxCommentBytes + kEndRecordBytes);
    if (tail < kEndRecordBytes)
        return;
    QByteArray bytes(int(tail), Qt::Uninitialized);
    qint64 got = 0;
    while (got < tail) {
        const ssize_t n = ::pread(view.fd, bytes.data() + got, size_t(tail - got), off_t(view.length - tail + got));
        if (n < 0 && errno == EINTR)
            continue;
        // A read error or an early end leaves the view unchanged, and the library judges the file
        // as it stands.
        if (n <= 0)
            return;
        got += n;
    }
    // Starts at the last place where a whole record fits, so reading p[20] and p[21] stays inside
    // the buffer.
    for (qint64 i = tail - kEndRecordBytes; i >= 0; --i) {
        const char *p = bytes.constData() + i;
        if (p[0] != 'P' || p[1] != 'K' || p[2] != 5 || p[3] != 6)
            continue;
        const qint64 comment = littleEndian16(p + 20);
        // The signature may also occur by chance inside the comment; a length that misses the end
        // of the file rules such a match out.
        if (i + kEndRecordBytes + comment != tail)
            continue;
        if (comment > 0) {
            // Turns the place in the tail into a place in the file. With 120,000 bytes and a
            // 40,000-byte comment, i is 25,535 and the tail starts at 54,443, so the record is at
            // 79,978, the view ends at 80,000 and the comment length stands at 79,998.
            const qint64 record = view.length - tail + i;
            view.length = record + kEndRecordBytes;
            view.commentLengthAt = record + 20;
        }
        return;
    }
}

la_ssize_t readView(archive *, void *clientData, const void **block)
{
    auto *view = static_cast<ArchiveView *>(clientData);
    // Measured against the shortened length, so the hidden comment is never handed out.
    const qint64 wanted = std::min<qint64>(view->buffer.size(), view->length - view->position);
    if (wanted <= 0) {
        *block = nullptr;
        return 0;
    }
    ssize_t n = 0;
    do {
        // pread takes its offset from the view, so position is the only one to keep right and
        // seeking needs no system call.
        n = ::pread(view->fd, view->buffer.data(), size_t(wanted), off_t(view->position));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return ARCHIVE_FATAL;
    if (view->commentLengthAt) {
        // Each of the two bytes is tested by itself, because a block can begin or end between
        // them. Left unpatched, the record would announce a comment that the view no longer holds.
        for (qint64 at = *view->commentLengthAt; at < *view->commentLengthAt + 2; ++at) {
            if (at >= view->position && at < view->position + n)
                view->buffer[int(at - view->position)] = 0;
        }
    }
    view->position += n;
    *block = view->buffer.constData();
    return n;
}

la_int64_t seekView(archive *, void *clientData, la_int64_t offset, int whence)
{
    auto *view = static_cast<ArchiveView *>(clientData);
    qint64 target = offset;
    if (whence == SEEK_CUR)
        target += view->position;
    else if (whence == SEEK_END)
        target += view->length;
    // A target before the start is refused, one past the end stops at the end. SEEK_END counts
    // from the shortened length: 80,000 with offset -16,384 gives 63,616.
    if (target < 0)
        return ARCHIVE_FATAL;
    view->position = std::min(target, view->length);
    return view->position;
}

la_int64_t skipView(archive *, void *clientData, la_int64_t request)
{
    auto *view = static_cast<ArchiveView *>(clientData);
    // The library is told how far the skip really went, which is less than it asked for near the
    // end.
    const qint64 skipped = std::clamp<qint64>(request, 0, view->length - view->position);
    view->position += skipped;
    return skipped;
}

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
    // Even a warning ends construction here. The destructor does not run for a constructor that
    // throws, so fail() has to free the archive itself.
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
    // Created only now: a refused option above goes to fail(), which never touches the sink.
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
    // Checked before the library's result, because writeToDevice reports success even when the
    // device failed.
    if (m_sink->error)
        abandon();
    check(header);
}

ZipEntryWriter::~ZipEntryWriter()
{
    // Null after fail() or abandon(), which have already freed everything.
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
    // Copied first, since freeing the archive deletes the sink that holds the text.
    const QString text = *m_sink->error;
    archive_write_finish_entry(m_archive);
    archive_write_close(m_archive);
    archive_write_free(m_archive);
    m_archive = nullptr;
    throw ZipError(text);
}

void ZipEntryWriter::fail()
{
    // The text belongs to the archive, so it is taken before the archive is freed.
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
        // Goes on by what the library accepted. 150,000 bytes are offered as 65,536, 65,536 and
        // 18,928 when each chunk is taken whole; a size of 0 writes nothing.
        const la_ssize_t n = archive_write_data(m_archive, data, size_t(std::min(size, kChunk)));
        if (m_sink->error)
            abandon();
        // Zero counts as failure too, or the loop would never end.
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
    // Ending the entry and closing the archive can each send remaining bytes to the device, so the
    // sink is checked after both.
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
    // Set last: from here the destructor only frees, and further calls to write or finish throw.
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
    // Declared first: the library may read through the view until it is freed.
    ArchiveView view;
    view.fd = ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC);
    if (view.fd < 0)
        throw ZipError(
            QStringLiteral("Impossibile aprire %1: %2").arg(archivePath, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st { };
    // Directories, pipes and devices are refused; the view needs a fixed length and free
    // positioning.
    if (::fstat(view.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ZipError(QStringLiteral("%1 non è un file").arg(archivePath));
    view.length = st.st_size;
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    if (!a)
        throw ZipError(QStringLiteral("Errore lettura ZIP"));
    archive_read_support_format_zip_seekable(a.get());
    // An empty passphrase would be tried as one; none means "not protected".
    if (!password.isEmpty())
        archive_read_add_passphrase(a.get(), password.toUtf8().constData());
    // Has to come before the open call, which already reads through the view; changing the length
    // later would contradict what the library has seen.
    hideLongComment(view);
    archive_read_set_callback_data(a.get(), &view);
    archive_read_set_read_callback(a.get(), readView);
    archive_read_set_seek_callback(a.get(), seekView);
    archive_read_set_skip_callback(a.get(), skipView);
    if (archive_read_open1(a.get()) != ARCHIVE_OK)
        throw ZipError(libraryText(a.get()));

    const QByteArray wanted = entryName.toUtf8();
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF)
            return false;
        // A mere warning on a header is let through; only worse results stop the search.
        if (r < ARCHIVE_WARN)
            throw ZipError(libraryText(a.get()));
        const char *name = archive_entry_pathname_utf8(entry);
        // Compared byte by byte, so case matters. An entry whose name cannot be given in UTF-8 is
        // passed over, and of several equal names the first one is read.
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
            // Reached only when the data ended without a late error, so true also means the final
            // checks raised nothing.
            if (n == 0)
                return true;
            total += n;
            // Tested before writing, so the device never gets more than maxBytes. With a limit of
            // 100,000 and two reads of 65,536, the first is written and the second throws at
            // 131,072.
            if (total > maxBytes)
                throw ZipError(QStringLiteral("Voce %1 troppo grande (oltre %2 byte)").arg(entryName).arg(maxBytes),
                    ZipError::Reason::TooLarge);
            if (out.write(buffer.constData(), n) != n)
                throw ZipError(out.errorString(), ZipError::Reason::Output);
        }
    }
}

} // namespace corvanta
