#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>

#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include "catalogue/catalogue_database.h"
#include "catalogue/late_schema.h"
#include "catalogue/query.h"
#include "core/detached.h"
#include "core/log_service.h"
#include "kit/exif_jpeg.h"
#include "kit/fake_disk_source.h"
#include "kit/log_lines.h"
#include "kit/manual_clock.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/system_disk_fixture.h"
#include "kit/temp_home.h"
#include "platform/folder_watch.h"
#include "platform/inotify_watch.h"
#include "volumes/content_fingerprint.h"
#include "volumes/disk_info.h"
#include "volumes/exif_location.h"
#include "volumes/file_watchers.h"
#include "volumes/scan_host_fake.h"
#include "volumes/scan_triggers.h"
#include "volumes/volumes_host_fake.h"
#include "volumes/volumes_part.h"

using namespace corvanta;
using corvanta::testing::runTask;
using corvanta::testing::runWithClock;
using corvanta::testing::spinUntil;
using platform::WatchEvent;
using platform::WatchEventKind;

namespace {

std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// Watches of the test's: each start is recorded with its subscriber, so a test can end
// a watch, fail it or overflow it by hand.
class FakeWatchService final : public platform::FolderWatchService {
public:
    struct Started {
        QString folder;
        platform::WatchSubscriber subscriber;
        bool alive = true;
    };
    class Watcher final : public platform::FolderWatcher {
    public:
        explicit Watcher(std::shared_ptr<Started> started)
            : m_started(std::move(started))
        { }
        ~Watcher() override { m_started->alive = false; }

    private:
        std::shared_ptr<Started> m_started;
    };

    FakeWatchService() { platform::setFolderWatchService(this); }
    ~FakeWatchService() override { platform::setFolderWatchService(nullptr); }

    platform::WatchStart watch(const QString &folder, platform::WatchSubscriber subscriber) override
    {
        ++attempts;
        if (unavailable)
            return {nullptr, QStringLiteral("Too many open files"), true};
        if (failing.contains(folder))
            return {nullptr, QStringLiteral("Permission denied"), false};
        auto started = std::make_shared<Started>(Started{folder, std::move(subscriber)});
        starts.push_back(started);
        return {std::make_unique<Watcher>(started), {}, false};
    }

    // The running watches of a folder.
    int runningOn(const QString &folder) const
    {
        return int(std::count_if(
            starts.begin(), starts.end(), [&](const auto &s) { return s->alive && s->folder == folder; }));
    }
    std::shared_ptr<Started> last(const QString &folder) const
    {
        for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
            if ((*it)->folder == folder)
                return *it;
        }
        return nullptr;
    }

    std::vector<std::shared_ptr<Started>> starts;
    QSet<QString> failing;
    bool unavailable = false;
    int attempts = 0;
};

// A volumes part whose scans are only recorded.
class RecordingVolumesPart final : public VolumesPart {
public:
    using VolumesPart::VolumesPart;
    QCoro::Task<> scanVolume(qint64 volumeId, QString folder, ScanFlags flags) override
    {
        scans.append({volumeId, folder, flags});
        co_return;
    }
    struct Scan {
        qint64 volumeId;
        QString folder;
        ScanFlags flags;
    };
    QList<Scan> scans;
};

// A small JPEG with a GPS position written by the metadata library.
QByteArray jpegAt(const char *lat, const char *latRef, const char *lng, const char *lngRef)
{
    return corvanta::testing::jpegWithExif({{"Exif.GPSInfo.GPSLatitude", lat}, {"Exif.GPSInfo.GPSLatitudeRef", latRef},
        {"Exif.GPSInfo.GPSLongitude", lng}, {"Exif.GPSInfo.GPSLongitudeRef", lngRef}});
}

class WatchersTest : public corvanta::testing::SystemDiskTest<corvanta::testing::FakeVolumesHost> {
protected:
    static void SetUpTestSuite() { initialiseMetadataReader(); }

    void SetUp() override
    {
        SystemDiskTest::SetUp();
        runTask(createVanishedFileHashesTable(*host.database));
        runTask(createBackupOrphanLogTable(*host.database));
        photos = home.makeDir(QStringLiteral("Photos"));
    }

    qint64 insert(const QString &sql, SqlArgs args)
    {
        runTask(executeSql(*host.database, sql, std::move(args)));
        return readColumn<qint64>(
            runTask(firstRowOf(customSelect(*host.database, QStringLiteral("SELECT last_insert_rowid() AS id")))),
            QStringLiteral("id"));
    }
    qint64 addVolume(
        const QString &label, const QString &scanFrom, bool backup = false, const QString &serial = QString())
    {
        return insert(
            QStringLiteral("INSERT INTO volumes (label, type, root_path, serial_number, scan_from, ignored, is_backup) "
                           "VALUES (?, 0, '', ?, ?, 0, ?)"),
            {label, serial, scanFrom, backup});
    }
    qint64 addFile(const QString &hash, const QString &name)
    {
        return insert(QStringLiteral("INSERT INTO files (hash, name, size) VALUES (?, ?, 1)"), {hash, name});
    }
    void addCopy(qint64 fileId, qint64 volumeId, const QString &path)
    {
        insert(QStringLiteral(
                   "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (?, 'local', ?, 0, ?)"),
            {fileId, path, volumeId});
    }
    QStringList column(const QString &sql)
    {
        QStringList out;
        const auto rows = runTask(selectRows(customSelect(*host.database, sql)));
        for (const ResultRow &row : rows)
            out << readColumn<QString>(row, QStringLiteral("v"));
        out.sort();
        return out;
    }
    QStringList copyPaths() { return column(QStringLiteral("SELECT path AS v FROM copies")); }
    QStringList watcherLines(const QString &tag) const { return corvanta::testing::logFileLines().filter(tag); }

