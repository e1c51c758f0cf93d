#include <QDateTime>

#include "host/host_channel.h"
#include "safety/deletion_fixture.h"
#include "safety/verified_copy.h"
#include "volumes/scan_writer.h"

using namespace corvanta;
using namespace corvanta::testing;

namespace {

// Backup volume 7 mounted on its own disk, archive volume 1 mounted, no paired phone.
class PendingTest : public DeletionTest {
protected:
    void SetUp() override
    {
        DeletionTest::SetUp();
        backup = std::make_unique<FixtureTree>(mountDisk(QStringLiteral("B7"), QStringLiteral("S7")));
        archive = std::make_unique<FixtureTree>(mountDisk(QStringLiteral("A"), QStringLiteral("AAA")));
        addVolume(7, QStringLiteral("S7"), QStringLiteral("/Backup"), true, backup->root());
        addVolume(1, QStringLiteral("AAA"), QStringLiteral("/Photos"), false, archive->root());
    }
    void TearDown() override
    {
        setFileRemover(nullptr);
        DeletionTest::TearDown();
    }
    // A file with the given bytes at each stored path of volume 7 (and one on volume 1).
    QString pendingFile(const QByteArray &bytes, const QStringList &onBackup, bool onArchive)
    {
        const QString hash = bytesFingerprint(bytes);
        const qint64 id = addFile(hash);
        for (const QString &path : onBackup) {
            backup->file(QStringLiteral("Backup/") + path, bytes);
            addCopy(id, QStringLiteral("S7"), path, 7);
        }
        if (onArchive) {
            archive->file(QStringLiteral("Photos/a.jpg"), bytes);
            addCopy(id, QStringLiteral("AAA"), QStringLiteral("a.jpg"), 1);
        }
        requestDeletion(hash);
        return hash;
    }
    void requestDeletion(const QString &hash)
    {
        exec(QStringLiteral("INSERT INTO pending_deletions (hash, requested_at) VALUES (?, ?)"),
            sqlArgs(hash, clock.epochMs()));
    }
    QStringList pendingLines()
    {
        QStringList out;
        for (const QString &line : logMessages()) {
            if (line.startsWith(QStringLiteral("[PENDING_DEL]")))
                out << line;
        }
        return out;
    }

    std::unique_ptr<FixtureTree> backup;
    std::unique_ptr<FixtureTree> archive;
};

} // namespace

// A connected backup disk loses its copies of pending files; the request goes once
// no backup copy is left; a request whose rows the disk's scan has not brought back
// stays, unlogged.
TEST_F(PendingTest, ConnectedBackupDeletesItsPendingCopies)
{
    const struct {
        const char *name;
        QStringList onBackup;
        bool onArchive;
        bool fileRowStays;
        const char *line; // none: no log line, pending row stays
    } cases[] = {
        {"on 7 and an archive", {QStringLiteral("a.jpg")}, true, true, "[PENDING_DEL] Eliminati 1 file dal backup 7"},
        {"only on 7", {QStringLiteral("a.jpg")}, false, false, "[PENDING_DEL] Eliminati 1 file dal backup 7"},
        {"two copies on 7", {QStringLiteral("a.jpg"), QStringLiteral("Old/a.jpg")}, false, false,
            "[PENDING_DEL] Eliminati 2 file dal backup 7"},
        {"no rows since the request", {}, false, false, nullptr},
    };
    int lines = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString hash = pendingFile(QByteArrayLiteral("bytes ") + c.name, c.onBackup, c.onArchive);
        if (c.onBackup.isEmpty())
            exec(QStringLiteral("DELETE FROM files WHERE hash = ?"), sqlArgs(hash));
        runTask(safety().applyPendingDeletions(7));
        for (const QString &path : c.onBackup)
            EXPECT_FALSE(onDisk(backup->path(QStringLiteral("Backup/") + path)));
        EXPECT_EQ(count(QStringLiteral("copies WHERE volume_id = 7")), 0);
        EXPECT_EQ(count(QStringLiteral("files WHERE hash = '") + hash + QLatin1Char('\'')), c.fileRowStays ? 1 : 0);
        EXPECT_EQ(count(QStringLiteral("pending_deletions WHERE hash = '") + hash + QLatin1Char('\'')), c.line ? 0 : 1);
        if (c.line) {
            ++lines;
            EXPECT_EQ(pendingLines().value(lines - 1), QString::fromLatin1(c.line));
        }
        EXPECT_EQ(pendingLines().size(), lines);
        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM pending_deletions"));
    }
}

