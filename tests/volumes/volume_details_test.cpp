/*
 * Checks volume figures, the folder forms a save stores, and the choice and covering of a backup
 * folder. Most tests insert volumes, files and copies as rows, run a task to its end with runTask,
 * and compare the returned struct or the rows read back as text joined with "|". Database, mount
 * base and folder chooser come from the fixture, so its set-up must be done before the first
 * insert. ScanFolderCovering needs none of them and works on plain strings.
 */
#include <QDir>

#include <gtest/gtest.h>

#include "catalogue/late_schema.h"
#include "core/folder_choice.h"
#include "kit/desktop_fakes.h"
#include "volumes/backup_folder.h"
#include "volumes/disk_info.h"
#include "volumes/drive_watch_fixture.h"
#include "volumes/volume_details.h"

using namespace corvanta;
using corvanta::testing::runTask;

namespace {

// Adds the orphan_backup_only column, a fake folder chooser and helpers for writing and reading
// catalogue rows to the drive-watch fixture.
class VolumeDetailsTest : public corvanta::testing::DriveWatchTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the column is added to host.database; without that
        // column the queries on orphan_backup_only in WritingTheEditState would fail.
        DriveWatchTest::SetUp();
        runTask(addOrphanBackupOnlyColumn(*host.database));
        setFolderChooser(&chooser);
    }
    void TearDown() override
    {
        // The chooser was installed as a pointer to a member of this fixture, so it is cleared
        // before the fixture is destroyed and the pointer dangles.
        setFolderChooser(nullptr);
        DriveWatchTest::TearDown();
    }
    // The hash doubles as the name. The id is read back as MAX(id), which is the new row only
    // while ids grow and nothing else inserts a file in between.
    qint64 addFile(const QString &hash, qint64 size)
    {
        runTask(executeSql(*host.database, QStringLiteral("INSERT INTO files (hash, name, size) VALUES (?, ?, ?)"),
            {hash, hash, size}));
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*host.database, QStringLiteral("SELECT MAX(id) AS id FROM files")))),
            QStringLiteral("id"));
    }
    void addCopy(qint64 fileId, qint64 volumeId, const QString &path, int status = 0)
    {
        runTask(executeSql(*host.database,
            QStringLiteral(
                "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'local', ?, ?, ?)"),
            {fileId, path, status, volumeId}));
    }
    // Reads the rows anew on each call, so a test sees what the last write stored. An unknown id
    // gives a default Volume.
    Volume volumeRow(qint64 id)
    {
        for (const Volume &v : runTask(readVolumeRows(host.database)))
            if (v.id == id)
                return v;
        return {};
    }
    VolumeStats figures() { return runTask(readVolumeFigures(host.database, runTask(readVolumeRows(host.database)))); }
    // A root whose info cannot be read gives a null QString.
    QString serialOf(const QString &root)
    {
        const std::optional<VolumeInfo> info = runTask(readVolumeInfo(root));
        return info ? info->serial : QString();
    }

    corvanta::testing::FakeFolderChooser chooser;
};

} // namespace

