#pragma once

#include <QString>

#include <optional>
#include <system_error>
#include <utility>

#include <sys/types.h>

namespace corvanta {

// An open descriptor, closed with its owner.
class FileHandle final {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : m_fd(fd)
    { }
    FileHandle(FileHandle &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    FileHandle &operator=(FileHandle &&other) noexcept;
    ~FileHandle();
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd = -1;
};

// The error of a disk that is no longer the one a job began on ("No such device").
std::error_code diskGoneError();
bool isDiskGone(const std::error_code &error);

// Where a job writing into `folder` pins its disk: the disk's mount root, or on the
// computer's own disk the nearest folder of it that exists.
QString anchorRootFor(const QString &folder);

// The mount a job writes onto, pinned when the job starts: the device, the mount and the
// inode of its root folder. A disk pulled since (lazily too, its empty folder left behind,
// or the folder gone with it) or another disk at the same place no longer holds, so
// nothing meant for the disk is ever written into the computer's own disk under it.
// Holds no descriptor between calls: a pinned disk can still be ejected.
class DiskAnchor final {
public:
    // The mount at `root` as it is now; none when nothing can be read there.
    static std::optional<DiskAnchor> pin(const QString &root);

    const QString &root() const { return m_root; }
    // Still the pinned mount at the root.
    bool holds() const;
    // The root opened as a folder, checked to be the pinned mount.
    FileHandle openRoot(std::error_code &error) const;
    // The folder at `path` (the root or below it), opened one name at a time from the
    // pinned root and made where missing when `create`: never a folder above or beside the
    // root, and never through a link that leaves the pinned mount.
    FileHandle openFolder(const QString &path, bool create, std::error_code &error) const;
    std::error_code makeFolders(const QString &path) const;
    // Flushes the pinned mount's file system (syncfs), then checks it still holds.
    std::error_code syncDisk() const;

private:
    bool sameMount(int fd) const;

    QString m_root;
    dev_t m_device = 0;
    quint64 m_mountId = 0;
    ino_t m_inode = 0;
};

} // namespace corvanta