// A copy recorded on another, unplugged backup disk keeps the request (and the phone
// keeps getting it); that disk's turn drops it only when the phone has been sent the
// list since the request.
TEST_F(PendingTest, RequestWaitsForEveryBackupDiskAndPhone)
{
    const struct {
        const char *name;
        bool phoneSentSince;
    } cases[] = {{"phone sent since", true}, {"phone not sent since", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        phoneSyncTimes.insert(QStringLiteral("phone-1"), clock.epochMs() - 1);
        const QByteArray bytes = QByteArrayLiteral("two disks ") + c.name;
        const QString hash = pendingFile(bytes, {QStringLiteral("a.jpg")}, false);
        addVolume(8, QStringLiteral("S8"), QStringLiteral("/Backup"), true, std::nullopt);
        addCopy(fileId(hash), QStringLiteral("S8"), QStringLiteral("b.jpg"), 8);
        runTask(safety().applyPendingDeletions(7));
        EXPECT_EQ(count(QStringLiteral("pending_deletions")), 1);
        EXPECT_TRUE(runTask(safety().listPendingDeletions()).contains(hash));

        clock.advance(1000);
        if (c.phoneSentSince)
            phoneSyncTimes.insert(QStringLiteral("phone-1"), clock.epochMs());
        FixtureTree disk8(mountDisk(QStringLiteral("B8"), QStringLiteral("S8")));
        disk8.file(QStringLiteral("Backup/b.jpg"), bytes);
        controller->volumes().mountVolume(8, disk8.root() + QStringLiteral("/Backup"));
        runTask(safety().applyPendingDeletions(8));
        EXPECT_FALSE(onDisk(disk8.path(QStringLiteral("Backup/b.jpg"))));
        EXPECT_EQ(count(QStringLiteral("pending_deletions")), c.phoneSentSince ? 0 : 1);

        exec(QStringLiteral("DELETE FROM copies"));
        exec(QStringLiteral("DELETE FROM files"));
        exec(QStringLiteral("DELETE FROM volumes WHERE id = 8"));
        exec(QStringLiteral("DELETE FROM pending_deletions"));
        controller->volumes().unmountVolume(8);
    }
}

// A removal the system refuses keeps the file's copy row and the request.
TEST_F(PendingTest, FailedRemovalKeepsCopyAndRequest)
{
    setFileRemover([](const QString &) { return std::optional<QString>(QStringLiteral("Permission denied")); });
    const QString hash = pendingFile(QByteArrayLiteral("locked"), {QStringLiteral("a.jpg")}, false);
    runTask(safety().applyPendingDeletions(7));
    EXPECT_TRUE(onDisk(backup->path(QStringLiteral("Backup/a.jpg"))));
    EXPECT_EQ(count(QStringLiteral("copies WHERE volume_id = 7")), 1);
    EXPECT_EQ(count(QStringLiteral("pending_deletions")), 1);
    EXPECT_TRUE(logMessages().contains(
        QStringLiteral("[DELETE] non eliminato (Permission denied): ") + backup->path(QStringLiteral("Backup/a.jpg"))));
}

// A pending file with a copy inside a Photos library is retired from the list; a path
// merely ending in the package name is not.
TEST_F(PendingTest, ListRetiresPhotosLibraryFiles)
{
    const qint64 inside = addFile(QStringLiteral("hlib"));
    addCopy(inside, QStringLiteral("pc_local"), QStringLiteral("/Users/a/Pictures/Lib.PhotosLibrary/originals/a.jpg"),
        std::nullopt);
    requestDeletion(QStringLiteral("hlib"));
    const qint64 ending = addFile(QStringLiteral("hend"));
    addCopy(ending, QStringLiteral("pc_local"), QStringLiteral("/Users/a/Pictures/Lib.photoslibrary"), std::nullopt);
    requestDeletion(QStringLiteral("hend"));
    requestDeletion(QStringLiteral("hnone"));

    QStringList listed = runTask(safety().listPendingDeletions());
    listed.sort();
    EXPECT_EQ(listed, QStringList({QStringLiteral("hend"), QStringLiteral("hnone")}));
    EXPECT_EQ(pendingLines(),
        QStringList{QStringLiteral(
            "[PENDING_DEL] ritirata (file nella Libreria di Foto, non cancellabile da Corvanta): hlib")});
}

// The notice counts unacknowledged rows and names the largest device id with the
// newest time; acknowledging marks every row and clears it; a failing read keeps it.
TEST_F(DeletionTest, TrashNoticeFollowsUnacknowledgedRows)
{
    const qint64 at1405 = QDateTime(QDate(2025, 3, 3), QTime(14, 5)).toMSecsSinceEpoch();
    const auto trashed = [&](const char *device, qint64 at) {
        exec(QStringLiteral("INSERT INTO trash_log (hash, name, device_id, trashed_at) VALUES ('h', 'a.jpg', ?, ?)"),
            sqlArgs(QString::fromLatin1(device), at));
    };
    runTask(safety().refreshTrashNotice());
    EXPECT_EQ(safety().trashNoticeText(), std::nullopt);

    trashed("dev-A", at1405 - 60'000);
    trashed("dev-A", at1405 - 30'000);
    trashed("dev-B", at1405);
    runTask(safety().refreshTrashNotice());
    EXPECT_EQ(safety().trashNoticeText(),
        QStringLiteral("⚠ 3 file spostati nel Cestino (richiesta \"cancella ovunque\" dal telefono dev-B, 2025-03-03 "
                       "14:05). Controllali prima di vuotare il Cestino."));
    trashed("dev-C", at1405 - 90'000);
    runTask(safety().refreshTrashNotice());
    EXPECT_TRUE(
        safety().trashNoticeText()->startsWith(QStringLiteral("⚠ 4 file spostati nel Cestino (richiesta \"cancella "
                                                              "ovunque\" dal telefono dev-C, 2025-03-03 14:05)")));

    exec(QStringLiteral("ALTER TABLE trash_log RENAME TO trash_log_kept"));
    EXPECT_ANY_THROW(runTask(safety().refreshTrashNotice()));
    EXPECT_TRUE(safety().trashNoticeText().has_value());
    exec(QStringLiteral("ALTER TABLE trash_log_kept RENAME TO trash_log"));

    runTask(safety().acknowledgeTrashLog());
    EXPECT_EQ(safety().trashNoticeText(), std::nullopt);
    EXPECT_EQ(rows(QStringLiteral("SELECT DISTINCT acknowledged FROM trash_log")), QStringList{QStringLiteral("1")});
    runTask(safety().refreshTrashNotice());
    EXPECT_EQ(safety().trashNoticeText(), std::nullopt);
}

// The disk test behind every removal: the volume's entry, a real mount at its root,
// and that disk's serial (or the disk's own serial before a folder volume's "-").
TEST_F(DeletionTest, DiskTestAsksTheDiskAtTheVolumesRootOncePerFlow)
{
    mountDisk(QStringLiteral("S1"), QStringLiteral("S1"));
    QDir().mkpath(base(QStringLiteral("Leftover")));
    disks.mount(base(QStringLiteral("Blank")), QString(), std::nullopt);
    QDir().mkpath(base(QStringLiteral("Blank")));
    VolumeRootMap roots;
    roots.insert(1, QStringLiteral("/home/u/Pictures"));
    roots.insert(2, base(QStringLiteral("S1/Photos")));
    roots.insert(3, base(QStringLiteral("Leftover/Photos")));
    roots.insert(4, base(QStringLiteral("Blank/Photos")));
    const struct {
        const char *name;
        qint64 volume;
        std::optional<QString> serial;
        bool mounted;
    } cases[] = {
        {"not in the roots", 9, QStringLiteral("S1"), false},
        {"system disk", 1, QStringLiteral("SYS-Pictures"), true},
        {"same serial", 2, QStringLiteral("S1"), true},
        {"folder volume of that disk", 2, QStringLiteral("S1-Photos"), true},
        {"serial that merely starts alike", 2, QStringLiteral("S1X"), false},
        {"other serial", 2, QStringLiteral("S2"), false},
        {"no stored serial", 2, std::nullopt, true},
        {"leftover folder, no disk", 3, std::nullopt, false},
        {"no serial readable", 4, QStringLiteral("S4"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DiskCheck check(roots);
        EXPECT_EQ(runTask(check.isMounted(c.volume, c.serial)), c.mounted);
    }
    DiskCheck flow(roots);
    runTask(flow.isMounted(2, QStringLiteral("S1")));
    const int asked = disks.factQueries;
    EXPECT_TRUE(runTask(flow.isMounted(2, QStringLiteral("S1"))));
    EXPECT_EQ(disks.factQueries, asked);
}

// A pending "delete everywhere" ends: once the same bytes are catalogued on the
// computer again after the request (the user brought them back: the next merge asks
// no phone to delete them, the backup disk keeps its copy), and after 90 days when no
// backup disk records a copy. Each ending has its line; a request whose file still has
// a backup copy outlives the 90 days.
TEST_F(PendingTest, PendingDeletionsEnd)
{
    host::HostChannel hostChannel(false, QStringLiteral("/usr/bin/corvanta"));
    channel.host = &hostChannel;
    const QByteArray bytes = QByteArrayLiteral("brought back");
    const QString hash = bytesFingerprint(bytes);
    const QString first = archive->file(QStringLiteral("Photos/a.jpg"), bytes);
    addCopy(addFile(hash), QStringLiteral("AAA"), QStringLiteral("a.jpg"), 1);
    runTask(safety().deleteOneFile(hash, DeleteScope::all));
    EXPECT_FALSE(onDisk(first));
    EXPECT_EQ(runTask(safety().listPendingDeletions()), QStringList{hash});

    // The user copies the photo back and the scan's writer catalogues it; a backup disk
    // still holds it.
    archive->file(QStringLiteral("Photos/again/a.jpg"), bytes);
    const QString onBackup = backup->file(QStringLiteral("Backup/a.jpg"), bytes);
    ScannedFile scanned;
    scanned.hash = hash;
    scanned.name = QStringLiteral("a.jpg");
    scanned.relPath = QStringLiteral("again/a.jpg");
    scanned.kind = QStringLiteral("photo");
    scanned.size = bytes.size();
    CopyTarget target;
    target.owner = QStringLiteral("AAA");
    target.volumeId = 1;
    runTask(writeScannedBatch(*db, ScanBatch{scanned}, target));
    ASSERT_EQ(count(QStringLiteral("copies WHERE volume_id = 1")), 1);
    addCopy(fileId(hash), QStringLiteral("S7"), QStringLiteral("a.jpg"), 7);
    EXPECT_TRUE(runTask(safety().listPendingDeletions()).isEmpty());
    runTask(safety().applyPendingDeletions(7));
    EXPECT_TRUE(onDisk(onBackup));
    EXPECT_EQ(pendingLines().filter(QStringLiteral("[PENDING_DEL] ritirata (file di nuovo sul computer dopo la "
                                                   "richiesta): ")
                                    + hash)
                  .size(),
        1);

    // Two requests for files the phone alone had: one also on the backup disk.
    const QString phoneOnly = bytesFingerprint(QByteArrayLiteral("phone only"));
    addCopy(addFile(phoneOnly), QStringLiteral("phone-1"), QStringLiteral("DCIM/p.jpg"), std::nullopt);
    runTask(safety().deleteOneFile(phoneOnly, DeleteScope::all));
    const QString backedUp = bytesFingerprint(QByteArrayLiteral("backed up"));
    backup->file(QStringLiteral("Backup/b.jpg"), QByteArrayLiteral("backed up"));
    requestDeletion(backedUp);
    addCopy(addFile(backedUp), QStringLiteral("S7"), QStringLiteral("b.jpg"), 7);
    clock.setEpochMs(clock.epochMs() + 90LL * 24 * 3600 * 1000 - 1);
    EXPECT_EQ(runTask(safety().listPendingDeletions()).size(), 2);
    clock.setEpochMs(clock.epochMs() + 2);
    EXPECT_EQ(runTask(safety().listPendingDeletions()), QStringList{backedUp});
    EXPECT_EQ(pendingLines().filter(QStringLiteral("[PENDING_DEL] ritirata (90 giorni senza copie su dischi di "
                                                   "backup): ")
                                    + phoneOnly)
                  .size(),
        1);
}
