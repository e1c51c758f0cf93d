#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QCryptographicHash>
#include <QTemporaryDir>

#include <atomic>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kit/mount_base_fixture.h"
#include "kit/real_disk.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_anchor.h"
#include "volumes/safe_write.h"
#include "volumes/whole_digest.h"

using namespace corvanta;

namespace {

// Byte i holds (i * 7) mod 251, so a shifted or dropped buffer changes the content.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 7) % 251);
    return bytes;
}

class SafeWriteTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QString put(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
    QByteArray read(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Every name in the folder, hidden ones included: temporary files must not stay.
    QStringList entries() const
    {
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

private:
    QTemporaryDir m_dir;
};

// A writer that fails with ENOSPC once `limit` bytes went through.
SafeWriteWriter failingAfter(qint64 limit)
{
    return [limit, written = qint64(0)](int fd, const char *data, qint64 count) mutable -> qint64 {
        if (written >= limit) {
            errno = ENOSPC;
            return -1;
        }
        const qint64 done = ::write(fd, data, size_t(std::min(count, limit - written)));
        written += done;
        return done;
    };
}

} // namespace

// The fingerprint taken in passing equals the catalogue's on both sides of the sample
// limits, and the copy is byte for byte with the source's modification time.
TEST_F(SafeWriteTest, CopiesAndFingerprintsInPassing)
{
    const qint64 sizes[] = {0, 100, 65536, 131072, 131073, (1 << 20) + 5, 3 * (1 << 20) + 17};
    for (const qint64 size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray bytes = pattern(size);
        const QString source = put(QStringLiteral("src"), bytes);
        QFile stamped(source);
        ASSERT_TRUE(stamped.open(QIODevice::ReadWrite));
        ASSERT_TRUE(
            stamped.setFileTime(QDateTime::fromMSecsSinceEpoch(1600000000123), QFileDevice::FileModificationTime));
        stamped.close();
        const QString target = path(QStringLiteral("out-%1.bin").arg(size));

        const SafeWriteResult result = safeWriteFile(SafeWriteSource::file(source), target);

        ASSERT_EQ(result.status, SafeWriteStatus::Written) << result.error.toStdString();
        EXPECT_EQ(result.fingerprint, bytesFingerprint(bytes));
        EXPECT_EQ(result.size, size);
        EXPECT_EQ(read(QFileInfo(target).fileName()), bytes);
        EXPECT_EQ(QFileInfo(target).lastModified().toMSecsSinceEpoch(), 1600000000123);
        EXPECT_EQ(entries(), QStringList({QStringLiteral("out-%1.bin").arg(size), QStringLiteral("src")}));
        QFile::remove(target);
    }
}

// No outcome but success leaves a temporary file, and none gives the destination a file.
TEST_F(SafeWriteTest, UnfinishedWritesLeaveNothing)
{
    const QByteArray bytes = pattern(3 * (1 << 20));
    const QString source = put(QStringLiteral("src"), bytes);
    struct Case {
        const char *name;
        SafeWriteStatus status;
        std::function<void(SafeWriteOptions &, std::atomic<bool> &)> set;
    };
    const Case cases[] = {
        {"writer fails halfway", SafeWriteStatus::Failed,
            [](SafeWriteOptions &o, std::atomic<bool> &) { o.writer = failingAfter(1 << 20); }},
        {"stopped between buffers", SafeWriteStatus::Stopped,
            [](SafeWriteOptions &o, std::atomic<bool> &stop) {
                o.stop = &stop;
                o.writer = [&stop](int fd, const char *data, qint64 count) {
                    stop = true;
                    return qint64(::write(fd, data, size_t(count)));
                };
            }},
        {"other bytes than expected", SafeWriteStatus::Mismatch,
            [](SafeWriteOptions &o, std::atomic<bool> &) {
                o.expectedFingerprint = QStringLiteral("0123456789abcdef0123") + "3145728";
            }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SafeWriteOptions options;
        std::atomic<bool> stop = false;
        c.set(options, stop);

        const SafeWriteResult result
            = safeWriteFile(SafeWriteSource::file(source), path(QStringLiteral("out")), options);

        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(entries(), QStringList({QStringLiteral("src")}));
    }
}

// The no-replace form never touches what stands at the destination, and says so.
TEST_F(SafeWriteTest, TakenNameIsLeftAlone)
{
    put(QStringLiteral("a.jpg"), "old bytes");
    const SafeWriteResult result = safeWriteFile(SafeWriteSource::bytes("new bytes"), path(QStringLiteral("a.jpg")));
    EXPECT_EQ(result.status, SafeWriteStatus::NameTaken);
    EXPECT_EQ(read(QStringLiteral("a.jpg")), "old bytes");
    EXPECT_EQ(entries(), QStringList({QStringLiteral("a.jpg")}));
}

// Read errors of either source kind fail the write with their text and leave nothing.
TEST_F(SafeWriteTest, SourceErrors)
{
    const SafeWriteResult missing
        = safeWriteFile(SafeWriteSource::file(path(QStringLiteral("absent"))), path(QStringLiteral("out")));
    EXPECT_EQ(missing.status, SafeWriteStatus::Failed);
    EXPECT_EQ(missing.error, QStringLiteral("No such file or directory"));

    int calls = 0;
    const SafeWriteResult broken = safeWriteFile(SafeWriteSource::producer([&calls](char *buffer, qint64) -> qint64 {
        if (++calls > 1)
            throw std::runtime_error("connection reset");
        buffer[0] = 'x';
        return 1;
    }),
        path(QStringLiteral("out")));
    EXPECT_EQ(broken.status, SafeWriteStatus::Failed);
    EXPECT_EQ(broken.error, QStringLiteral("connection reset"));
    EXPECT_TRUE(entries().isEmpty());
}

// Names too long for their temporary form still get written, through the short form.
TEST_F(SafeWriteTest, TemporaryNames)
{
    const QString fingerprint = QStringLiteral("89abcdef0123456789ab42");
    const QString longName = QString(246, QLatin1Char('n')) + QStringLiteral(".jpg"); // 250 bytes
    struct Case {
        const char *name;
        QString file;
        QString expected;
    };
    const Case cases[] = {
        {"short", QStringLiteral("a.jpg"), QStringLiteral(".a.jpg.corvanta-part")},
        {"exactly 240 bytes", QString(225, QLatin1Char('b')),
            QLatin1Char('.') + QString(225, QLatin1Char('b')) + QStringLiteral(".corvanta-part")},
        {"one byte more", QString(226, QLatin1Char('b')), QStringLiteral(".89abcdef.corvanta-part")},
        {"multi-byte letters count as bytes", QString(120, QChar(0xe9)), QStringLiteral(".89abcdef.corvanta-part")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safeWriteTemporaryName(c.file, fingerprint), c.expected);
        EXPECT_TRUE(isSafeWriteTemporary(c.expected));
    }
    EXPECT_FALSE(isSafeWriteTemporary(QStringLiteral("a.corvanta-part.jpg")));

    SafeWriteOptions options;
    options.expectedFingerprint = bytesFingerprint("long");
    const SafeWriteResult result = safeWriteFile(SafeWriteSource::bytes("long"), path(longName), options);
    ASSERT_EQ(result.status, SafeWriteStatus::Written) << result.error.toStdString();
    EXPECT_EQ(entries(), QStringList({longName}));
}

// A temporary file a crash left behind does not block the next write of that name.
TEST_F(SafeWriteTest, CrashLeftoverIsTakenOver)
{
    put(QStringLiteral(".a.jpg.corvanta-part"), "half");
    const SafeWriteResult result = safeWriteFile(SafeWriteSource::bytes("whole"), path(QStringLiteral("a.jpg")));
    ASSERT_EQ(result.status, SafeWriteStatus::Written);
    EXPECT_EQ(entries(), QStringList({QStringLiteral("a.jpg")}));
    EXPECT_EQ(read(QStringLiteral("a.jpg")), "whole");
}

// The replacing form swaps the whole file in one rename: a failure keeps the old file
// whole, and a private file is private from its first byte.
TEST_F(SafeWriteTest, ReplacingForm)
{
    put(QStringLiteral("keys.json"), "old");

    SafeWriteOptions failing;
    failing.writer = failingAfter(2);
    EXPECT_EQ(safeReplaceFile(SafeWriteSource::bytes("new content"), path(QStringLiteral("keys.json")), failing).status,
        SafeWriteStatus::Failed);
    EXPECT_EQ(read(QStringLiteral("keys.json")), "old");
    EXPECT_EQ(entries(), QStringList({QStringLiteral("keys.json")}));

    SafeWriteOptions priv;
    priv.mode = 0600;
    mode_t seenMode = 0;
    priv.writer = [&seenMode](int fd, const char *data, qint64 count) {
        struct stat status { };
        ::fstat(fd, &status);
        seenMode = status.st_mode & 07777;
        return qint64(::write(fd, data, size_t(count)));
    };
    const SafeWriteResult result
        = safeReplaceFile(SafeWriteSource::bytes("new content"), path(QStringLiteral("keys.json")), priv);
    ASSERT_EQ(result.status, SafeWriteStatus::Written) << result.error.toStdString();
    EXPECT_EQ(seenMode, 0600u);
    EXPECT_EQ(read(QStringLiteral("keys.json")), "new content");
    EXPECT_EQ(QFileInfo(path(QStringLiteral("keys.json"))).permissions() & 0x0077, 0);
    EXPECT_EQ(entries(), QStringList({QStringLiteral("keys.json")}));
}

// renameNoReplace moves onto a free name and refuses a taken one, leaving both files.
TEST_F(SafeWriteTest, RenameNeverReplaces)
{
    put(QStringLiteral("a"), "A");
    put(QStringLiteral("b"), "B");
    EXPECT_EQ(renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("b"))).value(), EEXIST);
    EXPECT_EQ(read(QStringLiteral("a")), "A");
    EXPECT_EQ(read(QStringLiteral("b")), "B");

    EXPECT_FALSE(renameNoReplace(path(QStringLiteral("a")), path(QStringLiteral("c"))));
    EXPECT_EQ(entries(), QStringList({QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_FALSE(syncFileSystemOf(path(QStringLiteral("c"))));
}

// A received file of ours takes its place by a rename: its bytes, the given time and the
// usual permissions, nothing left at the old name; a wrong fingerprint or a taken name
// moves nothing.
TEST_F(SafeWriteTest, OwnFileIsMovedIntoPlace)
{
    const QByteArray bytes = pattern(300000);
    const QString spool = put(QStringLiteral("spool"), bytes);
    ASSERT_EQ(::chmod(QFile::encodeName(spool).constData(), 0600), 0);
    SafeWriteOptions options;
    options.expectedFingerprint = bytesFingerprint(bytes);
    options.modifiedMs = 1600000000123;

    const SafeWriteResult moved = safeMoveIntoPlace(spool, path(QStringLiteral("a.jpg")), options);

    ASSERT_EQ(moved.status, SafeWriteStatus::Written) << moved.error.toStdString();
    EXPECT_EQ(moved.fingerprint, options.expectedFingerprint);
    EXPECT_EQ(moved.size, bytes.size());
    EXPECT_EQ(read(QStringLiteral("a.jpg")), bytes);
    EXPECT_EQ(entries(), QStringList({QStringLiteral("a.jpg")}));
    EXPECT_EQ(QFileInfo(path(QStringLiteral("a.jpg"))).lastModified().toMSecsSinceEpoch(), 1600000000123);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat status { };
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("a.jpg"))).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);

    put(QStringLiteral("other"), "other bytes");
    const SafeWriteResult mismatch
        = safeMoveIntoPlace(path(QStringLiteral("other")), path(QStringLiteral("b.jpg")), options);
    EXPECT_EQ(mismatch.status, SafeWriteStatus::Mismatch);
    const SafeWriteResult taken = safeMoveIntoPlace(path(QStringLiteral("other")), path(QStringLiteral("a.jpg")));
    EXPECT_EQ(taken.status, SafeWriteStatus::NameTaken);
    EXPECT_EQ(read(QStringLiteral("a.jpg")), bytes);
    EXPECT_EQ(entries(), QStringList({QStringLiteral("a.jpg"), QStringLiteral("other")}));

    const SafeWriteResult missing = safeMoveIntoPlace(path(QStringLiteral("gone")), path(QStringLiteral("c.jpg")));
    EXPECT_EQ(missing.status, SafeWriteStatus::Failed);
    EXPECT_FALSE(missing.error.isEmpty());
}