    void run(QCoro::Task<> task) { runWithClock(std::move(task), clock); }
    WatchEvent event(WatchEventKind kind, const QString &rel, bool folder = false, const QString &to = QString()) const
    {
        return {
            kind, photos + QLatin1Char('/') + rel, folder, to.isEmpty() ? QString() : photos + QLatin1Char('/') + to};
    }

    RecordingVolumesPart part{host};
    QString photos;
};

// Folder moves rewrite only the rows below the folder, compared character for
// character ("_" and "%" are no wildcards); a file move renames the file, and one
// renamed over a catalogued file replaces that file's row; a move that changes nothing
// logs nothing.
TEST_F(WatchersTest, MovesRewriteStoredPaths)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    const QStringList paths{QStringLiteral("A/B/x.jpg"), QStringLiteral("A/B2/y.jpg"), QStringLiteral("A_B/w.jpg"),
        QStringLiteral("AxB/z.jpg"), QStringLiteral("100%/p.jpg"), QStringLiteral("100x/q.jpg"),
        QStringLiteral("f.jpg"), QStringLiteral("src.jpg"), QStringLiteral("over.jpg")};
    int n = 0;
    for (const QString &path : paths)
        addCopy(addFile(QStringLiteral("h%1").arg(++n), path.section(QLatin1Char('/'), -1)), volume, path);

    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("A/B"), true, QStringLiteral("A/C")), volume));
    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("A_B"), true, QStringLiteral("A_D")), volume));
    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("100%"), true, QStringLiteral("200")), volume));
    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("f.jpg"), false, QStringLiteral("g.jpg")), volume));
    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("f.jpg"), false, QStringLiteral("f.jpg")), volume));
    run(part.applyWatchedMove(
        event(WatchEventKind::moved, QStringLiteral("src.jpg"), false, QStringLiteral("over.jpg")), volume));

    EXPECT_EQ(joined(copyPaths()),
        joined({QStringLiteral("100x/q.jpg"), QStringLiteral("200/p.jpg"), QStringLiteral("A/B2/y.jpg"),
            QStringLiteral("A/C/x.jpg"), QStringLiteral("A_D/w.jpg"), QStringLiteral("AxB/z.jpg"),
            QStringLiteral("g.jpg"), QStringLiteral("over.jpg")}));
    EXPECT_EQ(
        column(QStringLiteral("SELECT name AS v FROM files WHERE hash = 'h7'")), QStringList{QStringLiteral("g.jpg")});
    EXPECT_EQ(column(QStringLiteral("SELECT name AS v FROM files WHERE hash = 'h8'")),
        QStringList{QStringLiteral("over.jpg")});
    EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")), QStringList{QStringLiteral("h9")});
    EXPECT_EQ(joined(watcherLines(QStringLiteral("[Watcher]"))),
        joined({QStringLiteral("[Watcher] cartella rinominata/spostata: A/B -> A/C (volume %1)").arg(volume),
            QStringLiteral("[Watcher] cartella rinominata/spostata: A_B -> A_D (volume %1)").arg(volume),
            QStringLiteral("[Watcher] cartella rinominata/spostata: 100% -> 200 (volume %1)").arg(volume),
            QStringLiteral("[Watcher] file rinominato/spostato: f.jpg -> g.jpg (volume %1)").arg(volume),
            QStringLiteral("[Watcher] file rinominato/spostato: src.jpg -> over.jpg (volume %1)").arg(volume)}));
}

// Renames A→B and B→C arriving in one burst apply in order and end at C.
TEST_F(WatchersTest, MovesOfOneBurstApplyInOrder)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    addCopy(addFile(QStringLiteral("h1"), QStringLiteral("x.jpg")), volume, QStringLiteral("A/x.jpg"));
    part.onFolderWatchEvent(event(WatchEventKind::moved, QStringLiteral("A"), true, QStringLiteral("B")), volume);
    part.onFolderWatchEvent(event(WatchEventKind::moved, QStringLiteral("B"), true, QStringLiteral("C")), volume);
    ASSERT_TRUE(spinUntil([&] { return watcherLines(QStringLiteral("rinominata")).size() == 2; }));
    EXPECT_EQ(copyPaths(), QStringList{QStringLiteral("C/x.jpg")});
}

// A move only inferred from a move-out and a new folder's walk moves the row when the
// file found there has the row's content; otherwise the old file went away: its row and
// its file go, and the other picture takes nothing of it.
TEST_F(WatchersTest, InferredMovesFollowOnlyTheSameContent)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    home.writeFile(QStringLiteral("Photos/New/a.jpg"), "the moved picture");
    home.writeFile(QStringLiteral("Photos/Other/b.jpg"), "another picture");
    addCopy(addFile(fileFingerprintSync(photos + QStringLiteral("/New/a.jpg")), QStringLiteral("a.jpg")), volume,
        QStringLiteral("a.jpg"));
    addCopy(addFile(QStringLiteral("0123456789abcdef0123"), QStringLiteral("b.jpg")), volume, QStringLiteral("b.jpg"));

    WatchEvent moved = event(WatchEventKind::moved, QStringLiteral("a.jpg"), false, QStringLiteral("New/a.jpg"));
    moved.inferred = true;
    WatchEvent other = event(WatchEventKind::moved, QStringLiteral("b.jpg"), false, QStringLiteral("Other/b.jpg"));
    other.inferred = true;
    part.onFolderWatchEvent(moved, volume);
    part.onFolderWatchEvent(other, volume);

    ASSERT_TRUE(spinUntil([&] { return copyPaths() == QStringList{QStringLiteral("New/a.jpg")}; }));
    EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")),
        QStringList{QStringLiteral("0123456789abcdef0123")});
}

