#include "core/detached.h"
#include "safety/backup_warnings.h"
#include "shell/backup_trigger_fixture.h"

namespace corvanta::testing {
namespace {

constexpr qint64 kWeekMs = 604'800'000;
constexpr qint64 kHourMs = 3'600'000;

class BackupWarningsTest : public BackupTriggerTest {
protected:
    void SetUp() override
    {
        // The archive warning waits for the first drive list; the tests hand it over.
        volumesState.drivesNeverReady = true;
        BackupTriggerTest::SetUp();
    }
    qint64 now() const { return clock.epochMs(); }
    QString today() const { return clock.localNow().toString(Qt::ISODate).left(10); }
    QStringList notified() const
    {
        QStringList out;
        for (const auto &n : notifier.shown)
            out << n.first + QStringLiteral(" | ") + n.second;
        return out;
    }
};

// Staleness counts by the warning period to the millisecond, a lack of scans not for
// orphan-only disks, never for ignored volumes.
TEST_F(BackupWarningsTest, StaleVolumesAreCountedByThePeriod)
{
    struct Row {
        const char *name;
        VolumeRow volume;
        qint64 stale;
    };
    const qint64 t = now();
    const Row rows[] = {
        {"seen a week ago to the ms", {"A", 0, false, false, t - kWeekMs, t, {}, {}, {}, false}, 0},
        {"seen a week and one ms ago", {"A", 0, false, false, t - kWeekMs - 1, t, {}, {}, {}, false}, 1},
        {"scanned a week and one ms ago", {"A", 0, false, false, t, t - kWeekMs - 1, {}, {}, {}, false}, 1},
        {"never seen", {"A", 0, false, false, {}, t, {}, {}, {}, false}, 1},
        {"backup seen today, never scanned", {"B", 1, true, false, t, {}, {}, {}, {}, false}, 1},
        {"the same, orphan files only", {"B", 1, true, false, t, {}, {}, {}, {}, true}, 0},
        {"ignored and never seen", {"I", 1, false, true, {}, {}, {}, {}, {}, false}, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        exec(QStringLiteral("DELETE FROM volumes"));
        addVolume(row.volume);
        check();
        EXPECT_EQ(safety().staleVolumeCount(), row.stale);
        EXPECT_EQ(safety().backupWarnDays(), 7);
    }
}

// The stale-backup text names the unsafe count and when the disk was last seen; without
// unsafe files there is no warning and no notification.
TEST_F(BackupWarningsTest, StaleBackupTextSaysWhenTheDiskWasSeen)
{
    struct Row {
        const char *name;
        std::optional<qint64> seenAgoMs;
        qint64 unsafe;
        std::optional<QString> text;
    };
    const Row rows[] = {
        {"30 hours ago", 30 * kHourMs, 3,
            QStringLiteral("3 files without backup — backup disk not connected (yesterday): plug it in!")},
        {"8 days ago", 8 * 24 * kHourMs, 3,
            QStringLiteral("3 files without backup — backup disk not connected (8 days ago): plug it in!")},
        {"never", std::nullopt, 3,
            QStringLiteral("3 files without backup — backup disk not connected (never connected): plug it in!")},
        {"no unsafe files", 8 * 24 * kHourMs, 0, std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        exec(QStringLiteral("DELETE FROM volumes"));
        exec(QStringLiteral("DELETE FROM settings"));
        notifier.shown.clear();
        std::optional<qint64> seen;
        if (row.seenAgoMs)
            seen = now() - *row.seenAgoMs;
        addVolume({"Backup", 1, true, false, seen, {}, {}, {}, QStringLiteral("Corvanta Backup"), false});
        c().map().setUnsafeFileCount(row.unsafe);
        check();
        EXPECT_EQ(safety().staleBackupWarning(), row.text);
        if (row.text)
            EXPECT_EQ(notified(), QStringList{QStringLiteral("Corvanta | ") + *row.text});
        else
            EXPECT_TRUE(notifier.shown.isEmpty());
    }
}

// A missing archive disk is reported only once the drives are known; a connected one
// nearly full with its free space; a dismissed one not at all.
TEST_F(BackupWarningsTest, ArchiveDiskMissingOrNearlyFull)
{
    const qint64 id
        = addVolume({"Foto", 0, false, false, now(), now(), 4'000'000'000'000LL, 2'147'483'648LL, {}, false});
    check();
    EXPECT_FALSE(safety().archiveDiskWarning());

    c().volumes().markDrivesInitialised();
    check();
    EXPECT_EQ(safety().archiveDiskWarning(), QStringLiteral("Disco Archivio \"Foto\" non collegato."));
    EXPECT_EQ(safety().archiveDiskWarningVolumeId(), id);
    EXPECT_EQ(notified(), QStringList{QStringLiteral("Corvanta | Disco Archivio \"Foto\" non collegato.")});
    EXPECT_EQ(setting(QStringLiteral("archive_disk_notif_day")), today());

    c().volumes().mountVolume(id, QStringLiteral("/media/t/disk"));
    check();
    EXPECT_FALSE(safety().archiveDiskWarning());
    exec(QStringLiteral("UPDATE volumes SET free_size = 1900000000"));
    check();
    EXPECT_EQ(
        safety().archiveDiskWarning(), QStringLiteral("Disco Archivio \"Foto\" quasi pieno: solo 1.9 GB liberi."));

    setSetting(QStringLiteral("archive_disk_warn_dismissed_ids"), QStringLiteral("[\"%1\"]").arg(id));
    check();
    EXPECT_FALSE(safety().archiveDiskWarning());
    EXPECT_FALSE(safety().archiveDiskWarningVolumeId());
}

// Warnings match the disk: a backup disk is never an archive disk, a small disk mostly
// empty is not nearly full, and a backup disk plugged in is not "not connected" however
// old (or absent) its scan.
TEST_F(BackupWarningsTest, WarningsMatchTheDisk)
{
    c().volumes().markDrivesInitialised();
    c().map().setUnsafeFileCount(3);
    // Registered as archive type with the backup flag, as the disk set-up leaves it: 128 MB, 97% free.
    const qint64 backup = addVolume(
        {"Chiavetta", 0, true, false, now(), {}, 128'000'000LL, 124'000'000LL, QStringLiteral("Corvanta Backup"), false});
    c().volumes().mountVolume(backup, QStringLiteral("/media/t/disk"));
    check();
    EXPECT_FALSE(safety().archiveDiskWarning());
    EXPECT_FALSE(safety().staleBackupWarning());
    EXPECT_EQ(safety().staleVolumeCount(), 1);

    exec(QStringLiteral("DELETE FROM volumes"));
    const qint64 small = addVolume({"Piccolo", 0, false, false, now(), now(), 128'000'000LL, 124'000'000LL, {}, false});
    c().volumes().mountVolume(small, QStringLiteral("/media/t/disk"));
    check();
    EXPECT_FALSE(safety().archiveDiskWarning());
    exec(QStringLiteral("UPDATE volumes SET free_size = 12000000"));
    check();
    EXPECT_EQ(
        safety().archiveDiskWarning(), QStringLiteral("Disco Archivio \"Piccolo\" quasi pieno: solo 12 MB liberi."));
}

// A dismissed list that is not a JSON list of texts reads as empty, with its line, and
// the check still completes.
TEST_F(BackupWarningsTest, UnreadableDismissedListIsIgnored)
{
    struct Row {
        const char *name;
        std::optional<QString> value;
        QStringList ids;
        bool logged;
    };
    const Row rows[] = {
        {"absent", std::nullopt, {}, false},
        {"empty", QStringLiteral(""), {}, false},
        {"a list of texts", QStringLiteral("[\"3\",\"12\"]"), {"3", "12"}, false},
        {"not JSON", QStringLiteral("oops"), {}, true},
        {"a list of numbers", QStringLiteral("[3]"), {}, true},
        {"an object", QStringLiteral("{\"3\":1}"), {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const qsizetype before = logMessages().size();
        EXPECT_EQ(dismissedArchiveDiskIds(row.value), row.ids);
        const QStringList added = logMessages().mid(before);
        if (row.logged)
            EXPECT_EQ(added,
                QStringList{
                    QStringLiteral("[Backup] archive_disk_warn_dismissed_ids illeggibile, ignorato: ") + *row.value});
        else
            EXPECT_TRUE(added.isEmpty());
    }

    c().volumes().markDrivesInitialised();
    addVolume({"Foto", 0, false, false, now(), now(), {}, {}, {}, false});
    setSetting(QStringLiteral("archive_disk_warn_dismissed_ids"), QStringLiteral("oops"));
    check();
    EXPECT_EQ(safety().archiveDiskWarning(), QStringLiteral("Disco Archivio \"Foto\" non collegato."));
    EXPECT_TRUE(logged(QStringLiteral("[Backup] archive_disk_warn_dismissed_ids illeggibile, ignorato: oops")));
}

// Dismissing the archive warning stores its volume once, also when dismissed twice; an
// unreadable stored list is logged and started afresh, a readable one kept.
TEST_F(BackupWarningsTest, DismissingTheArchiveWarningStoresItsVolumeOnce)
{
    c().volumes().markDrivesInitialised();
    const QString id = QString::number(addVolume({"Foto", 0, false, false, now(), now(), {}, {}, {}, false}));
    const QString unreadable = QStringLiteral("[Backup] archive_disk_warn_dismissed_ids illeggibile, ignorato: [3");
    struct Row {
        const char *name;
        std::optional<QString> stored;
        QString after;
        bool logged;
    };
    const Row rows[] = {
        {"nothing stored", std::nullopt, QStringLiteral("[\"%1\"]").arg(id), false},
        {"unreadable", QStringLiteral("[3"), QStringLiteral("[\"%1\"]").arg(id), true},
        {"another volume's", QStringLiteral("[\"x\"]"), QStringLiteral("[\"x\",\"%1\"]").arg(id), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        runTask(settingsSet(*db, settingsKey::archiveDiskWarnDismissedIds, row.stored, QStringLiteral("local")));
        check();
        ASSERT_EQ(safety().archiveDiskWarningVolumeId(), id.toLongLong());
        const qsizetype before = loggedCount(unreadable);
        runTask(safety().dismissArchiveDiskWarning());
        runTask(safety().dismissArchiveDiskWarning());
        EXPECT_FALSE(safety().archiveDiskWarning());
        EXPECT_EQ(setting(settingsKey::archiveDiskWarnDismissedIds), row.after);
        EXPECT_EQ(loggedCount(unreadable) > before, row.logged);
        check();
        EXPECT_FALSE(safety().archiveDiskWarning());
    }
}

// Each kind is notified once a day, also when two checks start together; the next day again.
TEST_F(BackupWarningsTest, EachKindIsNotifiedOncePerDay)
{
    c().volumes().markDrivesInitialised();
    addVolume({"Foto", 0, false, false, now(), now(), {}, {}, {}, false});
    addVolume({"Backup", 1, true, false, {}, {}, {}, {}, QStringLiteral("Corvanta Backup"), false});
    c().map().setUnsafeFileCount(2);

    runDetached(safety().checkBackupWarnings());
    check();
    check();
    ASSERT_TRUE(until([this] { return notifier.shown.size() >= 2; }));
    idleFor(100);
    EXPECT_EQ(notifier.shown.size(), 2);
    EXPECT_EQ(setting(QStringLiteral("archive_disk_notif_day")), today());
    EXPECT_EQ(setting(QStringLiteral("backup_stale_notif_day")), today());

    clock.setEpochMs(clock.epochMs() + 24 * kHourMs);
    check();
    EXPECT_EQ(notifier.shown.size(), 4);
    EXPECT_EQ(setting(QStringLiteral("archive_disk_notif_day")), today());
}

// Warnings silenced today only mark themselves dismissed; the next day's check counts
// again and ends the silence.
TEST_F(BackupWarningsTest, SilenceLastsOneDay)
{
    c().volumes().markDrivesInitialised();
    addVolume({"Foto", 0, false, false, now(), now(), {}, {}, {}, false});
    addVolume({"Backup", 1, true, false, {}, {}, {}, {}, QStringLiteral("Corvanta Backup"), false});
    c().map().setUnsafeFileCount(2);
    safety().resetWarnings();
    setSetting(QStringLiteral("stale_dismissed_day"), today());

    check();
    EXPECT_TRUE(safety().warningsDismissed());
    EXPECT_EQ(safety().staleVolumeCount(), 0);
    EXPECT_FALSE(safety().archiveDiskWarning());
    EXPECT_TRUE(notifier.shown.isEmpty());

    clock.setEpochMs(clock.epochMs() + 24 * kHourMs);
    check();
    EXPECT_FALSE(safety().warningsDismissed());
    EXPECT_EQ(safety().staleVolumeCount(), 1);
    EXPECT_TRUE(safety().staleBackupWarning());
    EXPECT_EQ(notifier.shown.size(), 2);
}

} // namespace
} // namespace corvanta::testing
