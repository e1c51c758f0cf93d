#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "kit/fake_disk_source.h"
#include "kit/mount_base_fixture.h"
#include "kit/real_disk.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "volumes/disk_info.h"

using namespace corvanta;
using corvanta::platform::BlockFacts;
using corvanta::testing::FakeDiskSource;
using corvanta::testing::FixtureMountBase;
using corvanta::testing::runTask;
using corvanta::testing::TempHomeTest;

namespace {

BlockFacts facts(const char *label, const char *fsUuid, const char *partUuid, bool removable = false)
{
    BlockFacts f;
    f.label = QString::fromUtf8(label);
    f.fsUuid = QString::fromLatin1(fsUuid);
    f.partUuid = QString::fromLatin1(partUuid);
    f.bus = QStringLiteral("usb");
    f.removable = removable;
    return f;
}

// A real folder as mount base, so markers can be written into the mounted disks.
class DiskInfoTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FixtureMountBase base{dir.path() + QStringLiteral("/media/")};
    FakeDiskSource source;

    QString disk(const QString &name)
    {
        QDir().mkpath(base(name));
        return base(name);
    }
};

} // namespace

// Only real mount points directly under a mount base are drives; disk images and
// hidden mounts are left out, an undescribable disk is kind 4.
TEST_F(DiskInfoTest, DriveListKeepsRealMountsOnly)
{
    source.mount(QStringLiteral("/"), QStringLiteral("/dev/vda1"), facts("root", "R1", "P1"));
    source.mount(disk(QStringLiteral("Photos")), QStringLiteral("/dev/sdb1"), facts("Photos", "AB-12", "P2", true));
    disk(QStringLiteral("LeftoverFolder"));
    BlockFacts image = facts("img", "I1", "");
    image.loop = true;
    source.mount(disk(QStringLiteral("Image")), QStringLiteral("/dev/loop0"), image);
    source.mount(disk(QStringLiteral(".hidden")), QStringLiteral("/dev/sdc1"), facts("h", "H1", "P3"));
    EXPECT_EQ(runTask(listMountedDrives()), QStringList({QStringLiteral("|3"), base(QStringLiteral("Photos|2"))}));

    source.mount(disk(QStringLiteral("Fixed")), QStringLiteral("/dev/sdd1"), facts("Fixed", "F1", "P4"));
    source.mount(disk(QStringLiteral("Odd")), QStringLiteral("/dev/sde1"), std::nullopt);
    source.mount(disk(QStringLiteral("Photos/inner")), QStringLiteral("/dev/sdf1"), facts("i", "X", "Y"));
    source.mount(QStringLiteral("/srv/data"), QStringLiteral("/dev/sdg1"), facts("d", "D", "E"));
    EXPECT_EQ(runTask(listMountedDrives()),
        QStringList({QStringLiteral("|3"), base(QStringLiteral("Photos|2")), base(QStringLiteral("Fixed|3")),
            base(QStringLiteral("Odd|4"))}));
}

// With no disk under a mount base the list is the system disk alone.
TEST_F(DiskInfoTest, NoExternalDiskGivesSystemEntryOnly)
{
    source.mount(QStringLiteral("/"), QStringLiteral("/dev/vda1"), facts("root", "R1", "P1"));
    EXPECT_EQ(runTask(listMountedDrives()), QStringList({QStringLiteral("|3")}));
}

