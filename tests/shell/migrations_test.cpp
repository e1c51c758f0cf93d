#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTime>

#include "catalogue/late_schema.h"
#include "kit/catalogue_fixture.h"
#include "kit/manual_clock.h"
#include "platform/mount_bases.h"
#include "shell/migrations.h"

using namespace corvanta;
using corvanta::testing::awaitTask;
using corvanta::testing::CatalogueTest;

namespace {

const QStringList kFlagMarkers = {
    settingsKey::geotagSyncBump,
    settingsKey::zeroGpsToNull,
    settingsKey::fixCreatedAt,
    settingsKey::mediaTypeToInt,
    settingsKey::fixPhoneCopiesMissing,
    settingsKey::dedupeScanVsPcLocal,
    settingsKey::fixBackupOnlyPathMismatch,
    settingsKey::cleanupDupVolCopies,
    settingsKey::fixAbsBackupPaths,
    settingsKey::rmPhantomPhoneCopies,
    settingsKey::rmPhantomPhoneDocCopies,
};

// The catalogue part of the start-up sequence, in its order.
QCoro::Task<> startUp(MigrationContext c)
{
    const SqlExecutor &db = *c.database;
    co_await createPendingDeletionsTable(db);
    co_await createVanishedFileHashesTable(db);
    co_await createTrashLogTable(db);
    co_await createBackupOrphanLogTable(db);
    co_await addOrphanBackupOnlyColumn(db, c.log);
    co_await c.settings->deleteLocalSetting(db, settingsKey::prefShowMapPc);
    co_await runFirstMigrationGroup(c);
    co_await migrateStripDriveLetters(c);
    co_await runMigrationChain(c);
}

// The second group as the start-up runs it: the chain goes on after the group has
// returned, and its last link is followed by the caller's next step.
QCoro::Task<> secondGroup(MigrationContext c, bool &next)
{
    std::function<QCoro::Task<>()> after = [&next]() -> QCoro::Task<> {
        next = true;
        co_return;
    };
    QCoro::Task<> group = runSecondMigrationGroup(c, std::move(after));
    co_await std::move(group);
}

class MigrationsTest : public CatalogueTest {
protected:
    MigrationContext context()
    {
        MigrationContext c;
        c.database = db.get();
        c.settings = settings.get();
        c.supportFolder = home.supportFolder();
        c.volumeRoots = &roots;
        c.log = [this](const QString &line) { lines << line; };
        c.clock = &clock;
        return c;
    }

    // A restart: a new database object over the same file.
    void restart()
    {
        awaitTask(closeCatalogueDatabase(*db));
        settings.reset();
        db = std::make_unique<CatalogueDatabase>();
        settings = std::make_unique<SettingsStore>(*db);
    }

    // A catalogue file as an earlier build left it: user_version 1, the creation-time
    // tables only, no orphan_backup_only.
    void writeLegacyCatalogue(const QStringList &statements)
    {
        QDir().mkpath(home.supportFolder());
        auto raw = side();
        raw->execute(QStringLiteral("BEGIN"));
        catalogueOnCreate(*raw);
        raw->execute(QStringLiteral("PRAGMA user_version = 1"));
        for (const QString &sql : statements)
            raw->execute(sql);
        raw->execute(QStringLiteral("COMMIT"));
    }

    QStringList column(const QString &sql)
    {
        QStringList out;
        for (const ResultRow &r : rows(sql))
            out << readOptionalColumn<QString>(r, u"v").value_or(QStringLiteral("NULL"));
        return out;
    }

    QStringList errorLines() const
    {
        QStringList out;
        for (const QString &l : lines)
            if (l.contains(QLatin1String("errore")) || l.contains(QLatin1String("error"))
                || l.contains(QLatin1String("skip")) || l.contains(QLatin1String("fallito")))
                out << l;
        return out;
    }