// The figures count live volume copies only: repeated paths on one volume are wasted
// room, a file on several volumes spreads, five volumes count as four or more.
TEST_F(VolumeDetailsTest, FiguresCountLiveVolumeCopies)
{
    QList<qint64> v;
    for (int i = 1; i <= 5; ++i)
        v << addVolume(QStringLiteral("Disk %1").arg(i), QStringLiteral("D%1").arg(i), QStringLiteral("/"));
    const qint64 tripled = addFile(QStringLiteral("a"), 100);
    for (const char *path : {"/a1", "/a2", "/a3"})
        addCopy(tripled, v[0], QString::fromLatin1(path));
    const qint64 spread = addFile(QStringLiteral("b"), 40);
    addCopy(spread, v[0], QStringLiteral("/b0"));
    addCopy(spread, v[1], QStringLiteral("/b1"));
    const qint64 everywhere = addFile(QStringLiteral("c"), 1);
    // Being on all five volumes, this file lands in the histogram under 4, the key for four or
    // more.
    for (qint64 id : v)
        addCopy(everywhere, id, QStringLiteral("/c%1").arg(id));
    // At 1000 bytes this file would stand out in trackedBytes if its status 2 copy or its pathless
    // copy were counted.
    const qint64 missing = addFile(QStringLiteral("d"), 1000);
    addCopy(missing, v[2], QStringLiteral("/d"), 2);
    addCopy(missing, v[2], QString());

    const VolumeStats stats = figures();
    EXPECT_EQ(stats.duplicateStats.size(), 1);
    // Three paths of one 100 byte file on one volume make 3 - 1 = 2 extra copies and 2 * 100 = 200
    // wasted bytes.
    EXPECT_EQ(stats.duplicateStats.value(v[0]).extraCopies, 2);
    EXPECT_EQ(stats.duplicateStats.value(v[0]).wastedBytes, 200);
    EXPECT_EQ(stats.trackedBytes.value(v[0]), 300 + 40 + 1);
    EXPECT_EQ(stats.trackedBytes.value(v[1]), 40 + 1);
    EXPECT_EQ(stats.trackedBytes.value(v[2]), 1); // the missing and the pathless copies count nowhere
    EXPECT_EQ(stats.fileCounts.value(v[0]), 3);
    EXPECT_EQ(stats.copyCounts.value(v[0]), 5);
    EXPECT_EQ(stats.fileCounts.value(v[2]), 1); // only the file on every volume
    // File a sits on one volume despite its three paths, b on two and c on five, so the keys are
    // 1, 2 and 4; d has no live copy and adds nothing.
    EXPECT_EQ(stats.copyHistogram, (QMap<qint64, qint64>{{1, 1}, {2, 1}, {4, 1}}));
}

// Cloud volumes are told by a case-sensitive label test; only they get the count of
// files kept nowhere else, and only when above 0. Ignored rows sort last.
TEST_F(VolumeDetailsTest, CloudOnlyCountsAndOrder)
{
    const qint64 cloud = addVolume(QStringLiteral("My Dropbox archive"), QStringLiteral("C1"), QStringLiteral("/"));
    // The lower-case label fails the cloud test that "My Dropbox archive" passes, so y, though
    // kept only here, gets no entry in cloudOnlyCounts.
    const qint64 plain = addVolume(QStringLiteral("dropbox"), QStringLiteral("C2"), QStringLiteral("/"));
    const qint64 ignored
        = addVolume(QStringLiteral("Alpha"), QStringLiteral("C3"), QStringLiteral("/"), 0, false, true);
    const qint64 emptyCloud = addVolume(QStringLiteral("OneDrive"), QStringLiteral("C4"), QStringLiteral("/"));
    addCopy(addFile(QStringLiteral("x"), 1), cloud, QStringLiteral("/x"));
    addCopy(addFile(QStringLiteral("y"), 1), plain, QStringLiteral("/y"));
    const VolumeStats stats = figures();
    EXPECT_EQ(stats.cloudOnlyCounts, (QMap<qint64, qint64>{{cloud, 1}}));
    QList<qint64> order;
    for (const Volume &row : stats.volumeRows)
        order << row.id;
    // The order fits labels compared without regard to case: dropbox, My Dropbox archive,
    // OneDrive. Alpha would come first by label but is ignored and goes last.
    EXPECT_EQ(order, (QList<qint64>{plain, cloud, emptyCloud, ignored}));
}

TEST_F(VolumeDetailsTest, NoVolumesGiveNoFigures)
{
    const VolumeStats stats = figures();
    EXPECT_TRUE(stats.volumeRows.empty());
    EXPECT_TRUE(stats.copyHistogram.isEmpty());
}

