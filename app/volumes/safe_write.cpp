/*
 * Gives a file its final name only after its bytes are complete and checked. A copy is written
 * under a temporary name in the destination's folder, sampled and optionally digested on the way,
 * compared with the expected fingerprint, given its time and then renamed. A move does the same
 * checks on the source file itself and renames it, or turns to the copy when source and
 * destination are on different devices. Both hold the destination folder open and name files
 * relative to it, and both check a given disk anchor once more before reporting Written.
 */
#include "volumes/safe_write.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

#include <sys/stat.h>

#include "volumes/content_fingerprint.h"
#include "volumes/disk_anchor.h"
#include "volumes/whole_digest.h"

namespace corvanta {
namespace {

// 1 << 20 is 1048576 bytes, the most that one read or one call to a producer may deliver.
constexpr qint64 kBufferSize = 1 << 20;

QString systemText(int error)
{
    return QString::fromStdString(std::generic_category().message(error));
}

// Owns one descriptor and closes it on scope end. release gives up ownership without closing, for
// a caller that must see the result of close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int fd)
        : fd(fd)
    { }
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int release() { return std::exchange(fd, -1); }
    void reset()
    {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
};

// Removes the temporary file unless it was handed its final name.
struct TemporaryFile {
    // A borrowed descriptor: the folder's owner must be declared earlier, so that it is destroyed
    // after this object.
    int folder = -1;
    QByteArray name;
    bool armed = false;
    ~TemporaryFile()
    {
        if (armed)
            ::unlinkat(folder, name.constData(), 0);
    }
};

qint64 systemWrite(int fd, const char *data, qint64 count)
{
    return ::write(fd, data, size_t(count));
}

// Answers 0 or errno.
int writeAll(const SafeWriteWriter &writer, int fd, const char *data, qint64 count)
{
    // A write may take fewer bytes than asked, so the loop advances by what was taken.
    while (count > 0) {
        const qint64 done = writer ? writer(fd, data, count) : systemWrite(fd, data, count);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            // A writer that fails without setting errno would otherwise answer 0, which means
            // success here.
            return errno != 0 ? errno : EIO;
        }
        // Zero progress counts as an error, since repeating the call could loop forever.
        if (done == 0)
            return EIO;
        data += done;
        count -= done;
    }
    return 0;
}

// Creates the temporary file exclusively, so an existing file or link of that name is not opened.
// A leftover is removed and the creation tried once more; if that fails too, -1 is returned with
// errno set for the caller.
int openTemporary(int folder, const QByteArray &name, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::openat(folder, name.constData(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        // Left by a crash: this write is the only one for the name.
        ::unlinkat(folder, name.constData(), 0);
        fd = ::openat(folder, name.constData(), flags, mode);
    }
    return fd;
}

// renameNoReplace within one open folder.
std::error_code renameNoReplaceAt(int folder, const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0)
        return {};
    // errno is saved at once, because later calls may change it. The three codes below are taken
    // to mean that the exclusive rename is not supported; other errors, EEXIST among them, go to
    // the caller.
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return {error, std::generic_category()};
    // linkat also refuses an existing target with EEXIST, so the fallback keeps the promise not to
    // replace.
    if (::linkat(folder, from.constData(), folder, to.constData(), 0) != 0)
        return {errno, std::generic_category()};
    ::unlinkat(folder, from.constData(), 0);
    return {};
}

// The modification time can be set back by a program after a rewrite, but that itself moves the
// change time, so both are compared.
bool sameSourceFacts(const struct stat &a, const struct stat &b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
        && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Takes the result by value and keeps what is already filled in, such as size and fingerprint.
// With a text in what, the error reads "what: system text".
SafeWriteResult failed(SafeWriteResult result, int error, const QString &what = QString())
{
    result.status = SafeWriteStatus::Failed;
    result.error = what.isEmpty() ? systemText(error) : what + QStringLiteral(": ") + systemText(error);
    return result;
}

// Does the work of safeWriteFile and safeReplaceFile, which differ only in the final rename. Every
// return before that rename leaves the destination name as it was, and the temporary file is
// removed by its destructor. Size, fingerprint and digest are filled in once the input ends, so a
// Mismatch or NameTaken result carries them.
SafeWriteResult write(
    const SafeWriteSource &source, const QString &destination, const SafeWriteOptions &options, bool replace)
{
    SafeWriteResult result;
    const QFileInfo info(destination);
    const QByteArray finalName = QFile::encodeName(info.fileName());

    // Every step happens relative to the folder opened here, so a folder that stops being
    // the destination's (a pulled disk) never receives the bytes by name.
    FileHandle folder;
    if (options.anchor) {
        std::error_code error;
        folder = options.anchor->openFolder(info.absolutePath(), true, error);
        if (!folder.valid()) {
            if (isDiskGone(error)) {
                result.status = SafeWriteStatus::Disconnected;
                return result;
            }
            return failed(result, error.value());
        }
    } else {
        folder = FileHandle(::open(QFile::encodeName(info.absolutePath()).constData(),
            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid())
            return failed(result, errno);
    }

    Fd input;
    struct stat sourceBefore { };
    std::optional<qint64> modifiedMs = options.modifiedMs;
    // A path selects reading from a file; without one the producer supplies the bytes.
    if (!source.path.isEmpty()) {
        // O_NONBLOCK keeps the open from hanging on a named pipe without a writer. The check for a
        // regular file then refuses it.
        input.fd = ::open(QFile::encodeName(source.path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (input.fd < 0 || ::fstat(input.fd, &sourceBefore) != 0)
            return failed(result, errno);
        if (!S_ISREG(sourceBefore.st_mode))
            return failed(result, EINVAL, QStringLiteral("not a regular file"));
        ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (!modifiedMs)
            modifiedMs = qint64(sourceBefore.st_mtim.tv_sec) * 1000 + sourceBefore.st_mtim.tv_nsec / 1000000;
    }

    TemporaryFile temporary;
    temporary.folder = folder.get();
    temporary.name = QFile::encodeName(safeWriteTemporaryName(info.fileName(), options.expectedFingerprint));
    Fd output(openTemporary(folder.get(), temporary.name, options.mode));
    if (output.fd < 0)
        return failed(result, errno);
    // Armed only after the creation succeeded, so a file this call did not create is not removed.
    // On return the output is closed first, then the name is unlinked, then the folder closes, by
    // the reverse order of declaration.
    temporary.armed = true;

    PassingSample sample;
    std::optional<WholeDigest> digest;
    if (options.wholeDigest)
        digest.emplace();
    const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    for (;;) {
        // Checked once per block, so a stop takes effect after at most one buffer of copying.
        if (options.stop && options.stop->load()) {
            result.status = SafeWriteStatus::Stopped;
            return result;
        }
        qint64 got = 0;
        if (input.fd >= 0) {
            got = ::read(input.fd, buffer.get(), size_t(kBufferSize));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return failed(result, errno);
            }
        } else {
            try {
                got = source.produce(buffer.get(), kBufferSize);
                // A producer answers 0 at the end and otherwise 1 to kBufferSize. Other counts
                // cannot describe the buffer and fail before any byte of it is used.
                if (got < 0 || got > kBufferSize)
                    return failed(result, EIO);
            } catch (const std::exception &error) {
                result.error = QString::fromUtf8(error.what());
                return result;
            }
        }
        if (got == 0)
            break;
        // Sample and digest see the same bytes that are written, so no second read is needed to
        // check them.
        sample.add(buffer.get(), got);
        if (digest)
            digest->add(buffer.get(), got);
        if (const int error = writeAll(options.writer, output.fd, buffer.get(), got))
            return failed(result, error);
    }
    result.size = sample.size();
    result.fingerprint = sample.fingerprint();
    if (digest)
        result.digest = digest->result();
    if (input.fd >= 0) {
        // A file rewritten while it was read leaves a mix of its old and new bytes.
        struct stat sourceAfter { };
        if (::fstat(input.fd, &sourceAfter) != 0)
            return failed(result, errno);
        // The number of bytes read is compared too, so a read that ended early or went past the
        // recorded size is not accepted.
        if (!sameSourceFacts(sourceBefore, sourceAfter) || result.size != qint64(sourceAfter.st_size)) {
            result.status = SafeWriteStatus::SourceChanged;
            return result;
        }
    }
    // An empty expected fingerprint skips the check. It comes before the rename, so bytes that do
    // not match are not seen under the final name.
    if (!options.expectedFingerprint.isEmpty() && result.fingerprint != options.expectedFingerprint) {
        result.status = SafeWriteStatus::Mismatch;
        return result;
    }

    // Set after the last write, because each write would move the time again. 1500 ms becomes 1 s
    // and 500 * 1000000 = 500000000 ns; UTIME_OMIT leaves the access time alone.
    if (modifiedMs) {
        const struct timespec times[2]
            = {{0, UTIME_OMIT}, {time_t(*modifiedMs / 1000), long(*modifiedMs % 1000) * 1000000}};
        if (::futimens(output.fd, times) != 0)
            return failed(result, errno);
        result.modifiedMs = modifiedMs;
    }
    // The content is synced before the rename. In the other order a power loss could leave the
    // final name on a file whose bytes had not reached the disk.
    if (options.sync == SafeWriteSync::FileAndFolder && ::fsync(output.fd) != 0)
        return failed(result, errno);
    // A late write error (a full disk, a network file system) shows only here.
    if (::close(output.release()) != 0)
        return failed(result, errno);

    // renameat swaps the new file in as one step, so a reader of the name finds either the old
    // file or the new one.
    if (replace) {
        if (::renameat(folder.get(), temporary.name.constData(), folder.get(), finalName.constData()) != 0)
            return failed(result, errno);
    } else if (const std::error_code error = renameNoReplaceAt(folder.get(), temporary.name, finalName)) {
        if (error.value() == EEXIST) {
            result.status = SafeWriteStatus::NameTaken;
            return result;
        }
        return failed(result, error.value());
    }
    // The temporary name was given up by the rename, so the destructor has nothing left to remove.
    temporary.armed = false;
    if (options.sync == SafeWriteSync::FileAndFolder && ::fsync(folder.get()) != 0) {
        // The bytes are in place under their name; only the folder entry's durability is open.
        return failed(result, errno);
    }
    // The disk may have gone while the bytes were on their way, so success is reported only if the
    // anchor still holds.
    if (options.anchor && !options.anchor->holds()) {
        result.status = SafeWriteStatus::Disconnected;
        return result;
    }
    result.status = SafeWriteStatus::Written;
    return result;
}

// The process umask, read without changing it (umask(2) can only be read by setting it).
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // A line such as "Umask: 0022" is cut after its first six characters, trimmed and read
            // as octal, giving 022.
            if (line.startsWith("Umask:")) {
                bool ok = false;
                const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
                if (ok)
                    return mode_t(mask);
            }
        }
    }
    // The usual default, used when the line cannot be found or read.
    return 022;
}

} // namespace