    corvanta::testing::ManualClock clock{QDateTime(QDate(2024, 6, 1), QTime(12, 0)).toMSecsSinceEpoch()};
    VolumeRootMap roots;
    QStringList lines;
};

const QStringList kLegacyRows = {
    // One disk recorded twice (same serial and folder); the older row's copies collide.
    QStringLiteral(
        "INSERT INTO volumes (id, label, serial_number, scan_from, last_scanned) VALUES (1, 'Disk A', 'SER1', "
        "'/Photos', 100), (2, 'Disk A old', 'SER1', '/Photos', 50)"),
    // A backup disk holding a copy that the merge would collide with.
    QStringLiteral(
        "INSERT INTO volumes (id, label, serial_number, scan_from, backup_path, is_backup) VALUES (7, 'Backup', "
        "'SER7', '/', '/DCIM', 1)"),
    // A tools-menu folder of the same name on two external disks, and a system-disk
    // folder registered twice.
    QStringLiteral("INSERT INTO volumes (id, label, serial_number, scan_from, last_scanned) VALUES (3, 'Foto', NULL, "
                   "'/Foto', 1), (4, 'Foto', '', '/Foto', 2), (5, 'Pictures', NULL, '/home/ann/Pictures', 10), (6, "
                   "'Pictures old', '', '/home/ann/Pictures', 5)"),
    QStringLiteral(
        "INSERT INTO files (id, hash, name, media_type, lat, lng) VALUES (1, 'h1', 'a.jpg', 'photo', 0, 0), (2, "
        "'h2', 'b.jpg', 'image', 45.5, 9.1), (3, 'h3', 'c.jpg', 'photo', NULL, NULL), (4, 'h4', 'x.jpg', "
        "'photo', NULL, NULL), (5, 'h5', 'doc.pdf', 'pdf', NULL, NULL), (6, 'h6', 'e.mov', 'video', NULL, "
        "NULL), (7, 'h7', 'd.jpg', 'photo', NULL, NULL), (8, 'h8', 't.jpg', 'photo', NULL, NULL)"),
    QStringLiteral(
        "INSERT INTO copies (id, file_id, device_id, path, status, volume_id) VALUES "
        "(1, 1, 'SER1', 'a.jpg', 1, 1), (2, 1, '2', 'a.jpg', 1, 2), (3, 2, '2', 'b.jpg', 1, 2), "
        "(4, 3, 'SER1', 'c.jpg', 0, 7), (5, 3, '2', 'c.jpg', 1, 2), "
        // two phones holding one path
        "(6, 4, 'phoneA', '/DCIM/x.jpg', 2, NULL), (7, 4, 'phoneB', '/DCIM/x.jpg', 1, NULL), "
        // a phone's copy of a document that also lives on a volume
        "(8, 5, 'phoneA', '/Docs/doc.pdf', 1, NULL), (9, 5, 'SER1', 'doc.pdf', 1, 1), "
        // empty paths: a phantom phone copy, and a copy on a volume
        "(10, 6, 'phoneA', '', 1, NULL), (11, 6, 'odd', '', 2, 1), "
        // backup copies stored with the backup folder still in front, one with a twin
        "(12, 7, 'SER7', 'dcim/d.jpg', 1, 7), (13, 8, 'SER7', 'DCIM/t.jpg', 1, 7), (14, 8, 'SER7', 't.jpg', 1, 7)"),
};

} // namespace

// A legacy catalogue started twice: the late column is added once, each repair does
// its work once, and the second start runs without an error.
TEST_F(MigrationsTest, LegacyCatalogueStartedTwice)
{
    writeLegacyCatalogue(kLegacyRows);
    awaitTask(startUp(context()));
    EXPECT_EQ(errorLines(), QStringList());

    const auto checkState = [&] {
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM pragma_table_info('volumes') WHERE name = "
                                        "'orphan_backup_only'")),
            1);
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT COUNT(*) AS v FROM sqlite_master WHERE name IN ('vanished_file_hashes', "
                                  "'trash_log', 'backup_orphan_log', 'pending_deletions')")),
            4);
        EXPECT_EQ(column(QStringLiteral("SELECT CAST(id AS TEXT) AS v FROM volumes ORDER BY id")),
            (QStringList{"1", "3", "4", "5", "7"}));
        EXPECT_EQ(column(QStringLiteral("SELECT typeof(media_type) || media_type AS v FROM files ORDER BY id")),
            (QStringList{
                "integer0", "integer0", "integer0", "integer0", "integer3", "integer1", "integer0", "integer0"}));
        EXPECT_EQ(column(QStringLiteral("SELECT CAST(lat AS TEXT) AS v FROM files WHERE id = 1")), QStringList{"NULL"});
        EXPECT_EQ(
            column(QStringLiteral("SELECT id || ':' || file_id || ':' || device_id || ':' || path || ':' || status "
                                  "|| ':' || ifnull(volume_id, '-') AS v FROM copies ORDER BY id")),
            (QStringList{
                "1:1:SER1:a.jpg:1:1", // the master's copy stays; its colliding twin (2) went
                "3:2:SER1:b.jpg:1:1", // moved to the master with the master's owner
                "4:3:SER1:c.jpg:0:7", // the backup copy the move would have collided with
                "6:4:phoneA:/DCIM/x.jpg:1:-", // both phones keep their copy; missing became local
                "7:4:phoneB:/DCIM/x.jpg:1:-",
                "9:5:SER1:doc.pdf:1:1", // the phone's document copy went (8)
                "11:6:odd::2:1", // an empty path on a volume stays; the phantom (10) went
                "12:7:SER7:d.jpg:0:7", // backup folder stripped, status ok
                "14:8:SER7:t.jpg:1:7", // the prefixed twin (13) went
            }));
        EXPECT_EQ(column(QStringLiteral("SELECT scan_from AS v FROM volumes WHERE id = 7")), QStringList{"/DCIM"});
        for (const QString &marker : kFlagMarkers) {
            SCOPED_TRACE(marker.toStdString());
            EXPECT_EQ(awaitTask(settings->getLocalFlag(*db, marker)), true);
        }
        EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::stripDriveLetters)), QStringLiteral("1"));
        EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::hashVersion)), QStringLiteral("3"));
        EXPECT_TRUE(QFileInfo::exists(home.supportFolder() + QStringLiteral("/unified_c_volumes.flag")));
    };
    checkState();
    EXPECT_TRUE(lines.contains(QStringLiteral("Dedup volumi: rimosso Disk A old (2)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Dedup volumi: rimosso Pictures old (6)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[MIGRATION] rm_phantom_phone_copies_v1: rimosse 1 copie \"telefono\" "
                                              "fantasma (path vuoto)")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[MIGRATION] fix_backup_only_path_mismatch: volume 7, 1/4 path corretti, "
                                              "scan_from riallineato")));

    restart();
    lines.clear();
    awaitTask(startUp(context()));
    EXPECT_EQ(errorLines(), QStringList());
    EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QLatin1String("Dedup volumi: rimosso")));
    checkState();
}

