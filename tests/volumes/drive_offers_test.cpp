#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "catalogue/settings_keys.h"
#include "core/folder_choice.h"
#include "kit/desktop_fakes.h"
#include "volumes/disk_info.h"
#include "volumes/drive_watch_fixture.h"
#include "volumes/scan_host.h"
#include "volumes/scan_triggers.h"

using namespace corvanta;
using corvanta::testing::runTask;
using Answer = DriveOfferAnswer;

namespace {

constexpr qint64 kPhotosBytes = 1'000'204'886'016LL;

class DriveOffersTest : public corvanta::testing::DriveWatchTest {
protected:
    void SetUp() override
    {
        DriveWatchTest::SetUp();
        setFolderChooser(&chooser);
        // The system disk is known, so its own offer stays out of the drive checks.
        addVolume(QStringLiteral("System"), serialOf(QString()), home.path());
    }
    void TearDown() override
    {
        setFolderChooser(nullptr);
        DriveWatchTest::TearDown();
    }
    QStringList volumeRows()
    {
        return rows(QStringLiteral("SELECT label, root_path, scan_from, serial_number, ignored, is_backup, backup_path "
                                   "FROM volumes WHERE label != 'System' ORDER BY id"));
    }
    QString serialOf(const QString &root)
    {
        const std::optional<VolumeInfo> info = runTask(readVolumeInfo(root));
        return info ? info->serial : QString();
    }
    // A new disk plugged in while the check runs; its offer is answered from the script.
    QString plugNewDisk(const QString &name, const QString &device, const QString &uuid, qint64 total = kPhotosBytes)
    {
        const QString root = plug(name, device, uuid, false, total);
        tick();
        return root;
    }
    bool hasMarker(const QString &root) const { return QFileInfo::exists(root + QStringLiteral("/.corvanta")); }

    corvanta::testing::FakeFolderChooser chooser;
    corvanta::testing::ScriptedDriveOffers offers;
};

} // namespace

// The new-drive dialog names the disk by label and root (the root alone without a label)
// and gives its size in whole GiB.
TEST_F(DriveOffersTest, NewDriveDialogNamesTheDisk)
{
    const QString root = base(QStringLiteral("Photos"));
    runWithClock(
        part.showNewDriveDialog({root, QStringLiteral("Photos"), QStringLiteral("S1"), kPhotosBytes, 0, 0}), clock);
    runWithClock(part.showNewDriveDialog({root, QString(), QStringLiteral("S2"), kPhotosBytes, 0, 0}), clock);
    ASSERT_EQ(offers.asked.size(), 2u);
    EXPECT_EQ(offers.asked[0].kind, DriveOfferDialog::Kind::NewDrive);
    EXPECT_EQ(offers.asked[0].driveName, QStringLiteral("Photos (%1)").arg(root));
    EXPECT_EQ(offers.asked[0].sizeGb, QStringLiteral("932"));
    EXPECT_EQ(offers.asked[1].driveName, root);
    EXPECT_TRUE(volumeRows().isEmpty()); // no answer is Cancel
    EXPECT_EQ(host.mapShows, host.mapHides);
}

