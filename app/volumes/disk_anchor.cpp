/*
 * Ties a job to one mount by identity rather than by path. pin records the device, mount id and
 * inode of the root; openRoot compares them again on a fresh descriptor, and openFolder walks down
 * from that descriptor, checking the mount at each step. makeFolders and syncDisk build on these
 * two. Failures travel as error codes, with diskGoneError standing for a root that is missing or
 * no longer the pinned one.
 */
#include "volumes/disk_anchor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/path_service.h"

namespace corvanta {
namespace {

struct MountFacts {
    dev_t device = 0;
    quint64 mountId = 0;
    ino_t inode = 0;
};

// Works on a path, or on an open descriptor when given an empty path and AT_EMPTY_PATH; the second
// form describes the opened folder itself, wherever its path leads by now. Anything but a folder
// gives none.
std::optional<MountFacts> factsOf(int dirfd, const char *path, int flags)
{
    struct statx facts { };
    if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_TYPE | STATX_MNT_ID, &facts) != 0)
        return std::nullopt;
    if (!(facts.stx_mask & STATX_TYPE) || !S_ISDIR(facts.stx_mode))
        return std::nullopt;
    MountFacts out;
    out.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    out.inode = ino_t(facts.stx_ino);
    // Kernels before 5.8 give no mount id: the device and the inode then decide alone.
    out.mountId = (facts.stx_mask & STATX_MNT_ID) ? quint64(facts.stx_mnt_id) : 0;
    return out;
}

std::error_code lastError()
{
    // Call this straight after the failing call, before another one can change errno.
    return {errno, std::generic_category()};
}

} // namespace

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::error_code diskGoneError()
{
    return std::make_error_code(std::errc::no_such_device);
}

bool isDiskGone(const std::error_code &error)
{
    return error == std::errc::no_such_device;
}

QString anchorRootFor(const QString &folder)
{
    const QString mount = volumeRootOf(folder);
    if (!mount.isEmpty())
        return mount;
    QString current = QDir::cleanPath(folder);
    while (!QFileInfo(current).isDir()) {
        const QString parent = QFileInfo(current).absolutePath();
        // The parent of "/" is "/" itself, so without this stop the climb could loop forever. For
        // "/home/u/new/sub" with only "/home/u" present, the result is "/home/u".
        if (parent == current)
            break;
        current = parent;
    }
    return current;
}

std::optional<DiskAnchor> DiskAnchor::pin(const QString &root)
{
    const QString clean = QDir::cleanPath(root);
    const std::optional<MountFacts> facts = factsOf(AT_FDCWD, QFile::encodeName(clean).constData(), 0);
    if (!facts)
        return std::nullopt;
    DiskAnchor anchor;
    anchor.m_root = clean;
    anchor.m_device = facts->device;
    anchor.m_mountId = facts->mountId;
    anchor.m_inode = facts->inode;
    return anchor;
}

bool DiskAnchor::holds() const
{
    const std::optional<MountFacts> now = factsOf(AT_FDCWD, QFile::encodeName(m_root).constData(), 0);
    return now && now->device == m_device && now->mountId == m_mountId && now->inode == m_inode;
}

bool DiskAnchor::sameMount(int fd) const
{
    // The inode is left out because a subfolder has its own; the device and mount id are what
    // folders of one mount share.
    const std::optional<MountFacts> now = factsOf(fd, "", AT_EMPTY_PATH);
    return now && now->device == m_device && now->mountId == m_mountId;
}

FileHandle DiskAnchor::openRoot(std::error_code &error) const
{
    FileHandle root(::open(QFile::encodeName(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        // A missing root, or one that is not a folder, counts as the disk being gone; other
        // errors, such as denied access, keep their own code.
        error = errno == ENOENT || errno == ENOTDIR ? diskGoneError() : lastError();
        return {};
    }
    // The check is made on the open descriptor, so the mount cannot be swapped between checking
    // and using it, as it could with a path.
    const std::optional<MountFacts> now = factsOf(root.get(), "", AT_EMPTY_PATH);
    if (!now || now->device != m_device || now->mountId != m_mountId || now->inode != m_inode) {
        error = diskGoneError();
        return {};
    }
    error.clear();
    return root;
}

FileHandle DiskAnchor::openFolder(const QString &path, bool create, std::error_code &error) const
{
    const QString clean = QDir::cleanPath(path);
    QString rest;
    if (clean != m_root) {
        // With the slash, root "/media/disk" does not admit "/media/disk2"; "/" already ends in
        // one.
        const QString prefix = m_root == QLatin1String("/") ? m_root : m_root + QLatin1Char('/');
        if (!clean.startsWith(prefix)) {
            error = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        rest = clean.mid(prefix.size());
    }
    // When the path is the root itself, `rest` is empty, the loop does nothing and this descriptor
    // is the result.
    FileHandle folder = openRoot(error);
    if (!folder.valid())
        return {};
    for (const QString &name : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (name == QLatin1String("..") || name == QLatin1String(".")) {
            error = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        const QByteArray encoded = QFile::encodeName(name);
        int next = ::openat(folder.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is fine: someone else may have made the folder since the failed open, and the
            // second open takes it either way.
            if (::mkdirat(folder.get(), encoded.constData(), 0777) != 0 && errno != EEXIST) {
                error = lastError();
                return {};
            }
            next = ::openat(folder.get(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (next < 0) {
            error = lastError();
            return {};
        }
        // The assignment closes the parent's descriptor, so the walk does not pile them up. The
        // mount check comes before the next name is handled, so no folder is made below one on
        // another mount.
        folder = FileHandle(next);
        // A link on the way may lead off the disk: only the pinned mount is written.
        if (!sameMount(folder.get())) {
            error = std::make_error_code(std::errc::cross_device_link);
            return {};
        }
    }
    error.clear();
    return folder;
}

std::error_code DiskAnchor::makeFolders(const QString &path) const
{
    std::error_code error;
    // Only the error matters here; the returned handle is a temporary and closes at once.
    openFolder(path, true, error);
    return error;
}

std::error_code DiskAnchor::syncDisk() const
{
    std::error_code error;
    const FileHandle root = openRoot(error);
    if (!root.valid())
        return error;
    if (::syncfs(root.get()) != 0)
        return lastError();
    // An open descriptor keeps a lazily unmounted file system alive, so the flush can succeed
    // after the disk has left its path; this last look at the path notices.
    return holds() ? std::error_code() : diskGoneError();
}

} // namespace corvanta