// The scan folder a save stores, for a volume mounted at "<base>/Disk".
TEST_F(VolumeDetailsTest, ScanFolderToStore)
{
    Volume volume;
    volume.scanFrom = QStringLiteral("/Stored");
    const std::optional<QString> mount = base(QStringLiteral("Disk"));
    struct Row {
        const char *name;
        QString typed;
        std::optional<QString> mountRoot;
        QString stored;
    };
    // With the mount at base/Disk, base/Disk/Photos loses that prefix and is stored as /Photos;
    // without a mount root there is no prefix to remove, so /Stored stays. Typed text is trimmed,
    // which makes two spaces count as empty.
    const Row cases[] = {
        {"empty keeps the stored one", QStringLiteral("  "), mount, QStringLiteral("/Stored")},
        {"this disk's path loses its root", base(QStringLiteral("Disk/Photos")), mount, QStringLiteral("/Photos")},
        {"another disk's path keeps the stored one", base(QStringLiteral("Other/Photos")), mount,
            QStringLiteral("/Stored")},
        {"a stored form as typed", QStringLiteral(" /Photos "), mount, QStringLiteral("/Photos")},
        {"unmounted: a mounted path cannot be checked", base(QStringLiteral("Disk/Photos")), std::nullopt,
            QStringLiteral("/Stored")},
    };
    for (const Row &row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(scanFolderToStore(row.typed, volume, row.mountRoot), row.stored);
    }
}

// A save keeps an empty label's stored one, gives a backup volume without a backup
// path its default folder, and stores the orphan-only switch only for a backup volume.
TEST_F(VolumeDetailsTest, WritingTheEditState)
{
    const qint64 id = addVolume(QStringLiteral("Disk"), QStringLiteral("D1"), QStringLiteral("/Photos"));
    const Volume before = volumeRow(id);
    VolumeEditState state;
    state.labelText = QStringLiteral("   ");
    state.scanFolderText = QString();
    state.isBackup = true;
    state.orphanOnly = true;
    runTask(writeVolumeEditState(host.database, before, state));
    // The default backup path is the scan folder plus a fixed name: /Photos gives /Photos/Corvanta
    // Backup. The blank label and the null scan folder text leave Disk and /Photos in place.
    EXPECT_EQ(rows(QStringLiteral("SELECT label, scan_from, is_backup, backup_path, orphan_backup_only FROM volumes")),
        QStringList{QStringLiteral("Disk|/Photos|1|/Photos/Corvanta Backup|1")});

    // orphanOnly is still true in the state, yet 0 is stored because the volume is no longer a
    // backup one. The backup path written above survives the switch.
    state.isBackup = false;
    state.labelText = QStringLiteral(" New ");
    runTask(writeVolumeEditState(host.database, volumeRow(id), state));
    EXPECT_EQ(rows(QStringLiteral("SELECT label, is_backup, backup_path, orphan_backup_only FROM volumes")),
        QStringList{QStringLiteral("New|0|/Photos/Corvanta Backup|0")});

    // Deleting the volume row leaves its copy rows behind, so the count stays 1 with no volume
    // left.
    addCopy(addFile(QStringLiteral("f"), 1), id, QStringLiteral("/f"));
    runTask(deleteVolumeRow(host.database, id));
    EXPECT_TRUE(rows(QStringLiteral("SELECT id FROM volumes")).isEmpty());
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM copies")), QStringList{QStringLiteral("1")});
}

