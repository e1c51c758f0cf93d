#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include "platform/disk_info_source.h"

namespace corvanta::testing {

// Why real disks cannot be mounted by this test process (not root, no mkfs.ext4, no loop
// devices), or empty when they can. Tests skip with this text as the reason.
QString realDiskUnavailableReason();

// Puts the test process in a mount namespace of its own, as root, before any thread starts:
// every mount a test makes then ends with its process, whatever way it ends. A no-op for
// other users. The test main calls it.
void enterPrivateMountNamespace();

// A real ext4 file system in an image file, mounted through a loop device at a folder (a
// disk's place under a FixtureMountBase, say), and pulled as a desktop pulls it: lazily.
// Plugged on construction; check `plugged()` (and `error()`) before relying on it.
class RealDisk {
public:
    RealDisk(QString mountPoint, QString label, int sizeMiB = 32);
    ~RealDisk();
    RealDisk(const RealDisk &) = delete;
    RealDisk &operator=(const RealDisk &) = delete;

    bool plugged() const { return !m_device.isEmpty(); }
    QString error() const { return m_error; }
    QString mountPoint() const { return m_mountPoint; }
    QString label() const { return m_label; }
    // The file system's UUID, fixed when it is made: the same across unplug and replug.
    QString uuid() const { return m_uuid; }
    // The loop device while plugged ("/dev/loopN"), empty otherwise.
    QString device() const { return m_device; }
    // The file system's facts as a desktop's block tools give them for a USB disk.
    platform::BlockFacts facts() const;

    // The cable is pulled: a lazy unmount (processes holding files keep them until they
    // close them, as on a desktop), then the mount folder goes, as the desktop removes it.
    // `keepFolder` leaves the empty folder behind instead, as some mounters do.
    void unplug(bool keepFolder = false);
    // Plugged in again at the same place; answers whether it mounted.
    bool plugBack();

private:
    bool mount();

    QTemporaryDir m_imageDir;
    QString m_image;
    QString m_mountPoint;
    QString m_label;
    QString m_uuid;
    QString m_device;
    QString m_error;
};

// The machine's own mount table and free space, with the test's real disks described as USB
// disks (the loop devices they sit on would otherwise count as disk images); installed for
// its lifetime. Devices it does not know are asked of the machine.
class RealDiskSource final : public platform::DiskInfoSource {
public:
    explicit RealDiskSource(QList<const RealDisk *> disks = {});
    ~RealDiskSource() override;
    RealDiskSource(const RealDiskSource &) = delete;
    RealDiskSource &operator=(const RealDiskSource &) = delete;

    void add(const RealDisk &disk) { m_disks.append(&disk); }

    QList<platform::MountEntry> mounts() const override;
    QCoro::Task<std::optional<platform::BlockFacts>> blockFacts(const QString &device) override;
    std::optional<platform::SpaceFacts> space(const QString &path) const override;
    QString machineId() const override { return m_machine.machineId(); }

private:
    QList<const RealDisk *> m_disks;
    platform::LinuxDiskInfoSource m_machine;
};

} // namespace corvanta::testing