// A new catalogue: the first start sets every marker and empties nothing.
TEST_F(MigrationsTest, NewCatalogueFirstStartSetsEveryMarker)
{
    awaitTask(startUp(context()));
    EXPECT_EQ(errorLines(), QStringList());
    for (const QString &marker : kFlagMarkers) {
        SCOPED_TRACE(marker.toStdString());
        EXPECT_EQ(awaitTask(settings->getLocalFlag(*db, marker)), true);
    }
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::stripDriveLetters)), QStringLiteral("1"));
    EXPECT_FALSE(lines.contains(QStringLiteral("[MIGRATION] hash_v→3: svuoto files, copies, tags")));
    EXPECT_TRUE(QFileInfo::exists(home.supportFolder() + QStringLiteral("/unified_c_volumes.flag")));
}

// hash_v other than exactly "3" empties files, copies and tags and stores "3".
TEST_F(MigrationsTest, HashVersionEmptiesOnAnyOtherValue)
{
    for (const char *stored : {"2", "3 ", ""}) {
        exec(QStringLiteral("INSERT INTO files (id, hash) VALUES (1, 'h')"));
        exec(QStringLiteral("INSERT INTO copies (file_id, path) VALUES (1, 'a')"));
        exec(QStringLiteral("INSERT INTO tags (file_id, tag) VALUES (1, 'mare')"));
        awaitTask(settings->setLocalSetting(*db, settingsKey::hashVersion, QString::fromLatin1(stored)));
        awaitTask(migrateHashVersion(context()));
        EXPECT_EQ(scalar(QStringLiteral("SELECT (SELECT COUNT(*) FROM files) + (SELECT COUNT(*) FROM copies) + (SELECT "
                                        "COUNT(*) FROM tags) AS v")),
            0)
            << stored;
        EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::hashVersion)), QStringLiteral("3"));
    }
    exec(QStringLiteral("INSERT INTO files (id, hash) VALUES (1, 'h')"));
    awaitTask(migrateHashVersion(context()));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) AS v FROM files")), 1);
}