// A burst of file renames queued behind a slow pin reload is applied together: every
// row at its new name, a line for each, and one reload for the burst, not one per file.
TEST_F(WatchersTest, QueuedMovesShareOneTransactionAndOneReload)
{
    constexpr int kFiles = 50;
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    for (int i = 0; i < kFiles; ++i)
        addCopy(addFile(QStringLiteral("h%1").arg(i), QStringLiteral("a%1.jpg").arg(i)), volume,
            QStringLiteral("a%1.jpg").arg(i));
    bool open = false;
    host.refreshGate = [&] { return open; };
    part.onFolderWatchEvent(event(WatchEventKind::moved, QStringLiteral("a0.jpg"), false, QStringLiteral("b0.jpg")),
        volume);
    ASSERT_TRUE(spinUntil([&] { return host.pinRefreshes == 1; })); // the first move waits in its reload
    for (int i = 1; i < kFiles; ++i)
        part.onFolderWatchEvent(event(WatchEventKind::moved, QStringLiteral("a%1.jpg").arg(i), false,
                                    QStringLiteral("b%1.jpg").arg(i)),
            volume);
    open = true;
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(1);
        return watcherLines(QStringLiteral("file rinominato")).size() == kFiles;
    }));
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(1);
        return host.pinRefreshes == 2;
    }));
    QStringList expected;
    for (int i = 0; i < kFiles; ++i)
        expected << QStringLiteral("b%1.jpg").arg(i);
    expected.sort();
    EXPECT_EQ(copyPaths(), expected);
    EXPECT_EQ(column(QStringLiteral("SELECT name AS v FROM files WHERE hash = 'h7'")), QStringList{"b7.jpg"});
}

// A rename applied after a rescan already recorded the file under its new name (with
// or without the old row cleared) leaves the file its one row there: nothing is taken
// for a file replaced by the move.
TEST_F(WatchersTest, LateRenameMeetsARescannedCatalogue)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    const struct {
        const char *name;
        QStringList rows; // device|path of file "hF"
    } cases[] = {
        {"only the old row", {QStringLiteral("local|b.jpg")}},
        {"rescanned and cleaned up", {QStringLiteral("1|r.jpg")}},
        {"rescanned, old row still there", {QStringLiteral("local|b.jpg"), QStringLiteral("1|r.jpg")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *table : {"copies", "files", "vanished_file_hashes"})
            runTask(executeSql(*host.database, QStringLiteral("DELETE FROM %1").arg(QLatin1String(table))));
        const qint64 file = addFile(QStringLiteral("hF"), QStringLiteral("b.jpg"));
        for (const QString &row : c.rows)
            insert(QStringLiteral("INSERT INTO copies (file_id, device_id, path, status, volume_id) "
                                  "VALUES (?, ?, ?, 1, ?)"),
                {file, row.section(u'|', 0, 0), row.section(u'|', 1), volume});

        run(part.applyWatchedMove(
            event(WatchEventKind::moved, QStringLiteral("b.jpg"), false, QStringLiteral("r.jpg")), volume));
        EXPECT_EQ(copyPaths(), QStringList{QStringLiteral("r.jpg")});
        EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM files")), QStringList{QStringLiteral("hF")});
        EXPECT_TRUE(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")).isEmpty());
    }
}

// Creates: a media file with a position becomes a pin after the pause (latitude 0 is a
// position), 0/0 is none; other files cost no pause; the catalogue's own files never
// reach the handlers.
TEST_F(WatchersTest, CreatesPinMediaFilesWithAPosition)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    QFile(home.writeFile(QStringLiteral("Photos/IMG.JPG"), jpegAt("0/1 0/1 0/1", "N", "12/1 0/1 0/1", "E"))).close();
    home.writeFile(QStringLiteral("Photos/zero.jpg"), jpegAt("0/1 0/1 0/1", "N", "0/1 0/1 0/1", "E"));

    // The pin comes only after the pause.
    bool pinned = false;
    runDetached([](VolumesPart &p, WatchEvent e, qint64 v, bool &flag) -> QCoro::Task<> {
        co_await p.applyWatchedCreateOrDelete(std::move(e), v);
        flag = true;
    }(part, event(WatchEventKind::created, QStringLiteral("IMG.JPG")), volume, pinned));
    clock.advance(kNewFilePauseMs - 1);
    EXPECT_TRUE(host.pins.isEmpty());
    clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return pinned; }));
    ASSERT_EQ(host.pins.size(), 1);
    EXPECT_EQ(host.pins.front().path, photos + QStringLiteral("/IMG.JPG"));
    EXPECT_DOUBLE_EQ(host.pins.front().lat, 0);
    EXPECT_DOUBLE_EQ(host.pins.front().lng, 12);

    bool zeroDone = false;
    runDetached([](VolumesPart &p, WatchEvent e, qint64 v, bool &flag) -> QCoro::Task<> {
        co_await p.applyWatchedCreateOrDelete(std::move(e), v);
        flag = true;
    }(part, event(WatchEventKind::created, QStringLiteral("zero.jpg")), volume, zeroDone));
    clock.advance(kNewFilePauseMs);
    ASSERT_TRUE(spinUntil([&] { return zeroDone; }));
    EXPECT_EQ(host.pins.size(), 1);
    EXPECT_EQ(watcherLines(QStringLiteral("Nuovo pin")), QStringList{QStringLiteral("Nuovo pin aggiunto: IMG.JPG")});

    // A ".txt" is ignored without any pause: the task ends with the clock unmoved.
    bool done = false;
    runDetached([](VolumesPart &p, WatchEvent e, qint64 v, bool &flag) -> QCoro::Task<> {
        co_await p.applyWatchedCreateOrDelete(std::move(e), v);
        flag = true;
    }(part, event(WatchEventKind::created, QStringLiteral("notes.txt")), volume, done));
    EXPECT_TRUE(spinUntil([&] { return done; }, 2000));
    EXPECT_EQ(clock.pendingTimers(), 0);

    addCopy(addFile(QStringLiteral("hdb"), QStringLiteral("x.db-wal")), volume, QStringLiteral("x.db-wal"));
    part.onFolderWatchEvent(event(WatchEventKind::deleted, QStringLiteral("x.db-wal")), volume);
    run(part.applyWatchedCreateOrDelete(event(WatchEventKind::deleted, QStringLiteral("x.db-wal")), volume));
    EXPECT_EQ(copyPaths(), QStringList{QStringLiteral("x.db-wal")});
    EXPECT_TRUE(watcherLines(QStringLiteral("Pin rimosso")).isEmpty());
}

