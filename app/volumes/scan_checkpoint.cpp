/*
 * Keeps one small JSON file per volume id in a private folder and reads its lastPath back. A write
 * first makes or checks the folder, then fills a uniquely named temporary file and renames it over
 * the old checkpoint, so a reader meets the old object or the new one. A read checks the folder
 * again and answers no value when a check fails. No lock is held, so with two writers the later
 * rename wins.
 */
#include "volumes/scan_checkpoint.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/platform_paths.h"

namespace corvanta {
namespace {

// 1 MiB (1,048,576 bytes). A larger file is not read, which bounds the memory a read can allocate.
constexpr qint64 kMaxCheckpointBytes = 1 << 20;

// A real folder of ours, not a link; a checkpoint is never put where someone else
// could swap it.
bool isPrivateFolder(const QByteArray &folder)
{
    struct stat st { };
    // lstat describes a link itself, not its target, so a link to a folder fails the S_ISDIR test.
    return ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A write may take fewer bytes than asked: of 100 bytes, if the first call takes 60, the next
// starts at offset 60 and asks for 40. An interrupted call is repeated from the same offset.
bool writeAll(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

} // namespace

QString checkpointFolder()
{
    return platform::supportFolder() + QStringLiteral("/checkpoints");
}

ScanCheckpoint::ScanCheckpoint(qint64 volumeId)
    : ScanCheckpoint(volumeId, checkpointFolder())
{ }

ScanCheckpoint::ScanCheckpoint(qint64 volumeId, QString folder)
    : m_volumeId(volumeId)
    , m_folder(std::move(folder))
{ }

QString ScanCheckpoint::filePath() const
{
    return m_folder + QStringLiteral("/corvanta_scan_%1.ckpt").arg(m_volumeId);
}

bool ScanCheckpoint::ensureFolder() const
{
    const QByteArray folder = QFile::encodeName(m_folder);
    // Makes the parents only. The last folder is left to mkdir, which gives it mode 0700 from its
    // creation.
    QDir().mkpath(QFileInfo(m_folder).path());
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    if (!isPrivateFolder(folder))
        return false;
    struct stat st { };
    if (::stat(folder.constData(), &st) != 0)
        return false;
    // A folder that already existed may be wider, such as 0755, and is narrowed here; failing to
    // narrow it fails the write.
    return (st.st_mode & 07777) == 0700 || ::chmod(folder.constData(), 0700) == 0;
}

std::optional<QString> ScanCheckpoint::readLastPath() const
{
    if (!isPrivateFolder(QFile::encodeName(m_folder)))
        return std::nullopt;
    const int fd = ::open(QFile::encodeName(filePath()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    struct stat st { };
    // The checks run on the open descriptor, so they concern the very file that is read.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxCheckpointBytes) {
        bytes.resize(std::size_t(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the file ended before the size fstat gave; the resize below then drops
            // the unread tail.
            if (n <= 0)
                break;
            done += std::size_t(n);
        }
        bytes.resize(done);
    }
    ::close(fd);
    // With false as third argument, bad JSON gives a discarded value instead of an exception. A
    // refused file leaves the bytes empty and ends the same way.
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    const auto it = json.find("lastPath");
    if (it == json.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

bool ScanCheckpoint::write(const QString &lastPath, qint64 count) const
{
    if (!ensureFolder())
        return false;
    nlohmann::ordered_json json;
    json["lastPath"] = lastPath.toStdString();
    json["count"] = count;
    const std::string bytes = json.dump();

    // Same folder as the final name, so the rename stays within one file system. mkostemp puts the
    // real name into this buffer.
    QByteArray temp = QFile::encodeName(m_folder + QStringLiteral("/.corvanta_scan_%1.ckpt.XXXXXX").arg(m_volumeId));
    // mkostemp creates the file exclusively, so a planted link is never written through;
    // rename replaces a link at the final name instead of following it.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, bytes);
    // Closed even after a failed write, and before the rename, because close can still report a
    // write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.constData(), QFile::encodeName(filePath()).constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

void ScanCheckpoint::remove() const
{
    ::unlink(QFile::encodeName(filePath()).constData());
}

} // namespace corvanta
