#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace corvanta::platform {

// One line of /proc/self/mountinfo: where a file system is mounted and from what.
struct MountEntry {
    QString mountPoint;
    QString source; // the device, e.g. /dev/sdb1; anything else for virtual file systems
    QString fsType;
};

// What the block layer tells of one device.
struct BlockFacts {
    QString label; // file-system label
    QString fsUuid; // file-system UUID
    QString partUuid; // partition UUID
    QString bus; // transport of the whole disk (usb, sata, nvme, ...)
    bool loop = false; // a loop device: a mounted disk image
    bool removable = false; // the whole disk's removable flag
};

struct SpaceFacts {
    qint64 totalBytes = 0;
    qint64 freeBytes = 0; // available to an ordinary user
};

// The facts about disks that the drive list and the volume identity need; the
// machine's own source reads the kernel and the block tools, tests give their own.
class DiskInfoSource {
public:
    virtual ~DiskInfoSource() = default;
    // Mounted file systems in the kernel's order.
    virtual QList<MountEntry> mounts() const = 0;
    // Facts of a block device; none when it is no block device or cannot be described.
    virtual QCoro::Task<std::optional<BlockFacts>> blockFacts(const QString &device) = 0;
    // Sizes of the file system holding a path; none when they cannot be read.
    virtual std::optional<SpaceFacts> space(const QString &path) const = 0;
    // The installation's machine id (systemd's), empty when there is none.
    virtual QString machineId() const = 0;
};

// The source in use; the machine's own unless a test replaced it.
DiskInfoSource &diskInfoSource();
// nullptr puts the machine's source back.
void setDiskInfoSource(DiskInfoSource *replacement);

// Reads /proc/self/mountinfo, statvfs, /dev/disk/by-* and `lsblk --json`.
class LinuxDiskInfoSource final : public DiskInfoSource {
public:
    LinuxDiskInfoSource() = default;
    QList<MountEntry> mounts() const override;
    QCoro::Task<std::optional<BlockFacts>> blockFacts(const QString &device) override;
    std::optional<SpaceFacts> space(const QString &path) const override;
    // /etc/machine-id, else D-Bus's copy of it.
    QString machineId() const override;

private:
    Q_DISABLE_COPY_MOVE(LinuxDiskInfoSource)
};

// Parsers, public for tests.
QList<MountEntry> parseMountInfo(const QByteArray &text);
// The facts of `device` from `lsblk --json --list` output (parents found by PKNAME).
std::optional<BlockFacts> blockFactsFromLsblk(const QByteArray &json, const QString &device);

} // namespace corvanta::platform
