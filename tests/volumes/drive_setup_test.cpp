/*
 * Checks what the volumes part makes of catalogue rows when it sets up the drives at start. The
 * fixture writes volume rows straight into the host's database, then the test runs the set-up
 * under a manual clock and reads the outcome from the mount map, the updated row and the log. The
 * rows must exist before the set-up runs, since each one stands for a different case it has to
 * tell apart. A separate table of labels checks which names are reserved.
 */
#include <gtest/gtest.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "core/log_service.h"
#include "kit/fake_disk_source.h"
#include "kit/manual_clock.h"
#include "kit/run_task.h"
#include "kit/system_disk_fixture.h"
#include "kit/temp_home.h"
#include "volumes/disk_info.h"
#include "volumes/drive_setup.h"
#include "volumes/scan_fixture.h"
#include "volumes/scan_host_fake.h"
#include "volumes/volumes_host_fake.h"
#include "volumes/volumes_part.h"

using namespace corvanta;
using corvanta::testing::logLines;
using corvanta::testing::runTask;

namespace {

class DriveSetupTest : public corvanta::testing::SystemDiskTest<corvanta::testing::FakeVolumesHost> {
protected:
    // The folder is bound twice, as root_path and as scan_from; the type and the backup flag are
    // fixed at 0.
    qint64 addVolume(const QString &label, const QString &serial, const QString &scanFrom, bool ignored = false)
    {
        runTask(executeSql(*host.database,
            QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored, is_backup) "
                           "VALUES (?, 0, ?, ?, ?, ?, 0)"),
            {label, scanFrom, serial, scanFrom, ignored}));
        // The highest id is the new row's as long as ids grow and nothing else inserts between the
        // two statements.
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*host.database, QStringLiteral("SELECT MAX(id) AS id FROM volumes")))),
            QStringLiteral("id"));
    }

    VolumesPart part{host};
};

} // namespace

// At start the system disk's folder volumes get their folder as mount, their sizes and
// last_seen; an ignored one and one of another disk stay unmounted; a volume without a
// serial is re-attached under a drive root; the set-up ends with drivesInitialised.
TEST_F(DriveSetupTest, MountsTheKnownVolumesOfTheDrivesFoundAtStart)
{
    const auto info = runTask(readVolumeInfo(QString()));
    // A fatal check, because the lines below dereference info and build the volumes' serials from
    // it.
    ASSERT_TRUE(info && !info->serial.isEmpty());
    const QString pictures = home.makeDir(QStringLiteral("Pictures"));
    const QString music = home.makeDir(QStringLiteral("Music"));
    const qint64 folderVolume
        = addVolume(QStringLiteral("Pictures"), info->serial + QStringLiteral("-Pictures"), pictures);
    // Shares its folder with the serial-less volume below, so the folder alone cannot explain why
    // this one stays unmounted.
    const qint64 ignored = addVolume(QStringLiteral("Ignored"), info->serial + QStringLiteral("-Music"), music, true);
    const qint64 otherDisk = addVolume(QStringLiteral("Other"), QStringLiteral("ZZZ"), QStringLiteral("/Foto"));
    const qint64 noSerial = addVolume(QStringLiteral("Legacy"), QString(), music);

    corvanta::testing::runWithClock(part.initialiseDrives(), clock);

    EXPECT_TRUE(part.drivesInitialised());
    // One drive whose root is the empty text, which is not the same as an empty list.
    EXPECT_EQ(part.knownDrives(), QStringList{QString()});
    EXPECT_EQ(part._volumeRoots().value(folderVolume), pictures);
    EXPECT_FALSE(part._volumeRoots().contains(ignored));
    EXPECT_FALSE(part._volumeRoots().contains(otherDisk));
    EXPECT_EQ(part._volumeRoots().value(noSerial), music);
    EXPECT_EQ(part.mountedPath(folderVolume, pictures), pictures);
    const auto row = runTask(firstRowOf(customSelect(*host.database,
        QStringLiteral("SELECT last_seen, total_size, free_size FROM volumes WHERE id = ?"),
        {SqlVariable::withInt(folderVolume)})));
    // The time comes from the manual clock, so it can be compared exactly.
    EXPECT_EQ(readOptionalColumn<qint64>(row, QStringLiteral("last_seen")), clock.epochMs());
    EXPECT_EQ(readOptionalColumn<qint64>(row, QStringLiteral("total_size")), info->totalBytes);
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Drive iniziali: []"))); // the system disk's root is the empty text
    // The line ends after "su " because the root put there is empty.
    EXPECT_TRUE(lines.contains(QStringLiteral("Volume già noto: Pictures su ")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[Volume] Orfano riagganciato: Legacy → %1").arg(music)));
    EXPECT_TRUE(lines.contains(QStringLiteral("FileWatcher avviato")));
}

// Reserved labels never become volumes, on any disk but the system disk.
TEST(DriveSetupLabels, ReservedLabels)
{
    for (const char *label : {"EFI", "Recovery", "WinRE", "System Reserved"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(isReservedDiskLabel(QString::fromUtf8(label)));
    }
    // The comparison is case-sensitive: "EFI" is reserved above, "efi" is not.
    for (const char *label : {"efi", "Photos", ""}) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(isReservedDiskLabel(QString::fromUtf8(label)));
    }
}