// Steps that handle their own errors leave their marker unwritten, so they run again.
TEST_F(MigrationsTest, FailedStepsStayUnmarked)
{
    exec(QStringLiteral("SELECT 1"));
    exec(QStringLiteral("ALTER TABLE copies RENAME TO copies_gone"));
    exec(QStringLiteral("CREATE TABLE volumes_gone AS SELECT * FROM volumes"));
    exec(QStringLiteral("DROP TABLE volumes"));
    const MigrationContext c = context();
    awaitTask(migrateGeotagSyncBump(c));
    awaitTask(migrateBackupOnlyPathMismatch(c));
    awaitTask(migrateStripDriveLetters(c));
    awaitTask(migrateDedupeVolumes(c));
    awaitTask(migrateCleanupDuplicateVolumeCopies(c));
    awaitTask(migrateFixAbsoluteBackupPaths(c));
    awaitTask(migrateRemovePhantomPhoneCopies(c));
    awaitTask(migrateRemovePhantomPhoneDocCopies(c));
    for (const QString &marker : {settingsKey::geotagSyncBump, settingsKey::fixBackupOnlyPathMismatch,
             settingsKey::stripDriveLetters, settingsKey::cleanupDupVolCopies, settingsKey::fixAbsBackupPaths,
             settingsKey::rmPhantomPhoneCopies, settingsKey::rmPhantomPhoneDocCopies})
        EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, marker)), std::nullopt) << marker.toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("geotag_sync_bump_v1: skip (")).size() == 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("[MIGRATION] strip_dl errore: ")).size() == 1);
    EXPECT_TRUE(lines.filter(QStringLiteral("Dedup volumi error: ")).size() == 1);
    EXPECT_FALSE(lines.contains(QStringLiteral("[MIGRATION] strip_drive_letters completata")));
    // An error these steps leave to the caller ends the first group there.
    EXPECT_THROW(awaitTask(migratePhoneCopiesMissing(c)), CatalogueError);
    exec(QStringLiteral("DROP TABLE files"));
    EXPECT_THROW(awaitTask(runFirstMigrationGroup(c)), CatalogueError);
}

// Capture times from names: a name date wins, an equal one is no change, an invalid
// stamp within 90 days and a future time fall back to 1 January 2000.
TEST_F(MigrationsTest, CreatedAtFromNames)
{
    const qint64 now = clock.epochMs();
    const qint64 fallback = QDateTime(QDate(2000, 1, 1), QTime(0, 0)).toMSecsSinceEpoch();
    const qint64 nameDate = QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59)).toMSecsSinceEpoch();
    const qint64 recent = now - 86'400'000LL;
    const qint64 old = now - 200LL * 86'400'000LL;
    exec(QStringLiteral("INSERT INTO files (id, hash, name, created_at) VALUES (1, 'a', 'IMG_20231231_235959.jpg', ?), "
                        "(2, 'b', 'IMG_20231231_235959b.jpg', ?), (3, 'c', 'IMG_20991301_120000.jpg', ?), (4, 'd', "
                        "'IMG_20991301_120000b.jpg', ?), (5, 'e', 'plain.jpg', ?), (6, 'f', 'plain2.jpg', ?)"),
        sqlArgs(old, nameDate, recent, old, now + 5000, recent));
    awaitTask(migrateCreatedAtFromNames(context()));
    EXPECT_EQ(column(QStringLiteral("SELECT CAST(created_at AS TEXT) AS v FROM files ORDER BY id")),
        (QStringList{QString::number(nameDate), QString::number(nameDate), QString::number(fallback),
            QString::number(old), QString::number(fallback), QString::number(recent)}));
    EXPECT_TRUE(lines.contains(QStringLiteral("[MIGRATION] fix_created_at_pc_v4: corretti 3 record su 6")));
}

// The late column is added only when missing; a real failure is logged, not raised.
TEST_F(MigrationsTest, OrphanBackupOnlyColumn)
{
    awaitTask(addOrphanBackupOnlyColumn(*db, context().log));
    awaitTask(addOrphanBackupOnlyColumn(*db, context().log));
    EXPECT_EQ(lines, QStringList());
    exec(QStringLiteral("DROP TABLE volumes"));
    exec(QStringLiteral("CREATE VIEW volumes AS SELECT 1 AS id"));
    awaitTask(addOrphanBackupOnlyColumn(*db, context().log));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[DB] ALTER orphan_backup_only fallito: ")))
        << lines[0].toStdString();
}

// Without HOME the C: unification leaves no flag file, so it runs again next time.
TEST_F(MigrationsTest, UnifyWithoutHomeWritesNoFlag)
{
    const QByteArray saved = qgetenv("HOME");
    qunsetenv("HOME");
    awaitTask(migrateUnifyCVolumes(context()));
    qputenv("HOME", saved);
    EXPECT_FALSE(QFileInfo::exists(home.supportFolder() + QStringLiteral("/unified_c_volumes.flag")));
}