SafeWriteSource SafeWriteSource::file(const QString &path)
{
    SafeWriteSource source;
    source.path = path;
    return source;
}

SafeWriteSource SafeWriteSource::bytes(const QByteArray &bytes)
{
    // The lambda holds its own QByteArray and offset, so the caller's array may go away. 1500000
    // bytes come out as 1048576, then 451424, then 0 for the end. The offset is not reset, so the
    // source serves one pass.
    return producer([bytes, offset = qint64(0)](char *buffer, qint64 capacity) mutable {
        const qint64 count = std::min(capacity, bytes.size() - offset);
        std::copy_n(bytes.constData() + offset, count, buffer);
        offset += count;
        return count;
    });
}

SafeWriteSource SafeWriteSource::producer(SafeWriteProducer producer)
{
    SafeWriteSource source;
    source.produce = std::move(producer);
    return source;
}

SafeWriteResult safeWriteFile(
    const SafeWriteSource &source, const QString &destination, const SafeWriteOptions &options)
{
    // An existing destination is kept and the answer is NameTaken.
    return write(source, destination, options, false);
}

SafeWriteResult safeReplaceFile(
    const SafeWriteSource &source, const QString &destination, const SafeWriteOptions &options)
{
    return write(source, destination, options, true);
}

// Checks, adjusts and renames the source file itself instead of copying it. Mode, time and sync
// are applied before the rename, so the file appears under its new name already finished.
SafeWriteResult safeMoveIntoPlace(const QString &source, const QString &destination, const SafeWriteOptions &options)
{
    SafeWriteResult result;
    const QFileInfo info(destination);
    const QByteArray finalName = QFile::encodeName(info.fileName());

    // The destination's folder is opened once: on an anchored disk from its pinned root, so
    // a pulled disk's empty mount folder (on the computer's own disk, like the spool) never
    // takes the file.
    FileHandle folder;
    if (options.anchor) {
        std::error_code error;
        folder = options.anchor->openFolder(info.absolutePath(), true, error);
        if (!folder.valid()) {
            if (isDiskGone(error)) {
                result.status = SafeWriteStatus::Disconnected;
                return result;
            }
            return failed(result, error.value());
        }
    } else {
        folder = FileHandle(
            ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid())
            return failed(result, errno);
    }

    // A link as the last part of the path is refused: the rename would move the link, while the
    // checks here would have looked at its target.
    Fd input(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status { };
    if (input.fd < 0 || ::fstat(input.fd, &status) != 0)
        return failed(result, errno);
    if (!S_ISREG(status.st_mode))
        return failed(result, EINVAL, QStringLiteral("not a regular file"));
    struct stat place { };
    if (::fstat(folder.get(), &place) != 0)
        return failed(result, errno);
    // A rename cannot cross file systems, so a different device means a copy. The copy opens
    // source and folder anew and leaves the source where it is.
    if (place.st_dev != status.st_dev)
        return safeWriteFile(SafeWriteSource::file(source), destination, options);

    if (options.wholeDigest) {
        // One pass gives both: the spool is read whole once, from memory as a rule.
        ::posix_fadvise(input.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        WholeDigest digest;
        PassingSample sample;
        const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
        for (;;) {
            const ssize_t got = ::read(input.fd, buffer.get(), size_t(kBufferSize));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return failed(result, errno);
            }
            if (got == 0)
                break;
            digest.add(buffer.get(), got);
            sample.add(buffer.get(), got);
        }
        // Fewer or more bytes than fstat reported at the start mean the file was altered during
        // the pass.
        if (sample.size() != qint64(status.st_size))
            return failed(result, EIO, QStringLiteral("spool changed while read"));
        result.fingerprint = sample.fingerprint();
        result.digest = digest.result();
    } else {
        try {
            result.fingerprint = fileFingerprintSync(source, qint64(status.st_size));
        } catch (const FingerprintError &error) {
            result.error = QString::fromUtf8(error.what());
            return result;
        }
    }
    result.size = qint64(status.st_size);
    if (!options.expectedFingerprint.isEmpty() && result.fingerprint != options.expectedFingerprint) {
        result.status = SafeWriteStatus::Mismatch;
        return result;
    }
    // fchmod ignores the umask, unlike the creating open in the copy path, so it is applied by
    // hand to give both paths the same mode: 0666 with umask 022 gives 0644.
    if (::fchmod(input.fd, options.mode & ~currentUmask()) != 0)
        return failed(result, errno);
    if (options.modifiedMs) {
        const struct timespec times[2]
            = {{0, UTIME_OMIT}, {time_t(*options.modifiedMs / 1000), long(*options.modifiedMs % 1000) * 1000000}};
        if (::futimens(input.fd, times) != 0)
            return failed(result, errno);
        result.modifiedMs = options.modifiedMs;
    } else {
        // A rename keeps the modification time, so the one read at the start is the one the
        // destination will have.
        result.modifiedMs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    }
    if (options.sync == SafeWriteSync::FileAndFolder && ::fsync(input.fd) != 0)
        return failed(result, errno);
    input.reset();

    const QByteArray from = QFile::encodeName(source);
    if (::renameat2(AT_FDCWD, from.constData(), folder.get(), finalName.constData(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            result.status = SafeWriteStatus::NameTaken;
            return result;
        }
        if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
            return failed(result, error);
        // Used when the exclusive rename is not supported. A hard link fails on an existing name,
        // so that case is still answered with NameTaken.
        if (::linkat(AT_FDCWD, from.constData(), folder.get(), finalName.constData(), 0) != 0) {
            if (errno == EEXIST) {
                result.status = SafeWriteStatus::NameTaken;
                return result;
            }
            return failed(result, errno);
        }
        // The bytes already carry the new name; a leftover old name is only clutter.
        ::unlink(from.constData());
    }
    if (options.sync == SafeWriteSync::FileAndFolder && ::fsync(folder.get()) != 0)
        return failed(result, errno);
    if (options.anchor && !options.anchor->holds()) {
        result.status = SafeWriteStatus::Disconnected;
        return result;
    }
    result.status = SafeWriteStatus::Written;
    return result;
}

// Derives the name from the file name alone when it fits, so a later write to the same destination
// meets a leftover of an earlier one and openTemporary can remove it.
QString safeWriteTemporaryName(const QString &fileName, const QString &fingerprint)
{
    const QString full = QLatin1Char('.') + fileName + QLatin1String(kSafeWriteSuffix);
    // The length is measured in encoded bytes, as file systems limit names: "é" is one character
    // but two bytes in UTF-8.
    if (QFile::encodeName(full).size() <= kSafeWriteTemporaryMaxBytes)
        return full;
    // A name that is too long is replaced by eight characters of the fingerprint or, without one,
    // of the file name's SHA-256 in hexadecimal. Both are repeatable for the same input.
    const QString key = !fingerprint.isEmpty()
        ? fingerprint
        : QString::fromLatin1(QCryptographicHash::hash(fileName.toUtf8(), QCryptographicHash::Sha256).toHex());
    return QLatin1Char('.') + key.left(8) + QLatin1String(kSafeWriteSuffix);
}

bool isSafeWriteTemporary(const QString &fileName)
{
    // Covers the full and the shortened form, since both begin with a dot and end with the suffix.
    // A change to the naming above must keep these two marks.
    return fileName.startsWith(QLatin1Char('.')) && fileName.endsWith(QLatin1String(kSafeWriteSuffix));
}

// Works on whole paths, and an existing target is answered with EEXIST whether the rename or the
// link fallback is used.
std::error_code renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return {};
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return {error, std::generic_category()};
    if (::link(source.constData(), target.constData()) != 0)
        return {errno, std::generic_category()};
    // The bytes already carry the new name; a leftover old name is only clutter.
    ::unlink(source.constData());
    return {};
}

std::error_code syncFileSystemOf(const QString &path)
{
    // Any path that can be opened on the file system will do, because syncfs flushes all of it and
    // not just this file. errno is read into the result before the descriptor is closed.
    Fd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0 || ::syncfs(fd.fd) != 0)
        return {errno, std::generic_category()};
    return {};
}

} // namespace corvanta