// The serial comes from the marker, else the file-system UUID, else the partition UUID.
TEST_F(DiskInfoTest, SerialPrecedence)
{
    const QString root = disk(QStringLiteral("Photos"));
    source.mount(root, QStringLiteral("/dev/sdb1"), facts("Fotos", "1a2b-3c4d", "part-99"), {2'000'000, 500'000});
    auto info = runTask(readVolumeInfo(root));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serial, QStringLiteral("1A2B3C4D"));
    EXPECT_EQ(info->label, QStringLiteral("Fotos"));
    EXPECT_EQ(info->totalBytes, 2'000'000);
    EXPECT_EQ(info->freeBytes, 500'000);

    source.devices[QStringLiteral("/dev/sdb1")].fsUuid.clear();
    EXPECT_EQ(runTask(readVolumeInfo(root))->serial, QStringLiteral("PART99"));

    QFile marker(root + QStringLiteral("/.corvanta"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write(R"({"app":"corvanta","serial":"mk-7","label":"x","created_at":1})");
    marker.close();
    EXPECT_EQ(runTask(readVolumeInfo(root))->serial, QStringLiteral("MK7"));

    source.devices[QStringLiteral("/dev/sdb1")].label.clear();
    EXPECT_EQ(runTask(readVolumeInfo(root))->label, QStringLiteral("Photos"));
}

// An undescribable disk is named by the digest of its device; its marker is ignored.
TEST_F(DiskInfoTest, UndescribableDiskUsesDeviceDigest)
{
    const QString root = disk(QStringLiteral("Cam"));
    source.mount(root, QStringLiteral("/dev/sdx9"), std::nullopt, {100, 40});
    QFile marker(root + QStringLiteral("/.corvanta"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.write(R"({"app":"corvanta","serial":"MK"})");
    marker.close();
    const auto info = runTask(readVolumeInfo(root));
    ASSERT_TRUE(info);
    const QString digest
        = QString::fromLatin1(QCryptographicHash::hash("/dev/sdx9", QCryptographicHash::Md5).toHex().left(8)).toUpper();
    EXPECT_EQ(info->serial, digest);
    EXPECT_EQ(info->label, QStringLiteral("Cam"));
    EXPECT_EQ(info->freeBytes, 40);
    // Nothing mounted there: no device, no answer.
    source.entries.clear();
    EXPECT_EQ(runTask(readVolumeInfo(root)), std::nullopt);
    EXPECT_EQ(runTask(volumeSizes(root)).totalBytes, 0);
}

// The system disk is labelled by its file system, else by the host name, and its
// root is never searched for a marker.
TEST_F(DiskInfoTest, SystemDiskLabel)
{
    source.mount(QStringLiteral("/"), QStringLiteral("/dev/vda1"), facts("", "ROOT-1", ""), {10, 5});
    auto info = runTask(readVolumeInfo(QString()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, QSysInfo::machineHostName());
    EXPECT_EQ(info->serial, QStringLiteral("ROOT1"));
    source.devices[QStringLiteral("/dev/vda1")].label = QStringLiteral("debian");
    EXPECT_EQ(runTask(readVolumeInfo(QString()))->label, QStringLiteral("debian"));
}

// Disk ids keep only upper-case letters and digits.
TEST(DiskInfo, NormaliseDiskIdTable)
{
    EXPECT_EQ(normaliseDiskId(QStringLiteral("1a2b-3c4d")), QStringLiteral("1A2B3C4D"));
    EXPECT_EQ(normaliseDiskId(QStringLiteral("-_ .")), QString());
    EXPECT_EQ(normaliseDiskId(QStringLiteral("äb9")), QStringLiteral("B9"));
}

// mountinfo lines give the mount point (octal escapes decoded), the type and the source.
TEST(DiskInfo, ParseMountInfo)
{
    const QByteArray text = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                            "90 22 8:17 / /media/ann/My\\040Disk rw,nosuid shared:50 master:3 - exfat /dev/sdb1 rw\n"
                            "91 22 0:5 / /proc rw - proc proc rw\n"
                            "garbage line\n";
    const auto entries = platform::parseMountInfo(text);
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[1].mountPoint, QStringLiteral("/media/ann/My Disk"));
    EXPECT_EQ(entries[1].source, QStringLiteral("/dev/sdb1"));
    EXPECT_EQ(entries[1].fsType, QStringLiteral("exfat"));
    EXPECT_EQ(entries[2].source, QStringLiteral("proc"));
}

// lsblk's list gives the partition's own ids and its whole disk's bus and removable flag.
TEST(DiskInfo, BlockFactsFromLsblk)
{
    const QByteArray json = R"({"blockdevices":[
      {"name":"sdb","path":"/dev/sdb","label":null,"uuid":null,"partuuid":null,"type":"disk","rm":true,"tran":"usb","pkname":null},
      {"name":"sdb1","path":"/dev/sdb1","label":"Photos","uuid":"AB-12","partuuid":"p-1","type":"part","rm":false,"tran":null,"pkname":"sdb"},
      {"name":"loop0","path":"/dev/loop0","label":"img","uuid":"L1","partuuid":null,"type":"loop","rm":"0","tran":null,"pkname":null},
      {"name":"sdc","path":"/dev/sdc","label":null,"uuid":null,"partuuid":null,"type":"disk","rm":"1","tran":"sata","pkname":null},
      {"name":"crypt","path":"/dev/mapper/crypt","label":"Sec","uuid":"C1","partuuid":null,"type":"crypt","rm":false,"tran":null,"pkname":"sdc1"},
      {"name":"sdc1","path":"/dev/sdc1","label":null,"uuid":"X","partuuid":"p-3","type":"part","rm":false,"tran":null,"pkname":"sdc"}
    ]})";
    const auto part = platform::blockFactsFromLsblk(json, QStringLiteral("/dev/sdb1"));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->label, QStringLiteral("Photos"));
    EXPECT_EQ(part->fsUuid, QStringLiteral("AB-12"));
    EXPECT_EQ(part->partUuid, QStringLiteral("p-1"));
    EXPECT_EQ(part->bus, QStringLiteral("usb"));
    EXPECT_TRUE(part->removable);
    EXPECT_FALSE(part->loop);
    EXPECT_TRUE(platform::blockFactsFromLsblk(json, QStringLiteral("/dev/loop0"))->loop);
    const auto layered = platform::blockFactsFromLsblk(json, QStringLiteral("/dev/mapper/crypt"));
    ASSERT_TRUE(layered);
    EXPECT_EQ(layered->bus, QStringLiteral("sata"));
    EXPECT_TRUE(layered->removable);
    EXPECT_EQ(platform::blockFactsFromLsblk(json, QStringLiteral("/dev/sdz")), std::nullopt);
    EXPECT_EQ(platform::blockFactsFromLsblk("not json", QStringLiteral("/dev/sdb1")), std::nullopt);
}

// The machine's own source reads its mounts and sizes without failing.
TEST(DiskInfo, MachineSourceAnswers)
{
    platform::LinuxDiskInfoSource machine;
    bool hasRoot = false;
    for (const auto &entry : machine.mounts())
        hasRoot = hasRoot || entry.mountPoint == QLatin1String("/");
    EXPECT_TRUE(hasRoot);
    const auto space = machine.space(QStringLiteral("/"));
    ASSERT_TRUE(space);
    EXPECT_GT(space->totalBytes, 0);
    EXPECT_LE(space->freeBytes, space->totalBytes);
    EXPECT_EQ(runTask(machine.blockFacts(QStringLiteral("/dev/null"))), std::nullopt);
    EXPECT_EQ(machine.space(QStringLiteral("/nonexistent/x")), std::nullopt);
}

// Two names of one file share an identity; a missing path has none.
TEST(DiskInfo, FileIdentity)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("a")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b"))));
    const auto a = fileIdentity(dir.filePath(QStringLiteral("a")));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->contains(QLatin1Char(':')));
    EXPECT_EQ(fileIdentity(dir.filePath(QStringLiteral("b"))), a);
    EXPECT_EQ(fileIdentity(dir.filePath(QStringLiteral("missing"))), std::nullopt);
}