// The whole digest taken in passing and the one read back agree with a plain SHA-256 of
// the bytes, on both sides of the sample limits; a changed byte in the middle changes the
// digest, never the fingerprint.
TEST_F(SafeWriteTest, WholeDigestInPassingAndReadBack)
{
    for (const qint64 size : {qint64(0), qint64(131073), qint64(3 * (1 << 20) + 17)}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = pattern(size);
        const QString source = put(QStringLiteral("src"), bytes);
        const QString target = path(QStringLiteral("out.bin"));
        SafeWriteOptions options;
        options.wholeDigest = true;

        const SafeWriteResult result = safeWriteFile(SafeWriteSource::file(source), target, options);

        ASSERT_EQ(result.status, SafeWriteStatus::Written) << result.error.toStdString();
        const QString expected
            = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(result.digest, expected);
        const WholeFileRead back = readWholeFile(target, true);
        ASSERT_TRUE(back.ok) << back.error.toStdString();
        EXPECT_EQ(back.digest, expected);
        EXPECT_EQ(back.fingerprint, bytesFingerprint(bytes));
        EXPECT_FALSE(back.changed);
        // A spool of ours moved into place gets the same digest from its one read.
        const SafeWriteResult moved
            = safeMoveIntoPlace(put(QStringLiteral("spool"), bytes), path(QStringLiteral("moved.bin")), options);
        ASSERT_EQ(moved.status, SafeWriteStatus::Written) << moved.error.toStdString();
        EXPECT_EQ(moved.digest, expected);
        EXPECT_EQ(moved.fingerprint, bytesFingerprint(bytes));
        QFile::remove(path(QStringLiteral("moved.bin")));
        if (size > 2 * 131072) {
            QByteArray middle = bytes;
            middle[size / 2] = char(middle[size / 2] ^ 1);
            put(QStringLiteral("mid"), middle);
            const WholeFileRead damaged = readWholeFile(path(QStringLiteral("mid")));
            EXPECT_EQ(damaged.fingerprint, back.fingerprint);
            EXPECT_NE(damaged.digest, back.digest);
        }
        QFile::remove(target);
    }
}

