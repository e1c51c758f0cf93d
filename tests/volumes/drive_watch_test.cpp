#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "kit/log_lines.h"
#include "volumes/disk_info.h"
#include "volumes/drive_watch.h"
#include "volumes/drive_watch_fixture.h"
#include "volumes/folder_cover.h"

using namespace corvanta;
using corvanta::testing::logFileLines;
using corvanta::testing::runTask;

namespace {

class DriveCheckTest : public corvanta::testing::DriveWatchTest {
protected:
    int count(const QString &line) const { return int(logFileLines().count(line)); }
    QStringList newDiskOffers() const { return part.offers.filter(QStringLiteral("new ")); }
};

} // namespace

// A new disk is logged once and offered with its kind's type (removable 3, fixed 0);
// the next tick finds nothing new and offers nothing again.
TEST_F(DriveCheckTest, NewDisksAreAnnouncedAndOfferedOnce)
{
    startWatch();
    const QString usb = plug(QStringLiteral("Usb"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1111"), true);
    const QString fixed = plug(QStringLiteral("Fixed"), QStringLiteral("/dev/sdc1"), QStringLiteral("bbbb-2222"));
    tick();
    EXPECT_EQ(count(QStringLiteral("Nuovi drive rilevati: [%1, %2]").arg(usb, fixed)), 1);
    EXPECT_EQ(newDiskOffers(),
        (QStringList{QStringLiteral("new %1 Usb type=3").arg(usb), QStringLiteral("new %1 Fixed type=0").arg(fixed)}));
    EXPECT_TRUE(part.promptedRoots().isEmpty()); // each offer let its disk go when it closed
    tick();
    EXPECT_EQ(newDiskOffers().size(), 2);
    EXPECT_EQ(logFileLines().filter(QStringLiteral("Nuovi drive rilevati")).size(), 1);
}

// A disk of size 0 is skipped before its label is looked at; a reserved label is
// skipped with its own line. Neither is offered.
TEST_F(DriveCheckTest, EmptyAndReservedDisksAreSkipped)
{
    startWatch();
    struct Row {
        const char *name;
        qint64 total;
        const char *line;
    };
    const Row rows[] = {
        {"size zero", 0, "[Volume] Auto-skip %1: size=0"},
        {"reserved", 500'000, "[Volume] Auto-skip %1 (EFI): nome riservato"},
    };
    int device = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString root = plug(QStringLiteral("EFI"), QStringLiteral("/dev/sdd%1").arg(++device),
            QStringLiteral("cccc-3333"), false, row.total);
        tick();
        EXPECT_EQ(count(QString::fromUtf8(row.line).arg(root)), 1);
        EXPECT_TRUE(newDiskOffers().isEmpty());
        disks.unmount(root);
        tick();
    }
}

// A known ignored volume is matched but left alone: no mount, no update, no offer, no
// thumbnail catch-up; only the warnings are recomputed.
TEST_F(DriveCheckTest, KnownIgnoredVolumeOnlyRecomputesWarnings)
{
    const qint64 id
        = addVolume(QStringLiteral("Ign"), QStringLiteral("AAAA1111"), QStringLiteral("/Foto"), 0, false, true);
    startWatch();
    const int warningsBefore = host.warningChecks;
    const QString root = plug(QStringLiteral("Usb"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1111"));
    tick();
    EXPECT_EQ(count(QStringLiteral(
                  "[Volume][DIAG] %1 (Usb) serial=\"AAAA1111\" match=true ignored=true storedSerial=\"AAAA1111\"")
                        .arg(root)),
        1);
    EXPECT_FALSE(part._volumeRoots().contains(id));
    EXPECT_TRUE(part.offers.filter(QStringLiteral("Usb")).isEmpty());
    EXPECT_EQ(host.thumbnailCatchUps, 0);
    EXPECT_TRUE(host.reconciled.isEmpty());
    EXPECT_EQ(host.warningChecks, warningsBefore + 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT last_seen IS NULL FROM volumes")), QStringList{QStringLiteral("1")});
}

// A row that still holds the whole mount folder and no serial gets the disk's serial
// and is matched in the same call.
TEST_F(DriveCheckTest, LegacyRowIsBackfilledAndMatched)
{
    startWatch();
    const QString root = base(QStringLiteral("Old"));
    const qint64 id = addVolume(
        QStringLiteral("Old disk"), QString(), QStringLiteral("/Foto"), 0, false, false, root + QLatin1Char('/'));
    plug(QStringLiteral("Old"), QStringLiteral("/dev/sdb1"), QStringLiteral("dddd-4444"));
    tick();
    EXPECT_EQ(count(QStringLiteral("[Volume] Backfill serialNumber per \"Old disk\" (%1): \"DDDD4444\"").arg(root)), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT serial_number FROM volumes")), QStringList{QStringLiteral("DDDD4444")});
    EXPECT_EQ(part._volumeRoots().value(id), root + QStringLiteral("/Foto"));
    EXPECT_EQ(count(QStringLiteral("Volume già noto: Old disk su %1").arg(root)), 1);
    EXPECT_TRUE(newDiskOffers().isEmpty());
}

// A backup disk present at start and scanned 2 h ago starts no backup; plugged in again
// later it starts its countdown whatever its last scan. Its watcher starts both times.
TEST_F(DriveCheckTest, BackupDiskStartsItsCountdownOnlyWhenPluggedLater)
{
    const QString root = plug(QStringLiteral("Bk"), QStringLiteral("/dev/sdb1"), QStringLiteral("eeee-5555"));
    const qint64 id
        = addVolume(QStringLiteral("Backup"), QStringLiteral("EEEE5555"), QStringLiteral("/Corvanta Backup"), 0, true);
    runTask(executeSql(*host.database, QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"),
        {clock.epochMs() - 2 * 3'600'000LL, id}));
    startWatch();
    settle();
    EXPECT_EQ(count(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico")), 1);
    EXPECT_TRUE(host.countdowns.isEmpty());
    const QString folder = root + QStringLiteral("/Corvanta Backup");
    EXPECT_EQ(part.backupWatched, QStringList{QStringLiteral("%1 %2").arg(id).arg(folder)});

    disks.unmount(root);
    tick();
    EXPECT_FALSE(part.mountedPath(id, QStringLiteral("/Corvanta Backup")).has_value());
    plug(QStringLiteral("Bk"), QStringLiteral("/dev/sdb1"), QStringLiteral("eeee-5555"));
    tick();
    EXPECT_EQ(host.countdowns, QStringList{QStringLiteral("%1 %2 0").arg(id).arg(folder)});
    EXPECT_EQ(part.backupWatched.size(), 2);
}

// A backup that never reached its end (the program killed mid-run) is resumed at the
// next start with the disk plugged in, however recent the disk's scan.
TEST_F(DriveCheckTest, UnfinishedBackupResumesAtStart)
{
    const QString root = plug(QStringLiteral("Bk"), QStringLiteral("/dev/sdb1"), QStringLiteral("eeee-5555"));
    const qint64 id
        = addVolume(QStringLiteral("Backup"), QStringLiteral("EEEE5555"), QStringLiteral("/Corvanta Backup"), 0, true);
    runTask(executeSql(*host.database, QStringLiteral("UPDATE volumes SET last_scanned = ? WHERE id = ?"),
        {clock.epochMs() - 2 * 3'600'000LL, id}));
    runTask(executeSql(*host.database,
        QStringLiteral("INSERT INTO settings (device_id, key, value) VALUES ('local', 'backup_unfinished_volumes', ?)"),
        {QStringLiteral("[%1]").arg(id)}));
    startWatch();
    settle();
    EXPECT_EQ(count(QStringLiteral("[Backup] Scansionato nelle ultime 24h, skip avvio automatico")), 0);
    EXPECT_EQ(count(QStringLiteral("[Backup] Backup precedente non terminato su \"Backup\": lo riprendo")), 1);
    EXPECT_EQ(host.countdowns,
        QStringList{QStringLiteral("%1 %2 0").arg(id).arg(root + QStringLiteral("/Corvanta Backup"))});
}

// Unplugged, an archive disk's volume is no longer mounted; plugged again at the same
// root it is mounted and watched again. Reconciliation runs at most once per 600 s and
// the thumbnail catch-up at most once per 12 h. A disk absent at start is watched once plugged.
TEST_F(DriveCheckTest, ReplugMountsAndWatchesAgainWithinTheLimits)
{
    const qint64 id = addVolume(QStringLiteral("Archive"), QStringLiteral("FFFF6666"), QStringLiteral("/Foto"));
    startWatch();
    const QString root = plug(QStringLiteral("Arch"), QStringLiteral("/dev/sdb1"), QStringLiteral("ffff-6666"));
    QDir().mkpath(root + QStringLiteral("/Foto"));
    const QString folder = root + QStringLiteral("/Foto");
    tick();
    EXPECT_EQ(part.mountedPath(id, QStringLiteral("/Foto")), folder);
    EXPECT_EQ(part.watched, QStringList{QStringLiteral("%1 %2").arg(id).arg(folder)});
    EXPECT_EQ(host.reconciled, QList<qint64>{id});
    EXPECT_EQ(host.thumbnailCatchUps, 1);

    disks.unmount(root);
    tick();
    EXPECT_FALSE(part.mountedPath(id, QStringLiteral("/Foto")).has_value());
    plug(QStringLiteral("Arch"), QStringLiteral("/dev/sdb1"), QStringLiteral("ffff-6666"));
    tick();
    EXPECT_EQ(part.mountedPath(id, QStringLiteral("/Foto")), folder);
    EXPECT_EQ(part.watched.size(), 2);
    EXPECT_EQ(host.reconciled.size(), 1); // 20 s after the first
    EXPECT_EQ(
        count(QStringLiteral("[AutoThumb] Riconnessione disco: recupero miniature già fatto meno di 12h fa, salto")),
        1);
    EXPECT_EQ(host.thumbnailCatchUps, 1);

    disks.unmount(root);
    tick();
    advance(600'000);
    plug(QStringLiteral("Arch"), QStringLiteral("/dev/sdb1"), QStringLiteral("ffff-6666"));
    tick();
    EXPECT_EQ(host.reconciled.size(), 2);
}

// A folder volume without a serial on an external disk (indexed from the tools menu by an
// older version) is re-attached with its disk, learns the disk's serial then, and comes
// back with its disk by that serial, without a restart.
TEST_F(DriveCheckTest, SerialLessFolderVolumeComesBackWithItsDisk)
{
    const QString root = plug(QStringLiteral("Tools"), QStringLiteral("/dev/sdb1"), QStringLiteral("abab-7777"));
    QDir().mkpath(root + QStringLiteral("/Stuff"));
    const qint64 id = addVolume(QStringLiteral("Stuff"), QString(), QStringLiteral("/Stuff"));
    startWatch();
    const QString folder = root + QStringLiteral("/Stuff");
    EXPECT_EQ(part._volumeRoots().value(id), folder);
    EXPECT_EQ(count(QStringLiteral("[Volume] Orfano riagganciato: Stuff → %1").arg(folder)), 1);
    EXPECT_EQ(rows(QStringLiteral("SELECT serial_number FROM volumes WHERE id = %1").arg(id)),
        QStringList{QStringLiteral("ABAB7777-/Stuff")});

    disks.unmount(root);
    tick();
    EXPECT_FALSE(part._volumeRoots().contains(id));
    plug(QStringLiteral("Tools"), QStringLiteral("/dev/sdb1"), QStringLiteral("abab-7777"));
    tick();
    EXPECT_EQ(part._volumeRoots().value(id), folder);
    EXPECT_EQ(count(QStringLiteral("Volume già noto: Stuff su %1").arg(root)), 1);
    // The drive check and the re-attachment both start it; a second start on the same
    // folder does nothing.
    QStringList watched = part.watched;
    watched.removeDuplicates();
    EXPECT_EQ(watched, QStringList{QStringLiteral("%1 %2").arg(id).arg(folder)});
}

// One new disk failing does not keep the next from being handled.
TEST_F(DriveCheckTest, OneFailingDiskLeavesTheOtherHandled)
{
    const qint64 first = addVolume(QStringLiteral("First"), QStringLiteral("A1A1"), QStringLiteral("/Foto"));
    const qint64 second = addVolume(QStringLiteral("Second"), QStringLiteral("B2B2"), QStringLiteral("/Foto"));
    startWatch();
    const QString a = plug(QStringLiteral("A"), QStringLiteral("/dev/sdb1"), QStringLiteral("a1a1"));
    const QString b = plug(QStringLiteral("B"), QStringLiteral("/dev/sdc1"), QStringLiteral("b2b2"));
    part.failWatcherFor = a + QStringLiteral("/Foto");
    tick();
    EXPECT_EQ(count(QStringLiteral("[Volume] Errore drive %1|3: watcher failed").arg(a)), 1);
    EXPECT_EQ(part._volumeRoots().value(first), a + QStringLiteral("/Foto"));
    EXPECT_EQ(part._volumeRoots().value(second), b + QStringLiteral("/Foto"));
    EXPECT_EQ(part.watched, QStringList{QStringLiteral("%1 %2/Foto").arg(second).arg(b)});
}

// A tick while the first listing still waits for the disks' facts hands nothing over:
// each drive reaches the drive handling once, from the set-up, with automatic starts off.
TEST_F(DriveCheckTest, TickDuringTheFirstListingHandsNothingOver)
{
    const QString root = plug(QStringLiteral("Slow"), QStringLiteral("/dev/sdb1"), QStringLiteral("acac-8888"));
    disks.closeGate();
    tasks.push_back(part.initialiseDrives());
    startTicks();
    clock.advance(10'000);
    settle();
    EXPECT_GE(disks.heldCount(), 1);
    EXPECT_FALSE(part.drivesInitialised());
    disks.openGate();
    finish();
    EXPECT_TRUE(part.drivesInitialised());
    tick();
    EXPECT_EQ(logFileLines().filter(QStringLiteral("Nuovi drive rilevati")).size(), 0);
    EXPECT_EQ(count(QStringLiteral("driveInfo: %1|3").arg(root)), 1);
    EXPECT_EQ(newDiskOffers().size(), 1);
}

// A system disk without any udev id still gets an identity, the digest of the machine
// id and the device at "/": the same at every start, another on another installation.
// The computer-disk offer registers the home folders under it, the next start finds
// them again instead of offering the disk anew, and a serial-less folder volume still
// mounts through re-attachment.
TEST_F(DriveCheckTest, SystemDiskWithoutIdsGetsAStableDigest)
{
    disks.devices.insert(QStringLiteral("/dev/sda1"),
        platform::BlockFacts{QStringLiteral("root"), QString(), QString(), QStringLiteral("sata"), false, false});
    const QString digest = normaliseDiskId(QString::fromLatin1(
        QCryptographicHash::hash((disks.machine + QStringLiteral("|/dev/sda1")).toUtf8(), QCryptographicHash::Md5)
            .toHex()
            .left(8)));
    ASSERT_EQ(runTask(readVolumeInfo(QString()))->serial, digest);
    disks.machine = QStringLiteral("another installation");
    EXPECT_NE(runTask(readVolumeInfo(QString()))->serial, digest);
    disks.machine = QStringLiteral("0123456789abcdef0123456789abcdef");

    home.makeDir(QStringLiteral("Pictures"));
    const QString pics = home.makeDir(QStringLiteral("Pics"));
    const qint64 serialLess = addVolume(QStringLiteral("Pics"), QString(), pics);
    corvanta::testing::ScriptedDriveOffers offers;
    offers.answers = {DriveOfferAnswer::Scan};
    startWatch();
    // The offer runs from the queue after a frame; its scan is its last step.
    ASSERT_TRUE(corvanta::testing::spinUntil([&] {
        clock.runDue();
        return part.scans.size() == 1;
    }));
    settle();
    EXPECT_EQ(part.offers, QStringList{QStringLiteral("mac ") + digest});
    // The serial-less folder learns its disk's identity as it comes back with it.
    EXPECT_EQ(rows(QStringLiteral("SELECT serial_number, scan_from FROM volumes WHERE serial_number != '' ORDER BY id")),
        (QStringList{folderVolumeSerial(digest, pics) + QLatin1Char('|') + pics,
            digest + QStringLiteral("-Pictures|") + home.path() + QStringLiteral("/Pictures")}));
    EXPECT_EQ(part._volumeRoots().value(serialLess), pics);

    corvanta::testing::RecordingVolumesPart next{host};
    runWithClock(next.initialiseDrives(), clock);
    settle();
    EXPECT_TRUE(next.offers.isEmpty());
    EXPECT_EQ(next._volumeRoots().size(), 2);
    EXPECT_EQ(next._volumeRoots().value(serialLess), pics);
}

// The system disk new to the catalogue is offered as the computer's own disk.
TEST_F(DriveCheckTest, UnknownSystemDiskGetsTheComputerDiskOffer)
{
    startWatch();
    settle();
    EXPECT_EQ(part.offers, QStringList{QStringLiteral("mac 1234ABCD")});
}

// The standard folders follow the user's folder settings; one set to the home folder
// itself is left out.
TEST_F(DriveCheckTest, DefaultUserFoldersFollowTheFolderSettings)
{
    home.writeFile(
        QStringLiteral(".config/user-dirs.dirs"), "XDG_PICTURES_DIR=\"$HOME/Foto\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n");
    QStringList found;
    for (const UserFolder &folder : defaultUserFolders())
        found << folder.englishName + QLatin1Char(' ') + QString(folder.path).remove(home.path());
    EXPECT_EQ(found.first(), QStringLiteral("Pictures /Foto"));
    EXPECT_FALSE(found.join(QLatin1Char(',')).contains(QStringLiteral("Desktop")));
    EXPECT_EQ(found.size(), 4);
}

// In English the standard folders' volumes named in Italian take the English names;
// a label the user chose stays.
TEST_F(DriveCheckTest, RelabelFollowsTheLanguage)
{
    const QString pictures = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    const qint64 named = addVolume(QStringLiteral("Mac: Immagini"), QStringLiteral("S-Pictures"), pictures);
    const qint64 user = addVolume(QStringLiteral("Holidays"), QStringLiteral("S-Pictures2"), pictures);
    host.language = QStringLiteral("en");
    runWithClock(part.relabelHomeFolderVolumes(), clock);
    EXPECT_EQ(rows(QStringLiteral("SELECT id, label FROM volumes ORDER BY id")),
        (QStringList{QStringLiteral("%1|Mac: Pictures").arg(named), QStringLiteral("%1|Holidays").arg(user)}));
    host.language = QStringLiteral("it");
    runWithClock(part.relabelHomeFolderVolumes(), clock);
    EXPECT_EQ(rows(QStringLiteral("SELECT label FROM volumes ORDER BY id")),
        (QStringList{QStringLiteral("Mac: Immagini"), QStringLiteral("Holidays")}));
}