class CloudFolderTest : public TempHomeTest { };

// Each provider keeps its first folder; legacy folders fill only missing providers.
TEST_F(CloudFolderTest, ProvidersAndLegacyFolders)
{
    home.makeDir(QStringLiteral("Library/CloudStorage/OneDrive-Personal"));
    home.makeDir(QStringLiteral("Library/CloudStorage/GoogleDrive-ann@example.com"));
    home.makeDir(QStringLiteral("Library/CloudStorage/Other"));
    home.makeDir(QStringLiteral("OneDrive"));
    home.makeDir(QStringLiteral("Dropbox"));
    const CloudFolderMap found = detectCloudFolders();
    ASSERT_EQ(found.size(), 3u);
    QStringList providers;
    for (const auto &[name, path] : found)
        providers << name;
    EXPECT_TRUE(providers.contains(QStringLiteral("OneDrive")));
    EXPECT_TRUE(providers.contains(QStringLiteral("Google Drive")));
    EXPECT_EQ(found.back(), std::make_pair(QStringLiteral("Dropbox"), home.path() + QStringLiteral("/Dropbox")));
    for (const auto &[name, path] : found) {
        if (name == QLatin1String("OneDrive")) {
            EXPECT_TRUE(path.endsWith(QLatin1String("CloudStorage/OneDrive-Personal")));
        }
    }
}

// Three OneDrive folders give one entry.
TEST_F(CloudFolderTest, OneEntryPerProvider)
{
    for (const char *name : {"OneDrive-A", "OneDrive-B", "OneDrive-C"})
        home.makeDir(QStringLiteral("Library/CloudStorage/") + QLatin1String(name));
    const CloudFolderMap found = detectCloudFolders();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, QStringLiteral("OneDrive"));
}