// Deleting the last copy removes the file and records its fingerprint once; a file of
// another flow without copies yet survives; a folder sent to the Trash loses the copies
// below it; a file that keeps a copy elsewhere is checked as a backup orphan.
TEST_F(WatchersTest, DeletesRemoveCopiesAndRecordVanishedFiles)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    const qint64 backup = addVolume(QStringLiteral("Backup"), QStringLiteral("/elsewhere"), true);
    part.mountVolume(volume, photos);
    const qint64 last = addFile(QStringLiteral("hlast"), QStringLiteral("x.jpg"));
    addCopy(last, volume, QStringLiteral("x.jpg"));
    addFile(QStringLiteral("hpending"), QStringLiteral("phone.jpg")); // its copies are being written
    const qint64 kept = addFile(QStringLiteral("hkept"), QStringLiteral("k.jpg"));
    addCopy(kept, volume, QStringLiteral("Trip/k.jpg"));
    addCopy(kept, backup, QStringLiteral("Copies/Trip/k.jpg"));
    addCopy(addFile(QStringLiteral("htrip"), QStringLiteral("t.jpg")), volume, QStringLiteral("Trip/Day/t.jpg"));
    addCopy(addFile(QStringLiteral("hother"), QStringLiteral("o.jpg")), volume, QStringLiteral("Trip2/o.jpg"));

    run(part.applyWatchedCreateOrDelete(event(WatchEventKind::deleted, QStringLiteral("x.jpg")), volume));
    run(part.applyWatchedCreateOrDelete(event(WatchEventKind::deleted, QStringLiteral("x.jpg")), volume));
    EXPECT_EQ(
        column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")), QStringList{QStringLiteral("hlast")});
    EXPECT_EQ(watcherLines(QStringLiteral("copia rimossa")),
        QStringList{QStringLiteral("[Watcher] copia rimossa dal bookkeeping: x.jpg (volume %1)").arg(volume)});
    EXPECT_EQ(watcherLines(QStringLiteral("Pin rimosso")).size(), 2);
    EXPECT_EQ(
        host.removedPinPaths, (QStringList{photos + QStringLiteral("/x.jpg"), photos + QStringLiteral("/x.jpg")}));

    host.orphanAnswer = true;
    run(part.applyWatchedCreateOrDelete(event(WatchEventKind::deleted, QStringLiteral("Trip"), true), volume));
    EXPECT_EQ(joined(copyPaths()), joined({QStringLiteral("Copies/Trip/k.jpg"), QStringLiteral("Trip2/o.jpg")}));
    EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM files")),
        (QStringList{QStringLiteral("hkept"), QStringLiteral("hother"), QStringLiteral("hpending")}));
    EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")),
        (QStringList{QStringLiteral("hlast"), QStringLiteral("htrip")}));
    EXPECT_TRUE(host.orphanChecks.contains(kept));
    EXPECT_EQ(host.orphanNotices, 1);
}