// Absolute backup paths: a copy whose short form already exists is dropped, but an
// update that fails for any other reason keeps every row and leaves the step unmarked.
TEST_F(MigrationsTest, AbsoluteBackupPathsDropOnlyTrueTwins)
{
    exec(QStringLiteral("INSERT INTO volumes (id, label, scan_from) VALUES (1, 'Backup', 'E:\\Backup')"));
    exec(QStringLiteral("INSERT INTO files (id, hash) VALUES (1, 'h1'), (2, 'h2')"));
    exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, volume_id) VALUES (3, 2, 'd', "
                        "'E:\\Backup\\b.jpg', 1)"));
    // Any failure of the update but a key clash.
    exec(QStringLiteral("CREATE TRIGGER fail_b BEFORE UPDATE ON copies BEGIN INSERT INTO nothere VALUES (1); END"));
    awaitTask(migrateFixAbsoluteBackupPaths(context()));
    EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || path AS v FROM copies ORDER BY id")),
        QStringList{QStringLiteral("3:E:\\Backup\\b.jpg")});
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::fixAbsBackupPaths)), std::nullopt);
    EXPECT_EQ(lines.filter(QStringLiteral("[MIGRATION] fix_abs_backup_paths_v1: errore (")).size(), 1);

    exec(QStringLiteral("DROP TRIGGER fail_b"));
    exec(QStringLiteral("INSERT INTO copies (id, file_id, device_id, path, volume_id) VALUES (1, 1, 'd', "
                        "'E:\\Backup\\a.jpg', 1), (2, 1, 'd', 'a.jpg', 1)"));
    lines.clear();
    awaitTask(migrateFixAbsoluteBackupPaths(context()));
    EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || path AS v FROM copies ORDER BY id")),
        (QStringList{QStringLiteral("2:a.jpg"), QStringLiteral("3:b.jpg")}));
    EXPECT_EQ(lines,
        QStringList{QStringLiteral("[MIGRATION] fix_abs_backup_paths_v1: corretti 1, rimossi 1 doppioni path "
                                   "assoluti")});
}

// Drive-letter strip: mount roots leave the stored volume paths once; system-disk
// paths stay; any stored marker, "0" included, counts as done.
TEST_F(MigrationsTest, StripDriveLettersOnce)
{
    const QByteArray saved = qgetenv(platform::kMountBaseVariable);
    qputenv(platform::kMountBaseVariable, "/tmp/cv-mnt/");
    exec(QStringLiteral(
        "INSERT INTO volumes (id, label, root_path, scan_from, backup_path) VALUES (1, 'Disk', "
        "'/tmp/cv-mnt/Disk', '/tmp/cv-mnt/Disk/Photos', NULL), (2, 'Home', '/', '/home/ann/Pictures', NULL)"));
    awaitTask(migrateStripDriveLetters(context()));
    EXPECT_EQ(
        column(QStringLiteral("SELECT root_path || '|' || ifnull(scan_from, 'NULL') || '|' || ifnull(backup_path, "
                              "'NULL') AS v FROM volumes ORDER BY id")),
        (QStringList{QStringLiteral("|/Photos|NULL"), QStringLiteral("/|/home/ann/Pictures|NULL")}));
    EXPECT_EQ(lines,
        (QStringList{QStringLiteral("[MIGRATION] strip_drive_letters: rimuovo lettere drive da volumes..."),
            QStringLiteral("[MIGRATION] strip_dl: Disk → root=\"\" scan=\"/Photos\" bkup=\"null\""),
            QStringLiteral("[MIGRATION] strip_drive_letters completata")}));
    exec(QStringLiteral("UPDATE volumes SET root_path = '/tmp/cv-mnt/Disk' WHERE id = 1"));
    awaitTask(settings->setLocalSetting(*db, settingsKey::stripDriveLetters, QStringLiteral("0")));
    awaitTask(migrateStripDriveLetters(context()));
    EXPECT_EQ(
        column(QStringLiteral("SELECT root_path AS v FROM volumes WHERE id = 1")), QStringList{"/tmp/cv-mnt/Disk"});
    if (saved.isNull())
        qunsetenv(platform::kMountBaseVariable);
    else
        qputenv(platform::kMountBaseVariable, saved);
}

// The second group returns after step 9; the chain then runs to its end and hands over
// to the next start-up step.
TEST_F(MigrationsTest, SecondGroupStartsTheChain)
{
    bool next = false;
    awaitTask(secondGroup(context(), next));
    EXPECT_EQ(awaitTask(settings->getLocalSetting(*db, settingsKey::stripDriveLetters)), QStringLiteral("1"));
    ASSERT_TRUE(corvanta::testing::spinUntil([&] { return next; }));
    EXPECT_EQ(awaitTask(settings->getLocalFlag(*db, settingsKey::rmPhantomPhoneDocCopies)), true);
}