// iCloud Drive is one entry, or its folders one by one when Desktop and Documents live in it.
TEST_F(CloudFolderTest, ICloudDrive)
{
    const QString icloud = home.makeDir(QStringLiteral("Library/Mobile Documents/com~apple~CloudDocs"));
    home.makeDir(QStringLiteral("Library/Mobile Documents/com~apple~CloudDocs/Desktop"));
    home.makeDir(QStringLiteral("Library/Mobile Documents/com~apple~CloudDocs/Trips"));
    home.makeDir(QStringLiteral("Library/Mobile Documents/com~apple~CloudDocs/.hidden"));
    CloudFolderMap found = detectICloudDriveFolders();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], std::make_pair(QStringLiteral("iCloud Drive"), icloud));

    ASSERT_TRUE(QFile::link(icloud + QStringLiteral("/Desktop"), home.path() + QStringLiteral("/Desktop")));
    found = detectICloudDriveFolders();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], std::make_pair(QStringLiteral("iCloud Drive: Trips"), icloud + QStringLiteral("/Trips")));
    EXPECT_EQ(detectCloudFolders().size(), 1u);
}

// The free space of a mounted volume is shown as decimal-unit text; unmounted gives none.
TEST_F(DiskInfoTest, VolumeFreeSpaceText)
{
    const QString root = disk(QStringLiteral("Backup"));
    source.mount(root, QStringLiteral("/dev/sdb1"), facts("Backup", "U", "P"), {4'000'000'000'000, 1'500'000'000});
    const VolumeRootMap roots = {{3, root + QStringLiteral("/Corvanta")}};
    EXPECT_EQ(runTask(volumeFreeSpaceText(roots, 3)), QStringLiteral("1.5 GB"));
    EXPECT_EQ(runTask(volumeFreeSpaceText(roots, 4)), std::nullopt);
}

// On the machine itself the system disk always answers with its sizes, a label and a
// serial that stays the same from one call to the next (a digest of the machine id and
// the device at / where the block layer knows no UUID), and the drive list starts with it.
TEST(DiskInfo, MachineSystemDisk)
{
    const auto info = runTask(readVolumeInfo(QString()));
    ASSERT_TRUE(info);
    EXPECT_GT(info->totalBytes, 0);
    EXPECT_FALSE(info->label.isEmpty());
    EXPECT_FALSE(info->serial.isEmpty());
    EXPECT_EQ(runTask(readVolumeInfo(QString()))->serial, info->serial);
    EXPECT_EQ(runTask(listMountedDrives()).value(0), QStringLiteral("|3"));
    QFile machineId(QStringLiteral("/etc/machine-id"));
    if (machineId.open(QIODevice::ReadOnly)) {
        EXPECT_EQ(platform::LinuxDiskInfoSource().machineId(), QString::fromLatin1(machineId.readAll()).trimmed());
    }
}

// A real disk in the kernel's mount table is a removable drive whose serial is its
// file-system UUID; pulled as a desktop pulls it (lazily, the folder removed or left
// empty), it is no drive any more and its folder is no longer on its device.
TEST(DiskInfo, RealDiskPluggedAndPulled)
{
    if (const QString reason = corvanta::testing::realDiskUnavailableReason(); !reason.isEmpty())
        GTEST_SKIP() << reason.toStdString();
    QTemporaryDir dir;
    FixtureMountBase base(dir.path() + QStringLiteral("/media/"));
    for (const bool keepFolder : {false, true}) {
        SCOPED_TRACE(keepFolder ? "folder left behind" : "folder removed");
        corvanta::testing::RealDisk disk(base(QStringLiteral("Holiday")), QStringLiteral("Holiday"));
        ASSERT_TRUE(disk.plugged()) << disk.error().toStdString();
        corvanta::testing::RealDiskSource source({&disk});
        EXPECT_EQ(runTask(listMountedDrives()), QStringList({QStringLiteral("|3"), base(QStringLiteral("Holiday|2"))}));
        const auto info = runTask(readVolumeInfo(disk.mountPoint()));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->serial, normaliseDiskId(disk.uuid()));
        EXPECT_GT(info->totalBytes, 16 * 1024 * 1024);

        const QString device = disk.device();
        EXPECT_EQ(deviceNameOf(disk.mountPoint() + QStringLiteral("/DCIM")), device);

        disk.unplug(keepFolder);
        EXPECT_EQ(runTask(listMountedDrives()), QStringList({QStringLiteral("|3")}));
        EXPECT_NE(deviceNameOf(disk.mountPoint() + QStringLiteral("/DCIM")), device);
    }
}