// While a backup runs, events on a backup disk are dropped, not queued.
TEST_F(WatchersTest, BackupDiskEventsDuringABackupAreDropped)
{
    const qint64 backup = addVolume(QStringLiteral("Backup"), photos, true);
    part.mountVolume(backup, photos);
    addCopy(addFile(QStringLiteral("h1"), QStringLiteral("x.jpg")), backup, QStringLiteral("x.jpg"));
    host.backup = true;
    part.onBackupVolumeWatchEvent(event(WatchEventKind::deleted, QStringLiteral("x.jpg")), backup);
    host.backup = false;
    clock.advance(1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(copyPaths(), QStringList{QStringLiteral("x.jpg")});
    part.onBackupVolumeWatchEvent(event(WatchEventKind::deleted, QStringLiteral("x.jpg")), backup);
    EXPECT_TRUE(spinUntil([&] { return copyPaths().isEmpty(); }));
}

// The machine's watcher end to end: a folder renamed on disk rewrites its rows, a file
// saved in place changes nothing, and a later delete under the new name removes its row.
TEST_F(WatchersTest, RealWatcherKeepsTheCatalogueInStep)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    home.writeFile(QStringLiteral("Photos/A/x.jpg"), "x");
    home.writeFile(QStringLiteral("Photos/keep.txt"), "k");
    addCopy(addFile(QStringLiteral("hx"), QStringLiteral("x.jpg")), volume, QStringLiteral("A/x.jpg"));
    addCopy(addFile(QStringLiteral("hk"), QStringLiteral("keep.txt")), volume, QStringLiteral("keep.txt"));
    part.startFileWatcher(photos, volume);

    home.writeFile(QStringLiteral("Photos/keep.txt"), "saved again");
    ASSERT_TRUE(QDir(photos).rename(QStringLiteral("A"), QStringLiteral("B")));
    ASSERT_TRUE(spinUntil([&] { return copyPaths().contains(QStringLiteral("B/x.jpg")); }));
    ASSERT_TRUE(QFile::remove(photos + QStringLiteral("/B/x.jpg")));
    ASSERT_TRUE(spinUntil([&] { return copyPaths() == QStringList{QStringLiteral("keep.txt")}; }));
    EXPECT_EQ(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")), QStringList{QStringLiteral("hx")});
    EXPECT_TRUE(corvanta::testing::logFileLines().filter(QStringLiteral("keep.txt")).isEmpty());
}

// ---- lost events on the machine's watcher ----

// The machine's inotify calls with a queue that holds `room` more records: past them
// the rest of the read is dropped for an overflow, as the kernel does with a full
// queue (its own, 16,384 records, is too large for a small tree).
class SmallQueueCalls final : public platform::InotifyCalls {
public:
    int init() override { return real.init(); }
    int addWatch(int fd, const QByteArray &path, std::uint32_t mask) override { return real.addWatch(fd, path, mask); }
    int removeWatch(int fd, int wd) override { return real.removeWatch(fd, wd); }
    qint64 read(int fd, char *buffer, qint64 size) override
    {
        const qint64 got = real.read(fd, buffer, size);
        constexpr qint64 header = sizeof(inotify_event);
        for (qint64 at = 0; room >= 0 && at + header <= got;) {
            if (room == 0) {
                inotify_event overflow{};
                overflow.wd = -1;
                overflow.mask = IN_Q_OVERFLOW;
                std::memcpy(buffer + at, &overflow, header);
                room = -1;
                return at + header;
            }
            inotify_event record{};
            std::memcpy(&record, buffer + at, header);
            at += header + record.len;
            --room;
        }
        return got;
    }
    void close(int fd) override { real.close(fd); }
    qint64 maxUserWatches() const override { return real.maxUserWatches(); }

    platform::SystemInotifyCalls real;
    int room = -1; // -1: no overflow planned
};

// The machine's watches, counting the media files reported created.
class CountingWatchService final : public platform::FolderWatchService {
public:
    explicit CountingWatchService(platform::FolderWatchService &machine)
        : m_machine(machine)
    { }
    platform::WatchStart watch(const QString &folder, platform::WatchSubscriber subscriber) override
    {
        auto onEvent = subscriber.onEvent;
        subscriber.onEvent = [this, onEvent](const WatchEvent &event) {
            if (event.kind == WatchEventKind::created && !event.isFolder && event.path.endsWith(QLatin1String(".jpg")))
                ++mediaCreates;
            onEvent(event);
        };
        return m_machine.watch(folder, std::move(subscriber));
    }
    qsizetype mediaCreates = 0;

private:
    platform::FolderWatchService &m_machine;
};

class LiveWatcherTest : public WatchersTest {
protected:
    void SetUp() override
    {
        WatchersTest::SetUp();
        platform::setFolderWatchService(&service);
    }
    void TearDown() override
    {
        platform::setFolderWatchService(nullptr);
        WatchersTest::TearDown();
    }
    qint64 rowsBelow(const QString &prefix)
    {
        return readColumn<qint64>(runTask(firstRowOf(customSelect(*host.database,
                                      QStringLiteral("SELECT COUNT(*) AS n FROM copies WHERE substr(path, 1, ?) = ?"),
                                      {SqlVariable::withInt(prefix.size()), SqlVariable::withString(prefix)}))),
            QStringLiteral("n"));
    }
    int scansEnded() const
    {
        return int(corvanta::testing::logFileLines().filter(QStringLiteral("] Scansione volume ")).size());
    }

    std::shared_ptr<SmallQueueCalls> calls = std::make_shared<SmallQueueCalls>();
    platform::InotifyWatchService service{calls};
    VolumesPart live{host};
};

// A rename burst that overflows the queue: the moves read before it are applied while
// the first one's pin reload is slow, and the rescan finds the rest. Every file keeps
// one row, at its new name, and its identity; nothing is recorded as vanished.
TEST_F(LiveWatcherTest, RenameBurstOverflowKeepsEveryRow)
{
    constexpr int kFiles = 300;
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    live.mountVolume(volume, photos);
    for (int i = 0; i < kFiles; ++i)
        home.writeFile(QStringLiteral("Photos/b_%1.jpg").arg(i), QByteArray("picture ") + QByteArray::number(i));
    run(live.scanVolume(volume, photos, ScanFlags{true, true, true}));
    ASSERT_EQ(rowsBelow(QStringLiteral("b_")), kFiles);
    const QStringList fileIds = column(QStringLiteral("SELECT CAST(id AS TEXT) AS v FROM files"));

    live.startFileWatcher(photos, volume);
    ASSERT_TRUE(live.watchers().isWatching(volume));
    host.refreshGate = [&] { return live.watchers().rescanAwaitsEvents(volume) || scansEnded() == 2; };
    calls->room = 200; // 100 renames, then the overflow
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(
            QFile::rename(photos + QStringLiteral("/b_%1.jpg").arg(i), photos + QStringLiteral("/r_%1.jpg").arg(i)));

    EXPECT_TRUE(spinUntil(
        [&] {
            clock.advance(10);
            return scansEnded() == 2 && rowsBelow(QStringLiteral("r_")) == kFiles;
        },
        30'000));
    for (int i = 0; i < 5; ++i)
        clock.advance(10); // the last pin reloads let go
    EXPECT_EQ(rowsBelow(QStringLiteral("r_")), kFiles);
    EXPECT_EQ(rowsBelow(QStringLiteral("b_")), 0);
    EXPECT_EQ(column(QStringLiteral("SELECT CAST(id AS TEXT) AS v FROM files")), fileIds);
    EXPECT_TRUE(column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")).isEmpty());
    EXPECT_EQ(watcherLines(QStringLiteral("coda eventi piena")).size(), 1);
    EXPECT_EQ(watcherLines(QStringLiteral("file rinominato")).size(), 100);
}

// The machine busy on every core while files are moved: a file moved into a folder
// made just before (its watch placed after the move, so the kernel reports no move-in)
// and one moved into a watched folder both keep their rows, with their identities; a
// different picture put under a moved file's name in a new folder takes no row of it.
TEST_F(LiveWatcherTest, MovesIntoSubfoldersKeepTheirRowsUnderLoad)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    live.mountVolume(volume, photos);
    // Pictures with positions: every create the watcher reports ends in a pin, which
    // tells the test when the creates' pauses and reads are over.
    home.writeFile(QStringLiteral("Photos/a.jpg"), jpegAt("45/1 0/1 0/1", "N", "9/1 0/1 0/1", "E"));
    home.writeFile(QStringLiteral("Photos/b.jpg"), jpegAt("46/1 0/1 0/1", "N", "9/1 0/1 0/1", "E"));
    home.writeFile(QStringLiteral("Photos/c.jpg"), jpegAt("47/1 0/1 0/1", "N", "9/1 0/1 0/1", "E"));
    home.makeDir(QStringLiteral("Photos/Kept"));
    home.makeDir(QStringLiteral("Photos/.bin"));
    run(live.scanVolume(volume, photos, ScanFlags{true, true, true}));
    ASSERT_EQ(rowsBelow(QString()), 3);
    const QStringList fileIds = column(QStringLiteral("SELECT CAST(id AS TEXT) AS v FROM files"));
    CountingWatchService counting(service);
    platform::setFolderWatchService(&counting);
    live.startFileWatcher(photos, volume);
    ASSERT_TRUE(live.watchers().isWatching(volume));

    std::atomic<bool> busy{true};
    std::vector<std::thread> load;
    for (int i = 0; i < std::max(2, QThread::idealThreadCount()); ++i) {
        load.emplace_back([&busy] {
            volatile quint64 spin = 0;
            while (busy.load(std::memory_order_relaxed))
                spin = spin + 1;
        });
    }
    const auto stopLoad = qScopeGuard([&] {
        busy = false;
        for (std::thread &thread : load)
            thread.join();
    });
    ASSERT_TRUE(QDir(photos).mkdir(QStringLiteral("New")));
    ASSERT_TRUE(QFile::rename(photos + QStringLiteral("/a.jpg"), photos + QStringLiteral("/New/a.jpg")));
    ASSERT_TRUE(QFile::rename(photos + QStringLiteral("/b.jpg"), photos + QStringLiteral("/Kept/b.jpg")));
    ASSERT_TRUE(QDir(photos).mkdir(QStringLiteral("Other")));
    home.writeFile(QStringLiteral("Photos/Other/c.jpg"), jpegAt("48/1 0/1 0/1", "N", "9/1 0/1 0/1", "E"));
    // Out of the tree (a hidden folder is not watched): gone, whatever took its name.
    ASSERT_TRUE(QFile::rename(photos + QStringLiteral("/c.jpg"), photos + QStringLiteral("/.bin/c.jpg")));

    const QStringList expected{QStringLiteral("Kept/b.jpg"), QStringLiteral("New/a.jpg")};
    EXPECT_TRUE(spinUntil(
        [&] {
            clock.advance(10);
            return copyPaths() == expected
                && column(QStringLiteral("SELECT hash AS v FROM vanished_file_hashes")).size() == 1;
        },
        30'000))
        << joined(copyPaths());
    EXPECT_EQ(copyPaths(), expected);
    QStringList kept = fileIds;
    const QStringList after = column(QStringLiteral("SELECT CAST(id AS TEXT) AS v FROM files"));
    for (const QString &id : after)
        EXPECT_TRUE(kept.contains(id)) << id.toStdString();
    EXPECT_EQ(after.size(), 2);
    // The creates' pauses run out and their pins arrive: nothing is left waiting.
    EXPECT_TRUE(spinUntil([&] {
        clock.advance(kNewFilePauseMs);
        return host.pins.size() == counting.mediaCreates;
    }));
    live.stopAllWatchers(); // before the counting service goes
}

// ---- starts, restarts and the system's limits ----

class WatcherStartTest : public WatchersTest {
protected:
    FakeWatchService service;
};

// One watcher per volume: the same folder again does nothing, another replaces it. A
// watch that ends logs once and is back 5 s later.
TEST_F(WatcherStartTest, OneWatcherPerVolumeAndRestartAfterItsEnd)
{
    const QString other = home.makeDir(QStringLiteral("Other"));
    part.startFileWatcher(photos, 1);
    part.startFileWatcher(photos, 1);
    EXPECT_EQ(service.runningOn(photos), 1);
    EXPECT_EQ(service.attempts, 1);
    part.startFileWatcher(other, 1);
    EXPECT_EQ(service.runningOn(photos), 0);
    EXPECT_EQ(service.runningOn(other), 1);

    service.last(other)->subscriber.onEnd();
    EXPECT_EQ(joined(watcherLines(QStringLiteral("FileWatcher"))),
        joined({QStringLiteral("FileWatcher chiuso su %1 — riavvio in 5s").arg(other)}));
    clock.advance(kWatcherRestartMs - 1);
    EXPECT_EQ(service.attempts, 2);
    clock.advance(1);
    EXPECT_EQ(service.attempts, 3);
    EXPECT_EQ(service.runningOn(other), 1);
}

// A disk pulled out: its folder is gone and its mount root no longer mounted. The close
// line comes once, nothing is made under the mount base, and the watcher waits for
// the drive check to start it again.
TEST_F(WatcherStartTest, UnpluggedDiskIsNotRecreated)
{
    corvanta::testing::FixtureMountBase base(home.path() + QStringLiteral("/mnt/"));
    const QString disk = base(QStringLiteral("Disk"));
    const QString folder = disk + QStringLiteral("/Photos");
    ASSERT_TRUE(QDir().mkpath(folder));
    disks.mount(disk, QStringLiteral("/dev/sdb1"), std::nullopt);
    part.startFileWatcher(folder, 3);
    ASSERT_EQ(service.runningOn(folder), 1);

    ASSERT_TRUE(QDir(disk).removeRecursively());
    disks.unmount(disk);
    service.last(folder)->subscriber.onEnd();
    clock.advance(3 * kWatcherRestartMs);
    EXPECT_FALSE(QFileInfo::exists(disk));
    EXPECT_EQ(watcherLines(QStringLiteral("FileWatcher")),
        QStringList{QStringLiteral("FileWatcher chiuso su %1 — riavvio in 5s").arg(folder)});
    EXPECT_EQ(service.attempts, 1);

    // Back at the next mount.
    ASSERT_TRUE(QDir().mkpath(disk));
    disks.mount(disk, QStringLiteral("/dev/sdb1"), std::nullopt);
    part.startFileWatcher(folder, 3);
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_EQ(service.runningOn(folder), 1);
}

// An overflow on one of two watchers: its line once, that watcher back (the archive's
// after 5 s, a mounted backup disk's at once), one full rescan of its volume once the
// running scan ends; the other watcher is untouched.
TEST_F(WatcherStartTest, OverflowRestartsAndRescansThatVolume)
{
    const QString backupFolder = home.makeDir(QStringLiteral("Backup"));
    const qint64 archive = addVolume(QStringLiteral("Photos"), photos);
    const qint64 backup = addVolume(QStringLiteral("Backup"), backupFolder, true);
    part.mountVolume(archive, photos);
    part.mountVolume(backup, backupFolder);
    part.startFileWatcher(photos, archive);
    part.startBackupVolumeWatcher(backupFolder, backup);
    EXPECT_TRUE(part.watchedBackupVolumeIds().contains(backup));

    part.markScanStarted(); // a scan runs: the rescan waits for it
    service.last(photos)->subscriber.onError({true, QStringLiteral("coda eventi piena")});
    EXPECT_EQ(service.runningOn(backupFolder), 1);
    clock.advance(kWatcherRestartMs);
    EXPECT_EQ(service.runningOn(photos), 1);
    EXPECT_TRUE(part.scans.isEmpty());
    part.markScanEnded();
    ASSERT_TRUE(spinUntil([&] {
        clock.runDue();
        return !part.scans.isEmpty();
    }));
    EXPECT_EQ(part.scans.front().volumeId, archive);
    EXPECT_EQ(part.scans.front().folder, photos);
    EXPECT_TRUE(
        part.scans.front().flags.fullRescan && part.scans.front().flags.force && part.scans.front().flags.immediate);
    // The files still where the catalogue has them keep their rows unread.
    EXPECT_TRUE(part.scans.front().flags.keepKnownPaths);

    service.last(backupFolder)->subscriber.onError({true, QStringLiteral("coda eventi piena")});
    clock.runDue();
    EXPECT_EQ(service.runningOn(backupFolder), 1);
    EXPECT_TRUE(part.watchedBackupVolumeIds().contains(backup));
    ASSERT_TRUE(spinUntil([&] {
        clock.runDue();
        return part.scans.size() == 2;
    }));
    EXPECT_EQ(part.scans.at(1).volumeId, backup);
    EXPECT_EQ(joined(watcherLines(QStringLiteral("coda eventi"))),
        joined({QStringLiteral("[Watcher] coda eventi piena su %1 — riscansione").arg(photos),
            QStringLiteral("[Watcher] coda eventi piena su %1 — riscansione").arg(backupFolder)}));
    EXPECT_EQ(service.runningOn(photos), 1);
}

// The rescan after an overflow starts once the moves that came before it are applied:
// applied later, they would land on the rows the rescan wrote.
TEST_F(WatcherStartTest, OverflowRescanFollowsTheEarlierMoves)
{
    const qint64 volume = addVolume(QStringLiteral("Photos"), photos);
    part.mountVolume(volume, photos);
    addCopy(addFile(QStringLiteral("h1"), QStringLiteral("a.jpg")), volume, QStringLiteral("a.jpg"));
    addCopy(addFile(QStringLiteral("h2"), QStringLiteral("b.jpg")), volume, QStringLiteral("b.jpg"));
    part.startFileWatcher(photos, volume);
    bool open = false;
    host.refreshGate = [&] { return open; };

    const platform::WatchSubscriber &watch = service.last(photos)->subscriber;
    watch.onEvent(event(WatchEventKind::moved, QStringLiteral("a.jpg"), false, QStringLiteral("a2.jpg")));
    watch.onEvent(event(WatchEventKind::moved, QStringLiteral("b.jpg"), false, QStringLiteral("b2.jpg")));
    watch.onError({true, QStringLiteral("coda eventi piena")});
    // A round trip through the catalogue and the loop: a rescan let go would be running.
    for (int i = 0; i < 3; ++i) {
        runTask(selectRows(customSelect(*host.database, QStringLiteral("SELECT 1"))));
        clock.runDue();
        QCoreApplication::processEvents();
    }
    EXPECT_TRUE(part.scans.isEmpty());
    EXPECT_TRUE(part.watchers().rescanAwaitsEvents(volume));

    open = true;
    ASSERT_TRUE(spinUntil([&] {
        clock.advance(1);
        return !part.scans.isEmpty();
    }));
    EXPECT_EQ(copyPaths(), (QStringList{QStringLiteral("a2.jpg"), QStringLiteral("b2.jpg")}));
    EXPECT_EQ(part.scans.size(), 1);
    EXPECT_FALSE(part.watchers().rescanAwaitsEvents(volume));
}

// A backup watcher that ends or fails leaves watchedBackupVolumeIds and waits for the
// disk's next detection; a missing folder is never created.
TEST_F(WatcherStartTest, BackupWatcherEndsAndWaitsForTheDisk)
{
    const QString backupFolder = home.makeDir(QStringLiteral("Backup"));
    part.startBackupVolumeWatcher(home.path() + QStringLiteral("/Missing"), 9);
    EXPECT_FALSE(QFileInfo::exists(home.path() + QStringLiteral("/Missing")));
    EXPECT_TRUE(part.watchedBackupVolumeIds().isEmpty());

    part.startBackupVolumeWatcher(backupFolder, 9);
    part.startBackupVolumeWatcher(backupFolder, 9);
    EXPECT_EQ(service.attempts, 1);
    service.last(backupFolder)->subscriber.onEnd();
    EXPECT_FALSE(part.watchedBackupVolumeIds().contains(9));
    clock.advance(3 * kWatcherRestartMs);
    EXPECT_EQ(service.attempts, 1);
    part.startBackupVolumeWatcher(backupFolder, 9);
    service.last(backupFolder)->subscriber.onError({false, QStringLiteral("I/O error")});
    EXPECT_EQ(joined(watcherLines(QStringLiteral("BackupFileWatcher"))),
        joined({QStringLiteral("BackupFileWatcher chiuso su %1 (probabile disconnessione)").arg(backupFolder),
            QStringLiteral("BackupFileWatcher error %1: I/O error — in attesa della riconnessione")
                .arg(backupFolder)}));
    EXPECT_TRUE(part.watchedBackupVolumeIds().isEmpty());
}

// No inotify instance: that volume stays unwatched, with no retry and no error line.
TEST_F(WatcherStartTest, UnavailableWatchIsNotRetried)
{
    service.unavailable = true;
    part.startFileWatcher(photos, 1);
    clock.advance(3 * kWatcherRestartMs);
    EXPECT_EQ(service.attempts, 1);
    EXPECT_TRUE(watcherLines(QStringLiteral("FileWatcher")).isEmpty());
    service.unavailable = false;
    const QString other = home.makeDir(QStringLiteral("Other"));
    part.startFileWatcher(other, 2);
    EXPECT_EQ(service.runningOn(other), 1);
}

// At start every mounted archive volume gets its watcher before "FileWatcher avviato";
// one that fails leaves the others and the timers.
TEST_F(WatcherStartTest, DriveSetUpStartsTheArchiveWatchers)
{
    const auto info = runTask(readVolumeInfo(QString()));
    ASSERT_TRUE(info && !info->serial.isEmpty());
    const QString broken = home.makeDir(QStringLiteral("Broken"));
    const QString music = home.makeDir(QStringLiteral("Music"));
    const QString backupFolder = home.makeDir(QStringLiteral("Backup"));
    addVolume(QStringLiteral("Broken"), broken, false, info->serial + QStringLiteral("-Broken"));
    const qint64 photosId
        = addVolume(QStringLiteral("Photos"), photos, false, info->serial + QStringLiteral("-Photos"));
    addVolume(QStringLiteral("Music"), music, false, info->serial + QStringLiteral("-Music"));
    addVolume(QStringLiteral("Backup"), backupFolder, true, info->serial + QStringLiteral("-Backup"));
    addVolume(QStringLiteral("Away"), QStringLiteral("/Foto"), false, QStringLiteral("ZZZ"));
    service.failing.insert(broken);
    const int timersBefore = clock.pendingTimers();

    run(part.initialiseDrives());

    EXPECT_EQ(service.runningOn(photos), 1);
    EXPECT_EQ(service.runningOn(music), 1);
    // The backup disk gets its own backup watcher from the drive set-up, not an archive one.
    EXPECT_EQ(service.runningOn(backupFolder), 1);
    EXPECT_EQ(service.starts.size(), 3u);
    EXPECT_TRUE(part.watchers().isWatching(photosId));
    const QStringList lines = corvanta::testing::logFileLines();
    const qsizetype failed
        = lines.indexOf(QStringLiteral("FileWatcher error %1: Permission denied — riavvio in 5s").arg(broken));
    const qsizetype started = lines.indexOf(QStringLiteral("FileWatcher avviato"));
    ASSERT_GE(failed, 0);
    EXPECT_GT(started, failed);
    // The backup disk's countdown is asked for on a later turn, which the set-up may end
    // before; once it has run, the two periodic timers and the failed folder's restart
    // are all that is left.
    clock.runDue();
    EXPECT_EQ(clock.pendingTimers(), timersBefore + 3);
}

} // namespace
