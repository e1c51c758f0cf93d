#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <optional>
#include <system_error>

#include <sys/types.h>

namespace corvanta {

class DiskAnchor;

// Bytes are written under a hidden temporary name beside the destination and take their
// final name only once they are whole, so no half-written file ever carries a real name.
inline constexpr char kSafeWriteSuffix[] = ".corvanta-part";
// Longer temporary names are replaced by a short one (file names stop at 255 bytes).
inline constexpr qsizetype kSafeWriteTemporaryMaxBytes = 240;

enum class SafeWriteStatus {
    Written, // the bytes carry the final name
    NameTaken, // something already stands at the destination (no-replace form); left alone
    Mismatch, // the bytes did not carry the expected fingerprint
    Stopped, // the stop flag was seen between two buffers
    Failed, // reading, writing, syncing or renaming failed; see error
    SourceChanged, // the source file changed (size, modification or change time) while read
    Disconnected, // the anchor's disk went: nothing can be said of what reached it
};

// Fills the buffer and answers how many bytes it put there; 0 is the end. Throws on error.
using SafeWriteProducer = std::function<qint64(char *buffer, qint64 capacity)>;
// Writes to the descriptor like ::write (count written, or -1 with errno). A seam for tests.
using SafeWriteWriter = std::function<qint64(int fd, const char *data, qint64 count)>;

struct SafeWriteSource {
    static SafeWriteSource file(const QString &path);
    static SafeWriteSource bytes(const QByteArray &bytes);
    static SafeWriteSource producer(SafeWriteProducer producer);

    QString path; // set: read this file
    SafeWriteProducer produce; // else: these bytes
};

enum class SafeWriteSync {
    FileAndFolder, // fsync of the file before its rename and of the folder after it
    Caller, // the caller flushes the whole file system afterwards (syncFileSystemOf)
};

struct SafeWriteOptions {
    // Not empty: the bytes must carry this fingerprint, else nothing takes the final name.
    QString expectedFingerprint;
    // Modification time to give the file (epoch ms); by default a file source's own.
    std::optional<qint64> modifiedMs;
    SafeWriteSync sync = SafeWriteSync::FileAndFolder;
    // Permissions from the first byte on (the process umask still applies).
    mode_t mode = 0666;
    // Tested between buffers.
    const std::atomic<bool> *stop = nullptr;
    SafeWriteWriter writer;
    // Set: the destination's folder is opened (and made) from this pinned disk, and the
    // write counts only while the disk still holds after the rename.
    const DiskAnchor *anchor = nullptr;
    // Set: the whole digest of the bytes read is computed as they pass.
    bool wholeDigest = false;
};

struct SafeWriteResult {
    SafeWriteStatus status = SafeWriteStatus::Failed;
    QString fingerprint; // of the bytes read, when they were read to their end
    QString digest; // their whole digest, when asked for
    qint64 size = 0; // bytes read
    std::optional<qint64> modifiedMs; // the modification time the file was given
    QString error; // the system's text, for Failed

    bool written() const { return status == SafeWriteStatus::Written; }
};

// Blocking, for a worker thread. One writer per destination at a time: a temporary file
// left behind by a crash is taken over. Every outcome but Written removes the temporary
// file; a taken name or a mismatch is for the caller to settle. A file source that
// changes while it is read (size, modification or change time) is SourceChanged.
SafeWriteResult safeWriteFile(
    const SafeWriteSource &source, const QString &destination, const SafeWriteOptions &options = {});
// The same, but the bytes take the place of whatever stands at the destination.
SafeWriteResult safeReplaceFile(
    const SafeWriteSource &source, const QString &destination, const SafeWriteOptions &options = {});

// The same guarantees for a whole file of ours (a received spool) already on the
// destination's file system: it is checked, made durable and renamed into place, never
// copied. The source must be a regular file nobody else writes. On another file system
// the bytes are copied as safeWriteFile does; the source is then left for the caller.
// Options' `mode` is applied to the moved file (less the umask); `anchor` and `wholeDigest`
// hold as for a copy; `stop` and `writer` only matter for the copy.
SafeWriteResult safeMoveIntoPlace(
    const QString &source, const QString &destination, const SafeWriteOptions &options = {});

// ".<name>.corvanta-part", or ".<first 8 of the fingerprint>.corvanta-part" when that is
// longer than 240 bytes (the name's own hash when no fingerprint is given).
QString safeWriteTemporaryName(const QString &fileName, const QString &fingerprint = QString());
bool isSafeWriteTemporary(const QString &fileName);

// Renames without ever replacing: a taken destination answers EEXIST. File systems without
// the kernel's no-replace rename get a hard link and an unlink.
std::error_code renameNoReplace(const QString &from, const QString &to);
// Flushes the whole file system holding the path (syncfs).
std::error_code syncFileSystemOf(const QString &path);

} // namespace corvanta