// Ignore registers an ignored row without a marker; the disk's next connection offers
// nothing. Cancel registers nothing, and the disk is offered again when mounted again.
TEST_F(DriveOffersTest, IgnoreRemembersTheDiskAndCancelDoesNot)
{
    startWatch();
    offers.answers = {Answer::Ignore, Answer::Cancel};
    const QString photos = plugNewDisk(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"));
    const QString other = plugNewDisk(QStringLiteral("Other"), QStringLiteral("/dev/sdc1"), QStringLiteral("bbbb-2"));
    ASSERT_EQ(offers.asked.size(), 2u);
    const QString photosName = QStringLiteral("Photos (%1)").arg(photos);
    EXPECT_EQ(volumeRows(), QStringList{QStringLiteral("%1|/|/|%2|1|0|null").arg(photosName, serialOf(photos))});
    EXPECT_FALSE(hasMarker(photos));
    EXPECT_TRUE(part.promptedRoots().isEmpty());

    disks.unmount(photos);
    disks.unmount(other);
    tick();
    plug(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"), false, kPhotosBytes);
    plug(QStringLiteral("Other"), QStringLiteral("/dev/sdc1"), QStringLiteral("bbbb-2"), false, kPhotosBytes);
    tick();
    ASSERT_EQ(offers.asked.size(), 3u);
    EXPECT_EQ(offers.asked[2].driveName, QStringLiteral("Other (%1)").arg(other));
}

// Safety copy turns the chosen folder's "Corvanta Backup" into a backup volume of this
// disk and starts its countdown; a folder on another disk is refused with the notice,
// and a serial already known keeps its row as it was.
TEST_F(DriveOffersTest, SafetyCopyRegistersABackupVolumeOnThisDisk)
{
    startWatch();
    const QString elsewhere = plug(QStringLiteral("Ext"), QStringLiteral("/dev/sdd1"), QStringLiteral("dddd-4"));
    tick();
    offers.asked.clear();
    offers.answers = {Answer::SafetyCopy};
    chooser.folder = elsewhere + QStringLiteral("/F");
    const QString photos = plugNewDisk(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"));
    EXPECT_EQ(host.notices, QList<VolumeNotice>{VolumeNotice::BackupFolderMustBeOnDisk});
    EXPECT_TRUE(volumeRows().isEmpty());

    disks.unmount(photos);
    tick();
    offers.answers = {Answer::SafetyCopy};
    chooser.folder = photos + QStringLiteral("/F");
    plugNewDisk(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"));
    const QString label = QStringLiteral("Photos (%1) (932GB)").arg(photos);
    const QString serial = serialOf(photos);
    EXPECT_EQ(volumeRows(),
        QStringList{QStringLiteral("%1|/|/F/Corvanta Backup|%2|0|1|/F/Corvanta Backup").arg(label, serial)});
    EXPECT_EQ(chooser.folderCalls.last().initial, photos + QStringLiteral("/"));
    EXPECT_EQ(chooser.folderCalls.last().acceptLabel, QStringLiteral("Use for backup"));
    EXPECT_EQ(host.countdowns.size(), 1);

    // The known serial: the row stays as it was.
    const QStringList before = volumeRows();
    chooser.folder = photos + QStringLiteral("/G");
    offers.answers = {Answer::SafetyCopy};
    runWithClock(part.showNewDriveDialog({photos, QStringLiteral("Photos"), serial, kPhotosBytes, 0, 0}), clock);
    EXPECT_EQ(volumeRows(), before);
}

// Main archive in a folder of a second disk: that disk's volume, as if indexed by hand
// (no serial, no marker on either disk, mounted where the folder is); it waits for a
// running scan and scans after it.
TEST_F(DriveOffersTest, MainArchiveOnAnotherDiskWaitsForTheRunningScan)
{
    startWatch();
    const QString second = plug(QStringLiteral("Second"), QStringLiteral("/dev/sdd1"), QStringLiteral("dddd-4"));
    tick();
    offers.asked.clear();
    const QString folder = second + QStringLiteral("/Archive");
    QDir().mkpath(folder);
    chooser.folder = folder;
    offers.answers = {Answer::MainArchive, std::nullopt};
    std::unique_ptr<ScanRunClaim> running;
    offers.whileOpen = [&](const DriveOfferDialog &dialog) {
        if (dialog.kind == DriveOfferDialog::Kind::MainArchiveInfo)
            running = ScanRunClaim::tryClaim(part.scanHost());
    };
    const QString photos = plug(QStringLiteral("Photos"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"));
    clock.advance(10'000);
    // The offer has asked for the folder and waits in the waiting entry.
    ASSERT_TRUE(corvanta::testing::spinUntil([&] {
        clock.runDue();
        return running && part.progress().slotWaiterCount() == 1;
    }));
    ASSERT_EQ(offers.asked.size(), 2u);
    EXPECT_EQ(offers.asked[1].kind, DriveOfferDialog::Kind::MainArchiveInfo);
    EXPECT_TRUE(part.scans.isEmpty());
    EXPECT_TRUE(volumeRows().isEmpty());

    running->release();
    finish();
    const QString registeredRows
        = QStringLiteral("SELECT id, root_path, scan_from, serial_number FROM volumes WHERE label != 'System'");
    // The claim is handed over by a queued call: the registration follows the release.
    ASSERT_TRUE(corvanta::testing::spinUntil([&] {
        clock.runDue();
        return !part.scans.isEmpty() && !part.scanning() && host.mapShows == host.mapHides;
    }));
    const QStringList registered = rows(registeredRows);
    ASSERT_EQ(registered.size(), 1);
    const qint64 id = registered.first().section(QLatin1Char('|'), 0, 0).toLongLong();
    EXPECT_EQ(registered.first(), QStringLiteral("%1|/|/Archive|").arg(id));
    EXPECT_EQ(part.mountedPath(id, QStringLiteral("/Archive")), folder);
    EXPECT_FALSE(hasMarker(second));
    EXPECT_FALSE(hasMarker(photos));
    EXPECT_EQ(part.scans, QStringList{QStringLiteral("%1 %2 force=1 immediate=1").arg(id).arg(folder)});
    EXPECT_FALSE(part.scanning());
    EXPECT_EQ(host.mapShows, host.mapHides);
}

// The Mac-disk offer in Italian: one volume per standard folder that exists (no Music
// here), labelled in Italian with English serials, each scanned; a cloud folder that
// became a volume while the dialog was open is not registered again.
TEST_F(DriveOffersTest, MacDiskScanRegistersTheStandardFolders)
{
    for (const char *name : {"Pictures", "Videos", "Documents", "Desktop"})
        home.makeDir(QString::fromLatin1(name));
    const QString dropbox = home.makeDir(QStringLiteral("Dropbox"));
    offers.answers = {Answer::Scan};
    offers.whileOpen = [&](const DriveOfferDialog &) { addVolume(QStringLiteral("Dropbox"), QString(), dropbox); };
    runWithClock(part.offerMacDisk(QStringLiteral("SYS"), 1000, 400, 0), clock);
    ASSERT_EQ(offers.asked.size(), 1u);
    EXPECT_TRUE(
        offers.asked[0].folderList.startsWith(QStringLiteral("• ") + home.path() + QStringLiteral("/Pictures\n")));
    EXPECT_EQ(offers.asked[0].cloudProviders, QStringList{QStringLiteral("Dropbox")});
    EXPECT_EQ(rows(QStringLiteral("SELECT label, serial_number FROM volumes WHERE serial_number LIKE 'SYS-%' "
                                  "ORDER BY id")),
        (QStringList{QStringLiteral("Mac: Immagini|SYS-Pictures"), QStringLiteral("Mac: Filmati|SYS-Movies"),
            QStringLiteral("Mac: Documenti|SYS-Documents"), QStringLiteral("Mac: Scrivania|SYS-Desktop")}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM volumes WHERE scan_from = '%1'").arg(dropbox)),
        QStringList{QStringLiteral("1")});
    EXPECT_EQ(part.scans.size(), 4);
    EXPECT_FALSE(part.scanning());
}

// "Browse" indexes a folder chosen from "/"; "skip" and a closed dialog do nothing.
TEST_F(DriveOffersTest, MacDiskBrowseAndSkip)
{
    home.makeDir(QStringLiteral("Pictures"));
    offers.answers = {Answer::Browse, Answer::Skip, std::nullopt};
    for (int i = 0; i < 3; ++i)
        runWithClock(part.offerMacDisk(QStringLiteral("SYS"), 1000, 400, 0), clock);
    ASSERT_EQ(chooser.folderCalls.size(), 1);
    EXPECT_EQ(chooser.folderCalls[0].initial, QStringLiteral("/"));
    EXPECT_TRUE(volumeRows().isEmpty());
    EXPECT_EQ(host.mapShows, host.mapHides);
}

// The known-disk offer closes itself after 5 s: an archive disk starts nothing, a backup
// disk its backup. Its buttons follow the kind of disk.
TEST_F(DriveOffersTest, KnownDiskClosesAfterFiveSeconds)
{
    struct Row {
        const char *name;
        bool backup;
        QStringList steps;
    };
    const Row cases[] = {
        {"removable archive disk", false, {}},
        {"backup disk", true, {QStringLiteral("now %1 noBusyPause=0")}},
    };
    offers.holdOpen = true;
    for (const Row &row : cases) {
        SCOPED_TRACE(row.name);
        host.backupSteps.clear();
        offers.asked.clear();
        Volume volume;
        volume.id = addVolume(QStringLiteral("Card"), QStringLiteral("CARD"), QString(), 3, row.backup);
        volume.label = QStringLiteral("Card");
        volume.serialNumber = QStringLiteral("CARD");
        volume.type = 3;
        volume.isBackup = row.backup;
        if (row.backup)
            volume.backupPath = QStringLiteral("/Corvanta Backup");
        part.addPromptedRoot(QStringLiteral("CARD"));
        tasks.push_back(part.offerKnownDisk(volume, base(QStringLiteral("Card/"))));
        settle();
        ASSERT_EQ(offers.asked.size(), 1u);
        EXPECT_EQ(offers.asked[0].kind, DriveOfferDialog::Kind::KnownDisk);
        EXPECT_EQ(offers.asked[0].backupVolume, row.backup);
        EXPECT_TRUE(part.offerDialogShowing());
        clock.advance(4'999);
        settle();
        EXPECT_EQ(offers.openCount, 1);
        advance(1);
        EXPECT_EQ(offers.openCount, 0);
        QStringList expected;
        for (const QString &step : row.steps)
            expected << step.arg(volume.id);
        EXPECT_EQ(host.backupSteps, expected);
        EXPECT_FALSE(part.offerDialogShowing());
        EXPECT_TRUE(part.promptedRoots().isEmpty());
    }
    EXPECT_EQ(host.mapShows, host.mapHides);
}

// Options opens the new-drive dialog for the mount folder, so its name ends in "/)";
// a button stops the timer.
TEST_F(DriveOffersTest, KnownDiskOptionsOpensTheNewDriveDialog)
{
    Volume volume;
    volume.id = addVolume(QStringLiteral("Card"), QStringLiteral("CARD"), QString(), 3);
    volume.label = QStringLiteral("Card");
    volume.serialNumber = QStringLiteral("CARD");
    volume.type = 3;
    offers.answers = {Answer::Options, Answer::Cancel};
    runWithClock(part.offerKnownDisk(volume, base(QStringLiteral("Card/"))), clock);
    advance(10'000);
    ASSERT_EQ(offers.asked.size(), 2u);
    EXPECT_EQ(offers.asked[1].kind, DriveOfferDialog::Kind::NewDrive);
    EXPECT_TRUE(offers.asked[1].driveName.endsWith(QStringLiteral("/)")));
    EXPECT_TRUE(host.backupSteps.isEmpty());
}

// Scan and copy scans the disk's mounted folder, then the backup volume's pending
// deletions and backup; the scan and backup status is cleared also after a failure,
// which passes on.
TEST_F(DriveOffersTest, ScanAndCopyRunsItsStepsAndClearsOnFailure)
{
    Volume volume;
    volume.id = addVolume(QStringLiteral("Card"), QStringLiteral("CARD"), QStringLiteral("/DCIM"), 3, true);
    volume.scanFrom = QStringLiteral("/DCIM");
    volume.backupPath = QStringLiteral("/Corvanta Backup");
    volume.isBackup = true;
    const QString mount = base(QStringLiteral("Card"));
    part.mountVolume(volume.id, mount + QStringLiteral("/DCIM"));
    runWithClock(part.scanAndCopyVolume(volume, mount + QStringLiteral("/")), clock);
    EXPECT_EQ(part.scans, QStringList{QStringLiteral("%1 %2/DCIM force=1 immediate=1").arg(volume.id).arg(mount)});
    EXPECT_EQ(host.backupSteps,
        (QStringList{QStringLiteral("deletions %1").arg(volume.id),
            QStringLiteral("backup %1 /Corvanta Backup noBusyPause=1 silent=1").arg(volume.id),
            QStringLiteral("clear")}));

    host.backupSteps.clear();
    host.failBackup = true;
    EXPECT_ANY_THROW(runWithClock(part.scanAndCopyVolume(volume, mount + QStringLiteral("/")), clock));
    EXPECT_EQ(host.backupSteps.last(), QStringLiteral("clear"));
    EXPECT_FALSE(part.scanning());
}