// The backup folder must lie on the volume's own disk: letter case aside, a folder of
// another disk is refused, also for a system-disk volume (mount "/"); an unmounted
// volume asks for its disk first.
TEST_F(VolumeDetailsTest, ChoosingTheBackupFolder)
{
    const QString disk = plug(QStringLiteral("Disk"), QStringLiteral("/dev/sdb1"), QStringLiteral("aaaa-1"));
    const QString ext = plug(QStringLiteral("Ext"), QStringLiteral("/dev/sdc1"), QStringLiteral("bbbb-2"));
    const QString system = serialOf(QString());
    Volume onDisk;
    onDisk.serialNumber = serialOf(disk);
    Volume onSystem;
    // A folder on the system disk can be a volume of its own: its serial is the disk's plus "-"
    // and a suffix, and must still match that disk.
    onSystem.serialNumber = system + QStringLiteral("-Pictures");
    Volume unmounted;
    unmounted.serialNumber = QStringLiteral("GONE");
    using Result = BackupFolderChoice::Result;
    struct Row {
        const char *name;
        Volume volume;
        QString chosen;
        Result result;
        QString backupPath;
    };
    // A folder on the volume's disk is stored without the mount root and with the backup folder
    // name added, so B on Disk gives /B/Corvanta Backup, even when typed as DISK/B. For the system
    // volume the root is "/", so the path under home stays whole. The other results carry an empty
    // path.
    const Row cases[] = {
        {"same disk", onDisk, disk + QStringLiteral("/B"), Result::Chosen, QStringLiteral("/B/Corvanta Backup")},
        {"same disk, other case", onDisk, base(QStringLiteral("DISK/B")), Result::Chosen,
            QStringLiteral("/B/Corvanta Backup")},
        {"other disk", onDisk, ext + QStringLiteral("/B"), Result::OtherDisk, QString()},
        {"system volume, fixture disk", onSystem, ext + QStringLiteral("/X"), Result::OtherDisk, QString()},
        {"system volume, home", onSystem, home.path() + QStringLiteral("/B"), Result::Chosen,
            home.path() + QStringLiteral("/B/Corvanta Backup")},
        {"not mounted", unmounted, disk, Result::NotConnected, QString()},
    };
    for (const Row &row : cases) {
        SCOPED_TRACE(row.name);
        // The fake chooser answers with this folder when chooseBackupFolder asks, so it has to be
        // set before the call.
        chooser.folder = row.chosen;
        const BackupFolderChoice choice = runTask(chooseBackupFolder(row.volume, QStringLiteral("Use")));
        EXPECT_EQ(choice.result, row.result);
        EXPECT_EQ(choice.backupPath, row.backupPath);
    }
    EXPECT_EQ(runTask(findMountRootBySerial(onSystem)), QStringLiteral("/"));
    const qint64 id = addVolume(QStringLiteral("Mac: Immagini"), *onSystem.serialNumber, home.path());
    // For a system volume the edit state carries an empty mount root, where findMountRootBySerial
    // above gives "/".
    EXPECT_EQ(runTask(loadVolumeEditState(host.database, volumeRow(id))).mountRoot, QString());
}

// The scan folder that holds a backup folder too: itself when it already does, else the
// nearest folder above both; the disk's root only where a root may be scanned.
TEST(BackupFolderCover, ScanFolderCovering)
{
    struct Row {
        const char *scan;
        const char *backup;
        bool rootAllowed;
        std::optional<QString> covering;
    };
    // Folders are compared part by part, not letter by letter: /Photos and /Photography share only
    // the root, so rootAllowed decides between "/" and nullopt. A scan folder that already holds
    // the backup comes back as given, trailing slash included. The ".." row means /Other/Corvanta
    // Backup, which lies outside /Photos.
    const Row cases[] = {
        {"/Photos", "/Photos/Corvanta Backup", false, QStringLiteral("/Photos")},
        {"/Photos/", "/Photos/Corvanta Backup", false, QStringLiteral("/Photos/")},
        {"/Photos", "/Photos", false, QStringLiteral("/Photos")},
        {"/", "/Corvanta Backup", false, QStringLiteral("/")},
        {"", "/Corvanta Backup", false, QString()},
        {"/Photos/2020", "/Photos/Corvanta Backup", false, QStringLiteral("/Photos")},
        {"/Corvanta Backup/Pictures", "/Corvanta Backup", false, QStringLiteral("/Corvanta Backup")},
        {"/Photos", "/Photography/Corvanta Backup", false, std::nullopt},
        {"/Photos", "/Photography/Corvanta Backup", true, QStringLiteral("/")},
        {"/home/ann/Pictures", "/home/ann/Backup/Corvanta Backup", false, QStringLiteral("/home/ann")},
        {"/Photos", "/Photos/../Other/Corvanta Backup", true, QStringLiteral("/")},
    };
    for (const Row &row : cases) {
        SCOPED_TRACE(std::string(row.scan) + " " + row.backup);
        EXPECT_EQ(scanFolderCovering(QString::fromUtf8(row.scan), QString::fromUtf8(row.backup), row.rootAllowed),
            row.covering);
    }
}

