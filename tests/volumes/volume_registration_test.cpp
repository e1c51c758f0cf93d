/*
 * Exercises volume registration end to end: the catalogue row, the folder entered in the root map,
 * the marker file on the disk, the countdown callback and the log lines. Most registrations start
 * from one template, are changed where a test needs it and run to their end; then rows, files and
 * log are read back. The log service is global, so it is reset around the tests that read it.
 * Other tests call the marker, size and folder cover functions directly, and the last one merges
 * overlapping volumes already stored.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue_database.h"
#include "catalogue/query.h"
#include "catalogue/typed_queries.h"
#include "core/log_service.h"
#include "kit/mount_base_fixture.h"
#include "kit/run_task.h"
#include "kit/temp_home.h"
#include "volumes/folder_cover.h"
#include "volumes/volume_marker.h"
#include "volumes/volume_registration.h"

using namespace corvanta;
using corvanta::testing::FixtureMountBase;
using corvanta::testing::runTask;
using corvanta::testing::spinUntil;

namespace {

// One call of the countdown callback as registerNow received it, so a test can check both that it
// came and with what.
struct Countdown {
    qint64 id;
    QString folder;
    qint64 type;
};

// A catalogue in a temporary home, a real fixture mount base and the log file.
class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // LogService is reached through static calls and outlives a test, so it is reset on both
        // sides of each one. The temporary home is a member and already exists when the log
        // starts.
        LogService::resetForTesting();
        LogService::initSync();
    }
    void TearDown() override
    {
        runTask(closeCatalogueDatabase(db));
        LogService::resetForTesting();
    }

    QString disk(const QString &name)
    {
        QDir().mkpath(mounts(name));
        return mounts(name);
    }

    // The template the tests vary. The root ends in "/" and only Disk is created; the scan folder
    // Disk/Pictures is just a path. As it lies on Disk, its stored form is /Pictures.
    VolumeRegistration photos(const QString &serial = QStringLiteral("S1"))
    {
        VolumeRegistration r;
        r.label = QStringLiteral("Photos");
        r.rootPath = disk(QStringLiteral("Disk")) + QLatin1Char('/');
        r.scanFolder = mounts(QStringLiteral("Disk/Pictures"));
        r.type = 0;
        r.serial = serial;
        r.totalBytes = 1000;
        r.freeBytes = 400;
        return r;
    }

    // The callback captures this and fills countdowns, which is valid because runTask returns only
    // once the registration is done. roots is the member map that registerVolume changes.
    qint64 registerNow(VolumeRegistration r)
    {
        return runTask(registerVolume(db, roots, std::move(r), [this](qint64 id, const QString &folder, qint64 type) {
            countdowns.push_back({id, folder, type});
        }));
    }

    std::vector<Volume> allVolumes() { return runTask(selectFrom(db, db.volumes()).selectAllRows()); }

    QStringList logLines()
    {
        QFile file(LogService::logFile());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        // The stamp takes 10 + 1 + 8 + 2 = 21 characters, so a change of its format breaks the
        // comparisons of whole log lines.
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.mid(21); // after "yyyy-MM-dd HH:mm:ss  "
        return out;
    }

    corvanta::testing::TempHome home;
    // Built from home.path(), so home must stay declared before it.
    FixtureMountBase mounts{home.path() + QStringLiteral("/media/")};
    CatalogueDatabase db;
    VolumeRootMap roots;
    std::vector<Countdown> countdowns;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A new serial inserts one row with the stored path forms, its mount and its marker.
TEST_F(RegistrationTest, NewVolumeIsStoredMountedAndMarked)
{
    VolumeRegistration r = photos();
    r.backupPath = mounts(QStringLiteral("Disk/Corvanta Backup"));
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 id = registerNow(r);
    const std::vector<Volume> rows = allVolumes();
    ASSERT_EQ(rows.size(), 1u);
    const Volume &v = rows[0];
    EXPECT_EQ(v.id, id);
    EXPECT_EQ(v.rootPath, QStringLiteral("/"));
    EXPECT_EQ(v.scanFrom, QStringLiteral("/Pictures"));
    EXPECT_EQ(v.backupPath, QStringLiteral("/Corvanta Backup"));
    EXPECT_EQ(v.serialNumber, QStringLiteral("S1"));
    EXPECT_EQ(v.totalSize, 1000);
    EXPECT_EQ(v.freeSize, 400);
    EXPECT_FALSE(v.isReadOnly);
    EXPECT_EQ(v.alias, std::nullopt);
    EXPECT_EQ(v.lastScanned, std::nullopt);
    // The root map holds the scan folder in full, not the disk's root.
    EXPECT_EQ(roots.value(id), mounts(QStringLiteral("Disk/Pictures")));

    const QByteArray marker = readAll(mounts(QStringLiteral("Disk/.corvanta")));
    const auto parsed = nlohmann::ordered_json::parse(marker.toStdString());
    // created_at is the one part that cannot be known beforehand, so it is read out, checked
    // against the clock and put back into the exact bytes expected. That comparison also fixes the
    // key order.
    const qint64 created = parsed.at("created_at").get<qint64>();
    EXPECT_GE(created, before);
    EXPECT_EQ(marker,
        QByteArray(R"({"app":"corvanta","serial":"S1","label":"Photos","created_at":)") + QByteArray::number(created)
            + '}');
    const QStringList lines = logLines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Volume registrato: Photos (0) su ") + r.rootPath + QStringLiteral(" id=")
        + QString::number(id) + QStringLiteral(" isBackup=false")));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("[Volume] Marker .corvanta scritto su ") + r.rootPath + QStringLiteral(" (serial=S1)")));
    EXPECT_TRUE(countdowns.empty());
}

// A known serial gives the same id and refreshes only last_seen and the sizes.
TEST_F(RegistrationTest, KnownSerialIsReused)
{
    const qint64 id = registerNow(photos());
    const Volume first = allVolumes().at(0);
    VolumeRegistration again = photos();
    again.label = QStringLiteral("Other");
    again.isBackup = true;
    again.ignored = true;
    again.type = 1;
    again.totalBytes = 5000;
    again.freeBytes = 4000;
    // Gives the clock time to move on, since lastSeen must come out strictly later than at the
    // first registration.
    QThread::msleep(2);
    EXPECT_EQ(registerNow(again), id);
    const std::vector<Volume> rows = allVolumes();
    ASSERT_EQ(rows.size(), 1u);
    // Comparing the whole row proves that label, type and both flags of the second registration
    // were dropped. lastSeen is copied over because its value cannot be foretold; a check of its
    // own follows.
    Volume expected = first;
    expected.totalSize = 5000;
    expected.freeSize = 4000;
    expected.lastSeen = rows[0].lastSeen;
    EXPECT_EQ(rows[0], expected);
    EXPECT_GT(*rows[0].lastSeen, *first.lastSeen);
    // The line names the stored label, not Other. No countdown starts either, although again asks
    // for a backup volume.
    EXPECT_TRUE(logLines().contains(QStringLiteral("Volume già noto (dedup): Photos")));
    EXPECT_TRUE(countdowns.empty());
}

// Rows that already share a serial: the lowest id wins.
TEST_F(RegistrationTest, LowestIdWinsAmongSharedSerials)
{
    // Written with SQL because registerVolume would reuse the first row and not make a second one
    // with this serial.
    for (int i = 0; i < 3; ++i)
        runTask(executeSql(db, QStringLiteral("INSERT INTO volumes (label, serial_number) VALUES (?, 'DUP')"),
            sqlArgs(QStringLiteral("v%1").arg(i))));
    const std::vector<Volume> rows = allVolumes();
    qint64 lowest = rows[0].id;
    for (const Volume &v : rows)
        lowest = std::min(lowest, v.id);
    EXPECT_EQ(registerNow(photos(QStringLiteral("DUP"))), lowest);
    EXPECT_EQ(allVolumes().size(), 3u);
}

// Two registrations of one new serial at the same time create one row.
TEST_F(RegistrationTest, ConcurrentRegistrationsMakeOneRow)
{
    std::optional<qint64> a;
    std::optional<qint64> b;
    // A coroutine lambda reads its captures through the closure object, so run is a named local
    // that outlives both tasks.
    auto run = [this](std::optional<qint64> &out) -> QCoro::Task<> {
        out = co_await registerVolume(db, roots, photos(QStringLiteral("RACE")), {});
    };
    // A QCoro task starts at the call, so the first is already under way, up to its first real
    // wait, when the second begins.
    QCoro::Task<> first = run(a);
    QCoro::Task<> second = run(b);
    ASSERT_TRUE(spinUntil([&] { return a && b; }));
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(allVolumes().size(), 1u);
}

// A failing catalogue fails the call, and the registrations after it still run.
TEST_F(RegistrationTest, FailureReachesCallerAndFreesTheQueue)
{
    // Turns an exception into false, so that one helper serves the failing and the working
    // catalogue.
    auto attempt = [this](CatalogueDatabase &database) -> QCoro::Task<bool> {
        try {
            co_await registerVolume(database, roots, photos(QStringLiteral("F1")), {});
        } catch (const std::exception &) {
            co_return false;
        }
        co_return true;
    };
    CatalogueDatabase closed;
    runTask(closeCatalogueDatabase(closed));
    EXPECT_FALSE(runTask(attempt(closed)));
    // A failed registration must leave no entry in the root map.
    EXPECT_TRUE(roots.isEmpty());
    EXPECT_TRUE(runTask(attempt(db)));
    EXPECT_EQ(allVolumes().size(), 1u);
}

// The empty serial always inserts and never writes a marker.
TEST_F(RegistrationTest, EmptySerialAlwaysInserts)
{
    const qint64 a = registerNow(photos(QString()));
    // Both calls name the same folder, Disk/Pictures, which is not created here. Where a folder
    // does exist inside a mounted volume's, an empty serial gives that volume's id, as
    // CoveredFolderIsNotRegisteredAgain shows.
    const qint64 b = registerNow(photos(QString()));
    EXPECT_NE(a, b);
    EXPECT_EQ(allVolumes().size(), 2u);
    EXPECT_FALSE(QFileInfo::exists(mounts(QStringLiteral("Disk/.corvanta"))));
}

// An ignored volume gets neither marker nor countdown; a backup volume gets the countdown.
TEST_F(RegistrationTest, IgnoredAndBackupVolumes)
{
    // Both flags are set, so this shows that ignored wins over isBackup.
    VolumeRegistration ignored = photos(QStringLiteral("IGN"));
    ignored.ignored = true;
    ignored.isBackup = true;
    registerNow(ignored);
    EXPECT_FALSE(QFileInfo::exists(mounts(QStringLiteral("Disk/.corvanta"))));
    EXPECT_TRUE(countdowns.empty());

    VolumeRegistration backup = photos(QStringLiteral("BK"));
    backup.rootPath = disk(QStringLiteral("Backup")) + QLatin1Char('/');
    // Here the scan folder is the disk's root itself; with the root removed nothing is left, so
    // scanFrom is stored empty while the root map gets the full path.
    backup.scanFolder = mounts(QStringLiteral("Backup"));
    backup.isBackup = true;
    backup.type = 1;
    const qint64 id = registerNow(backup);
    ASSERT_EQ(countdowns.size(), 1u);
    EXPECT_EQ(countdowns[0].id, id);
    EXPECT_EQ(countdowns[0].folder, mounts(QStringLiteral("Backup")));
    EXPECT_EQ(countdowns[0].type, 1);
    EXPECT_EQ(allVolumes().back().scanFrom, QString());
    EXPECT_EQ(roots.value(id), mounts(QStringLiteral("Backup")));
}

// A system-disk folder registers, and its marker is refused at "/" with a log line.
TEST_F(RegistrationTest, SystemDiskRootGetsNoMarker)
{
    VolumeRegistration r = photos(QStringLiteral("SYS-Pictures"));
    r.rootPath = QStringLiteral("/");
    r.scanFolder = home.makeDir(QStringLiteral("Pictures"));
    const qint64 id = registerNow(r);
    EXPECT_GT(id, 0);
    EXPECT_EQ(roots.value(id), r.scanFolder);
    EXPECT_EQ(allVolumes().at(0).scanFrom, r.scanFolder);
    // A marker already lying at "/" is allowed as long as it does not carry this serial, so the
    // test holds on a machine that has one.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/.corvanta"))
        && readAll(QStringLiteral("/.corvanta")).contains("SYS-Pictures"));
    // Only the start of the line is compared because the reason after the colon can vary.
    bool logged = false;
    for (const QString &line : logLines())
        logged = logged || line.startsWith(QStringLiteral("[Volume] Impossibile scrivere .corvanta su /: "));
    EXPECT_TRUE(logged);
    EXPECT_EQ(readMarkerSerial(QStringLiteral("/")), std::nullopt);
}

// The large-volume limit is 300 GiB inclusive.
TEST(VolumeIdentity, IsLargeVolume)
{
    Volume v;
    EXPECT_FALSE(isLargeVolume(std::nullopt));
    // A volume whose size is unknown is not large, nor is no volume at all.
    EXPECT_FALSE(isLargeVolume(v));
    v.totalSize = 322'122'547'199LL;
    EXPECT_FALSE(isLargeVolume(v));
    // 300 * 1024 * 1024 * 1024 = 322122547200; one byte less, above, is still not large.
    v.totalSize = 322'122'547'200LL;
    EXPECT_TRUE(isLargeVolume(v));
}

// Uses the temporary home as the root of a disk. root() ends in "/" while home.path() does not,
// and the tests pass either to writeVolumeMarker.
class MarkerTest : public ::testing::Test {
protected:
    QString root() const { return home.path() + QLatin1Char('/'); }
    QString file() const { return home.path() + QStringLiteral("/.corvanta"); }
    void put(const QByteArray &bytes) const { home.writeFile(QStringLiteral(".corvanta"), bytes); }
    corvanta::testing::TempHome home;
};

// A marker naming the same serial is left untouched.
TEST_F(MarkerTest, SameSerialIsLeftAlone)
{
    // The keys stand in another order than the writer's and there is no label, so a rewrite would
    // change the bytes even if it kept the values.
    put(R"({"created_at":5,"serial":"S1","app":"corvanta"})");
    const QDateTime before = QFileInfo(file()).lastModified();
    writeVolumeMarker(root(), QStringLiteral("S1"), QStringLiteral("x"));
    EXPECT_EQ(readAll(file()), QByteArray(R"({"created_at":5,"serial":"S1","app":"corvanta"})"));
    EXPECT_EQ(QFileInfo(file()).lastModified(), before);
}

// A marker of another serial keeps its serial, label and time; "app" is set.
TEST_F(MarkerTest, OtherSerialIsKept)
{
    put(R"({"serial":"OLD","label":"Old","created_at":7})");
    // NEW and New must not reach the file: only the missing app is added, and the keys come out in
    // the writer's order.
    writeVolumeMarker(home.path(), QStringLiteral("NEW"), QStringLiteral("New"));
    EXPECT_EQ(readAll(file()), QByteArray(R"({"app":"corvanta","serial":"OLD","label":"Old","created_at":7})"));
    EXPECT_EQ(readMarkerSerial(root()), QStringLiteral("OLD"));
}

// Unreadable content is replaced by a fresh marker.
TEST_F(MarkerTest, DamagedMarkerIsReplaced)
{
    put("{not json");
    writeVolumeMarker(root(), QStringLiteral("S2"), QStringLiteral("Disk"));
    const auto parsed = nlohmann::ordered_json::parse(readAll(file()).toStdString());
    EXPECT_EQ(parsed.at("serial"), "S2");
    EXPECT_EQ(parsed.at("label"), "Disk");
    EXPECT_EQ(parsed.begin().key(), "app");
}

// A serial that is not a non-empty text reads as none.
TEST_F(MarkerTest, ReadSerialTable)
{
    // A number, an empty text, a list at the top, text that is not JSON and an object without the
    // key all read as nullopt, without an exception reaching the caller.
    const struct {
        const char *content;
        std::optional<QString> serial;
    } rows[] = {
        {R"({"serial":"AB1"})", QStringLiteral("AB1")},
        {R"({"serial":12})", std::nullopt},
        {R"({"serial":""})", std::nullopt},
        {R"(["serial"])", std::nullopt},
        {"garbage", std::nullopt},
        {R"({"app":"corvanta"})", std::nullopt},
    };
    for (const auto &row : rows) {
        put(row.content);
        EXPECT_EQ(readMarkerSerial(root()), row.serial) << row.content;
    }
    QFile::remove(file());
    EXPECT_EQ(readMarkerSerial(root()), std::nullopt);
}

// A disk that cannot be written leaves a log line and no file.
TEST_F(MarkerTest, UnwritableRootIsLogged)
{
    LogService::resetForTesting();
    LogService::initSync();
    // These folders are not created, so the write fails. The log line repeats the root as passed,
    // with its final slash.
    writeVolumeMarker(home.path() + QStringLiteral("/missing/folder/"), QStringLiteral("S"), QStringLiteral("L"));
    QFile log(LogService::logFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[Volume] Impossibile scrivere .corvanta su "
        + (home.path() + QStringLiteral("/missing/folder/")).toUtf8() + ": "));
    LogService::resetForTesting();
}

// A marker path that is a link (a prepared disk) is neither followed to read a serial
// nor written through: the file it points at keeps its content.
TEST_F(MarkerTest, LinkedMarkerIsNotFollowed)
{
    LogService::resetForTesting();
    LogService::initSync();
    // The target holds a well-formed serial, so a reader that followed the link would return
    // STOLEN and not nullopt.
    const QString victim = home.writeFile(QStringLiteral("elsewhere/notes.txt"), R"({"serial":"STOLEN"})");
    ASSERT_TRUE(QFile::link(victim, file()));
    EXPECT_EQ(readMarkerSerial(root()), std::nullopt);
    writeVolumeMarker(root(), QStringLiteral("S1"), QStringLiteral("Disk"));
    EXPECT_EQ(readAll(victim), QByteArray(R"({"serial":"STOLEN"})"));
    // Replacing the link by a regular file would also keep the target's bytes, so the link itself
    // is checked.
    EXPECT_TRUE(QFileInfo(file()).isSymLink());
    QFile log(LogService::logFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[Volume] Impossibile scrivere .corvanta su " + root().toUtf8() + ": "));
    LogService::resetForTesting();
}

namespace {

Volume coverVolume(qint64 id, const QString &scanFrom, const QString &serial, bool ignored = false)
{
    Volume v;
    v.id = id;
    v.label = QStringLiteral("v%1").arg(id);
    v.scanFrom = scanFrom;
    v.serialNumber = serial;
    v.ignored = ignored;
    return v;
}

} // namespace

// A folder is covered by a volume holding it or an ancestor on its disk: mounted volumes
// by real path (links resolved), others by disk serial and stored folder.
TEST(FolderCover, WhoHoldsAFolder)
{
    corvanta::testing::TempHome home;
    FixtureMountBase mounts(home.path() + QStringLiteral("/media/"));
    const QString pictures = home.makeDir(QStringLiteral("Pictures/Trip"));
    const QString photos = home.path() + QStringLiteral("/Pictures");
    const QString link = home.path() + QStringLiteral("/TripLink");
    ASSERT_TRUE(QFile::link(pictures, link));
    QDir().mkpath(mounts(QStringLiteral("Disk/Photos/2021")));
    // Picturesque starts with the letters of Pictures, so a plain prefix test would count it as
    // inside.
    const QString sibling = home.makeDir(QStringLiteral("Picturesque"));

    // Volume 1 is on the system disk with its full path stored, 2 stores a path relative to its
    // disk, and 3 is ignored although it holds the whole home.
    const std::vector<Volume> volumes{coverVolume(1, photos, QStringLiteral("SYS-Pictures")),
        coverVolume(2, QStringLiteral("/Photos"), QStringLiteral("DISK1")),
        coverVolume(3, home.path(), QString(), true)};
    const VolumeRootMap mounted{{1, photos}};
    struct Case {
        const char *name;
        QString folder;
        QString serial;
        VolumeRootMap roots;
        std::optional<qint64> covering;
    };
    // Without a mount entry the serial decides: SYS matches SYS-Pictures because the stored one
    // extends it with "-". For DISK1 the folder becomes /Photos/2021 on its disk, which lies in
    // the stored /Photos; DISK2 finds no match for the same path.
    const Case cases[] = {
        {"the folder itself", photos, {}, mounted, 1},
        {"a folder inside", pictures, {}, mounted, 1},
        {"a link into it", link, {}, mounted, 1},
        {"a sibling with a longer name", sibling, {}, mounted, std::nullopt},
        {"not mounted, no serial to compare", pictures, {}, {}, std::nullopt},
        {"not mounted, same system disk", pictures, QStringLiteral("SYS"), {}, 1},
        {"a disk's folder by serial", mounts(QStringLiteral("Disk/Photos/2021")), QStringLiteral("DISK1"), {}, 2},
        {"the same path on another disk", mounts(QStringLiteral("Disk/Photos/2021")), QStringLiteral("DISK2"), {},
            std::nullopt},
        {"an ignored volume covers nothing", home.path(), {}, {{3, home.path()}}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Volume> found = volumeCoveringFolder(volumes, c.roots, c.folder, c.serial);
        EXPECT_EQ(found ? std::optional<qint64>(found->id) : std::nullopt, c.covering);
    }
    // The last argument leaves volume 1 out of the search, and no other volume covers the folder.
    EXPECT_FALSE(volumeCoveringFolder(volumes, mounted, pictures, {}, 1));
}

// A folder inside a mounted volume's folder is that volume's: its id comes back, no row,
// no mount and one log line; a backup folder there is a role of its own and registers.
TEST_F(RegistrationTest, CoveredFolderIsNotRegisteredAgain)
{
    QDir().mkpath(mounts(QStringLiteral("Disk/Pictures/Trip")));
    VolumeRegistration whole = photos(QStringLiteral("S1"));
    whole.scanFolder = disk(QStringLiteral("Disk"));
    const qint64 wholeId = registerNow(whole);

    // The empty serial cannot match S1, so the id that comes back is found by folder alone.
    VolumeRegistration inner = photos(QString());
    inner.label = QStringLiteral("Trip");
    inner.scanFolder = mounts(QStringLiteral("Disk/Pictures/Trip"));
    EXPECT_EQ(registerNow(inner), wholeId);
    EXPECT_EQ(allVolumes().size(), 1u);
    EXPECT_EQ(roots.size(), 1);
    EXPECT_TRUE(logLines().contains(QStringLiteral("[Volume] Cartella già coperta dal volume \"Photos\", non "
                                                   "registrata di nuovo: ")
        + inner.scanFolder));

    VolumeRegistration backup = photos(QStringLiteral("S1-Backup"));
    backup.scanFolder = mounts(QStringLiteral("Disk/Pictures"));
    backup.backupPath = backup.scanFolder;
    backup.isBackup = true;
    EXPECT_NE(registerNow(backup), wholeId);
    EXPECT_EQ(allVolumes().size(), 2u);
}

namespace {

// One line per copy: volume, file, path, device. The last two go through a single arg call, so a
// percent sign in a path is not taken for a place to fill.
QStringList copyRows(CatalogueDatabase &db)
{
    QStringList out;
    for (const ResultRow &r : runTask(selectRows(customSelect(
             db, QStringLiteral("SELECT volume_id, file_id, path, device_id FROM copies ORDER BY volume_id, path")))))
        out << QStringLiteral("%1 f%2 %3 %4")
                   .arg(readColumn<qint64>(r, u"volume_id"))
                   .arg(readColumn<qint64>(r, u"file_id"))
                   .arg(readColumn<QString>(r, u"path"), readColumn<QString>(r, u"device_id"));
    return out;
}

} // namespace

// Volumes over one folder tree of one disk become the outermost one: paths gain the inner
// folder's place, copies it has twice are dropped; other disks, backup volumes and a
// disk's stored form that only looks local stay; a second run finds nothing.
TEST_F(RegistrationTest, OverlappingVolumesAreMergedOnce)
{
    const QString pictures = home.makeDir(QStringLiteral("Pictures/Trip"));
    const QString picturesRoot = home.path() + QStringLiteral("/Pictures");
    const auto exec = [this](const QString &sql, SqlArgs args = {}) {
        runTask(executeSql(db, sql, std::move(args)));
    };
    // Volumes 1 and 2 share a folder and 3 lies inside it; 5 lies inside 4 on disk D1. 6 is a
    // backup volume and 7 has a path of the stored form with no serial to tie it to D1, so both
    // stay.
    exec(QStringLiteral(
             "INSERT INTO volumes (id, label, root_path, scan_from, serial_number, is_backup) VALUES "
             "(1, 'Mac: Pictures', '/', ?, 'SYS-Pictures', 0), (2, 'Pictures', '/', ?, '', 0), "
             "(3, 'Trip', '/', ?, NULL, 0), (4, 'Disk', '/', '/', 'D1', 0), (5, 'Disk Photos', '/', '/Photos', "
             "'D1-Photos', 0), (6, 'Safe', '/', ?, 'SYS-Backup', 1), (7, 'Elsewhere', '/', '/Photos', '', 0)"),
        sqlArgs(picturesRoot, picturesRoot, pictures, picturesRoot + QStringLiteral("/Backup")));
    exec(QStringLiteral("INSERT INTO files (id, hash, name) VALUES (1, 'h1', 'a.jpg'), (2, 'h2', 'x.jpg'), "
                        "(3, 'h3', 'b.jpg'), (4, 'h4', 'p.jpg')"));
    // a.jpg of file 1 is in volumes 1 and 2, so one is dropped. x.jpg of volume 3 becomes
    // Trip/x.jpg and p.jpg of volume 5 becomes Photos/p.jpg, while /abs/a.jpg keeps its path.
    // Eight rows go in and seven are left.
    exec(QStringLiteral(
        "INSERT INTO copies (file_id, device_id, path, status, volume_id) VALUES (1, '1', 'a.jpg', 1, 1), "
        "(1, '2', 'a.jpg', 1, 2), (3, '2', 'b.jpg', 1, 2), (2, '3', 'x.jpg', 1, 3), (1, '3', '/abs/a.jpg', 1, 3), "
        "(4, 'D1', 'p.jpg', 1, 5), (4, '7', 'p.jpg', 1, 7), (2, '6', 'Trip/x.jpg', 0, 6)"));
    QStringList lines;
    const auto logLine = [&lines](const QString &line) { lines << line; };

    EXPECT_EQ(runTask(mergeOverlappingVolumes(db, logLine)), 3);

    QList<qint64> left;
    for (const Volume &v : allVolumes())
        left << v.id;
    EXPECT_EQ(left, QList<qint64>({1, 4, 6, 7}));
    // The device id follows the volume: moved copies carry the id of the volume they went to, so
    // D1 turns into 4.
    EXPECT_EQ(copyRows(db),
        QStringList({QStringLiteral("1 f1 /abs/a.jpg 1"), QStringLiteral("1 f2 Trip/x.jpg 1"),
            QStringLiteral("1 f1 a.jpg 1"), QStringLiteral("1 f3 b.jpg 1"), QStringLiteral("4 f4 Photos/p.jpg 4"),
            QStringLiteral("6 f2 Trip/x.jpg 6"), QStringLiteral("7 f4 p.jpg 7")}));
    // Sorted because the order of the merges is not part of what is checked.
    lines.sort();
    EXPECT_EQ(lines,
        QStringList({QStringLiteral("[Volume] Volumi sovrapposti uniti: \"Disk Photos\" (5) in \"Disk\" (4)"),
            QStringLiteral("[Volume] Volumi sovrapposti uniti: \"Pictures\" (2) in \"Mac: Pictures\" (1)"),
            QStringLiteral("[Volume] Volumi sovrapposti uniti: \"Trip\" (3) in \"Mac: Pictures\" (1)")}));

    lines.clear();
    EXPECT_EQ(runTask(mergeOverlappingVolumes(db, logLine)), 0);
    EXPECT_TRUE(lines.isEmpty());
}