// A source rewritten in place while it is read (a new modification time is enough) is
// reported, and nothing takes the destination's name.
TEST_F(SafeWriteTest, SourceChangingWhileReadIsReported)
{
    const QString source = put(QStringLiteral("src"), pattern(5000));
    const QString target = path(QStringLiteral("out.bin"));
    SafeWriteOptions options;
    options.writer = [source](int fd, const char *data, qint64 count) -> qint64 {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'123, 0}};
        ::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0);
        return ::write(fd, data, size_t(count));
    };

    const SafeWriteResult result = safeWriteFile(SafeWriteSource::file(source), target, options);

    EXPECT_EQ(result.status, SafeWriteStatus::SourceChanged);
    EXPECT_EQ(entries(), QStringList({QStringLiteral("src")}));
}

// A pinned disk holds until it is pulled, lazily as a desktop does, or until its folder
// goes or another folder takes its place; through the anchor nothing is ever made under
// the empty mount folder, and a write that outlives the pull is reported, not Written.
TEST(DiskAnchor, PinnedDiskAndItsPull)
{
    QTemporaryDir dir;
    // A folder standing in for a disk: gone, or another one at its place, it no longer holds.
    const QString plain = dir.path() + QStringLiteral("/plain");
    QDir().mkpath(plain);
    const std::optional<DiskAnchor> folderAnchor = DiskAnchor::pin(plain);
    ASSERT_TRUE(folderAnchor);
    EXPECT_TRUE(folderAnchor->holds());
    EXPECT_FALSE(folderAnchor->makeFolders(plain + QStringLiteral("/a/b")));
    EXPECT_TRUE(QFileInfo(plain + QStringLiteral("/a/b")).isDir());
    EXPECT_TRUE(folderAnchor->makeFolders(dir.path() + QStringLiteral("/elsewhere")));
    // Another folder in its place (the first kept aside, so its inode is not reused).
    ASSERT_TRUE(QDir().rename(plain, plain + QStringLiteral(".old")));
    EXPECT_FALSE(folderAnchor->holds());
    EXPECT_TRUE(isDiskGone(folderAnchor->makeFolders(plain + QStringLiteral("/a"))));
    EXPECT_FALSE(QFileInfo::exists(plain));
    QDir().mkpath(plain);
    EXPECT_FALSE(folderAnchor->holds());

    if (const QString reason = corvanta::testing::realDiskUnavailableReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    corvanta::testing::FixtureMountBase mounts(dir.path() + QStringLiteral("/media/"));
    for (const bool keepFolder : {false, true}) {
        SCOPED_TRACE(keepFolder ? "folder left behind" : "folder removed");
        corvanta::testing::RealDisk disk(mounts(QStringLiteral("Safe")), QStringLiteral("Safe"));
        ASSERT_TRUE(disk.plugged()) << disk.error().toStdString();
        const std::optional<DiskAnchor> anchor = DiskAnchor::pin(disk.mountPoint());
        ASSERT_TRUE(anchor);
        // A link on the disk leading off it is never followed for a write.
        ASSERT_TRUE(QFile::link(dir.path(), disk.mountPoint() + QStringLiteral("/away")));
        EXPECT_TRUE(anchor->makeFolders(disk.mountPoint() + QStringLiteral("/away/x")));
        EXPECT_FALSE(QFileInfo::exists(dir.path() + QStringLiteral("/x")));
        EXPECT_FALSE(anchor->syncDisk());

        const QString source = dir.path() + QStringLiteral("/src");
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pattern(3 << 20));
        file.close();
        SafeWriteOptions options;
        options.anchor = &*anchor;
        bool pulled = false;
        options.writer = [&](int fd, const char *data, qint64 count) -> qint64 {
            if (!pulled) {
                pulled = true;
                disk.unplug(keepFolder);
            }
            return ::write(fd, data, size_t(count));
        };
        const SafeWriteResult written = safeWriteFile(
            SafeWriteSource::file(source), disk.mountPoint() + QStringLiteral("/Backup/Pictures/p.jpg"), options);
        EXPECT_EQ(written.status, SafeWriteStatus::Disconnected);
        EXPECT_FALSE(anchor->holds());
        EXPECT_TRUE(isDiskGone(anchor->syncDisk()));
        EXPECT_TRUE(isDiskGone(anchor->makeFolders(disk.mountPoint() + QStringLiteral("/Backup"))));
        EXPECT_EQ(QFileInfo::exists(disk.mountPoint()), keepFolder);
        if (keepFolder) {
            EXPECT_TRUE(QDir(disk.mountPoint())
                            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                            .isEmpty());
        }
        options.writer = {};
        EXPECT_EQ(safeWriteFile(SafeWriteSource::file(source), disk.mountPoint() + QStringLiteral("/q.jpg"), options)
                      .status,
            SafeWriteStatus::Disconnected);
        EXPECT_EQ(QFileInfo::exists(disk.mountPoint() + QStringLiteral("/q.jpg")), false);
        // A spool on the computer's own disk, like the empty mount folder left behind: a
        // move would be a plain rename there, but the pinned disk is gone.
        EXPECT_EQ(safeMoveIntoPlace(source, disk.mountPoint() + QStringLiteral("/r.jpg"), options).status,
            SafeWriteStatus::Disconnected);
        EXPECT_TRUE(QFileInfo::exists(source));
        EXPECT_EQ(QFileInfo::exists(disk.mountPoint() + QStringLiteral("/r.jpg")), false);
    }
}