// Covering rewrites the scan folder and every relative copy path of that volume in one
// go, each still naming its file (a row that will take another's old path included);
// absolute paths, other volumes and volumes already covered stay as they are.
TEST_F(VolumeDetailsTest, CoveringTheBackupFolderKeepsEveryCopy)
{
    const qint64 id = addVolume(QStringLiteral("Disk"), QStringLiteral("D1"), QStringLiteral("/Photos/2020"));
    const qint64 other = addVolume(QStringLiteral("Other"), QStringLiteral("D2"), QStringLiteral("/Photos/2020"));
    runTask(executeSql(*host.database,
        QStringLiteral("UPDATE volumes SET is_backup = 1, backup_path = '/Photos/Corvanta Backup' WHERE id IN (?, ?)"),
        {id, other}));
    const qint64 file = addFile(QStringLiteral("f"), 1);
    // Widening from /Photos/2020 to /Photos puts 2020/ before each relative path. This row takes
    // the path the next one has now, so a rewrite that picked rows by path could move it twice.
    addCopy(file, id, QStringLiteral("a.jpg"));
    addCopy(file, id, QStringLiteral("2020/a.jpg"), 2);
    addCopy(file, id, QStringLiteral("/abs/x.jpg"));
    addCopy(addFile(QStringLiteral("g"), 1), other, QStringLiteral("a.jpg"));
    const BackupFolderCover cover = runTask(coverBackupFolder(*host.database, id, false));
    EXPECT_EQ(cover.result, BackupFolderCover::Result::Widened);
    EXPECT_EQ(cover.scanFolder, QStringLiteral("/Photos"));
    EXPECT_EQ(rows(QStringLiteral("SELECT volume_id, path, status FROM copies ORDER BY id")),
        (QStringList{QStringLiteral("%1|2020/a.jpg|0").arg(id), QStringLiteral("%1|2020/2020/a.jpg|2").arg(id),
            QStringLiteral("%1|/abs/x.jpg|0").arg(id), QStringLiteral("%1|a.jpg|0").arg(other)}));
    EXPECT_EQ(rows(QStringLiteral("SELECT scan_from FROM volumes ORDER BY id")),
        (QStringList{QStringLiteral("/Photos"), QStringLiteral("/Photos/2020")}));

    // Covered now: nothing more moves.
    EXPECT_EQ(runTask(coverBackupFolder(*host.database, id, false)).result, BackupFolderCover::Result::Unchanged);
    // Only the root would hold both, and a root may not be scanned here.
    runTask(executeSql(*host.database, QStringLiteral("UPDATE volumes SET scan_from = '/Else' WHERE id = ?"), {other}));
    // /Else and /Photos/Corvanta Backup meet only at the root. A refusal must leave scan_from as
    // it was.
    EXPECT_EQ(runTask(coverBackupFolder(*host.database, other, false)).result, BackupFolderCover::Result::Refused);
    EXPECT_EQ(rows(QStringLiteral("SELECT scan_from FROM volumes WHERE id = %1").arg(other)),
        QStringList{QStringLiteral("/Else")});
    // With the root allowed, the same volume is widened to "/", and its a.jpg, untouched by the
    // first cover, becomes Else/a.jpg.
    EXPECT_EQ(runTask(coverBackupFolder(*host.database, other, true)).scanFolder, QStringLiteral("/"));
    EXPECT_EQ(rows(QStringLiteral("SELECT path FROM copies WHERE volume_id = %1").arg(other)),
        QStringList{QStringLiteral("Else/a.jpg")});
}
